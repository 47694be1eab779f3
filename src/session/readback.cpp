// Reads 128 KiB of the logger's code memory or RAM into "fw-code.hex" / "fw-ram.hex", in
// 2 KiB steps, and ends the process.
#include <cstdio>

#include "console/keys.h"
#include "console/screen.h"
#include "image/hex_record.h"
#include "load/load.h"
#include "platform/process.h"
#include "session/options.h"
#include "session/session.h"

namespace {

constexpr uint32_t READ_BACK_SIZE = 0x20000;   // bytes read, file addresses 0 .. 0x1FFFF
constexpr uint32_t STEP_BYTES = 2048;          // one read_memory call: 8 pages
constexpr uint16_t STEP_PAGES = STEP_BYTES / MEMORY_PAGE_SIZE;
constexpr uint16_t RAM_FIRST_PAGE = 0x600;     // logger RAM starts at 0x60000
constexpr uint32_t RECORD_BYTES = 16;

void write_record(std::FILE* file, uint32_t address, const uint8_t* data)
{
    char text[HEX_RECORD_TEXT_SIZE];
    format_hex_record(text, HEX_RECORD_DATA, static_cast<uint16_t>(address), data, RECORD_BYTES);
    std::fprintf(file, "%s\n", text);
}

}  // namespace

void read_back()
{
    const bool ram = options.read_ram;
    const char* path = ram ? "fw-ram.hex" : "fw-code.hex";
    console_status(1, ram ? "Reading Logger Ram -> fw-ram.hex" : "Reading Logger Code -> fw-code.hex");

    std::FILE* file = std::fopen(path, "w");
    if (!file) {
        end_session("Read Failed!!!");
        process_exit(1);
    }
    std::fputs(":020000040000FA\n", file);

    static uint8_t buffer[STEP_BYTES];
    uint32_t address = 0;
    for (;;) {
        console_progress(2, address, READ_BACK_SIZE, link_icon());
        const uint16_t page = static_cast<uint16_t>(address / MEMORY_PAGE_SIZE + (ram ? RAM_FIRST_PAGE : 0));
        if (!read_memory(buffer, page, STEP_PAGES))
            break;
        for (uint32_t i = 0; i < STEP_BYTES; i += RECORD_BYTES) {
            write_record(file, address, buffer + i);
            address += RECORD_BYTES;
            if (address == 0x10000)
                std::fputs(":020000040001F9\n", file);
        }
        console_progress(2, address, READ_BACK_SIZE, link_icon());
        pump_events();
        if (input.window_closing || !input.queue.empty) {
            wait_key();
            break;
        }
        if (address >= READ_BACK_SIZE)
            break;
    }
    // A full disk must not pass for a complete read.
    bool written = !std::ferror(file);
    if (std::fclose(file) != 0)
        written = false;
    end_session(written && address == READ_BACK_SIZE ? "Read Successful" : "Read Failed!!!");
    process_exit(1);   // end_session returns only while a phone list is open
}
