#include "devices/samba.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "load/load.h"
#include "platform/clock.h"

namespace {

// The SAMV7 (Cortex-M7) loggers carry this equipment code; every other code is a SAM4.
constexpr uint16_t EQUIPMENT_SAMV7 = 150;

const SambaTarget samba_targets[] = {
    // SAMV7: the image is collected in RAM in windows of four chunks, one WRITE each.
    {.ram_base = 0x20400000,
     .applet_address = 0x20401000,
     .mailbox = 0x20401040,
     .flash_buffer = 0x20402980,
     .chunk_size = 0x8000,
     .write_window = 0x20000,
     .reset_register = 0x400E1800,
     .applet1 = BLOB_SAMV7_INIT,
     .applet2 = BLOB_SAMV7_FLASH,
     .mailbox_reads = {5, 3, 2}},
    // SAM4: one WRITE per chunk.
    {.ram_base = 0x20000000,
     .applet_address = 0x20001000,
     .mailbox = 0x20001040,
     .flash_buffer = 0x20001C40,
     .chunk_size = 0xA200,
     .write_window = 0xA200,
     .reset_register = 0x400E1400,
     .applet1 = BLOB_SAM4_INIT,
     .applet2 = BLOB_SAM4_FLASH,
     .mailbox_reads = {1, 1, 0}},
};

// The applets' command codes and their trace labels (as wide as SEPARATOR), by SambaCommand.
struct AppletCommand {
    uint32_t code;
    const char* label;
};
constexpr AppletCommand applet_commands[] = {
    {0x00, "   Init       "},
    {0x02, "   Flash WR   "},
    {0x06, "   GPNVM      "},
};
constexpr const char* SEPARATOR = "              ";

// Mailbox words, as offsets from the mailbox.
constexpr uint32_t MB_COMMAND = 0x00;
constexpr uint32_t MB_STATUS = 0x04;
constexpr uint32_t MB_ARG0 = 0x08;
constexpr uint32_t MB_ARG1 = 0x0C;
constexpr uint32_t MB_ARG2 = 0x10;
constexpr uint32_t MB_ARG3 = 0x14;
constexpr uint32_t MB_ARG4 = 0x18;
constexpr uint32_t STATUS_NOT_RUN = 0xFFFFFFFF;   // the applet overwrites it when it has run

constexpr uint32_t INIT_COMM_TYPE = 0;
constexpr uint32_t INIT_TRACE_LEVEL = 4;
constexpr uint32_t GPNVM_SET = 1;
constexpr uint32_t GPNVM_BOOT_FROM_FLASH = 1;     // bit 1: boot from flash, not from ROM
// Key 0xA5 in the top byte; processor, peripheral and external reset.
constexpr uint32_t RESET_ALL = 0xA500000D;

// Two system-controller words, read for the trace only.
constexpr uint32_t SYSTEM_WORD_1 = 0x400E0640;
constexpr uint32_t SYSTEM_WORD_2 = 0x400E0740;

// A word's answer is collected for this long, whatever arrives.
constexpr uint32_t READ_WORD_MS = 100;
// After "N#" the monitor may answer 'X'; nothing depends on it, the wait is a pause.
constexpr uint16_t NON_INTERACTIVE_WAIT_S = 1;

void write_command(const char* text) { link_write_bytes(text, std::strlen(text)); }

void send_chunk(uint32_t address, const uint8_t* data, size_t length)
{
    console_trace("   ->Ram      ");
    trace_printf("WR @ %08X = %04zX bytes\n", address, length);
    samba_send_data(address, data, length);
}

} // namespace

const SambaTarget& samba_target_for(uint16_t equipment_code)
{
    return samba_targets[equipment_code == EQUIPMENT_SAMV7 ? 0 : 1];
}

void samba_write_word(uint32_t address, uint32_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "W%08X,%08X#", address, value);
    write_command(text);
    trace_printf("WR @ %08X = %08X\n", address, value);
}

uint32_t samba_read_word(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "w%08X,#", address);
    write_command(text);
    uint32_t value = 0;
    const uint32_t start = clock_ms();
    while (clock_ms() - start < READ_WORD_MS) {
        uint8_t byte;
        if (link_read_byte(&byte))
            value = value << 8 | byte;
    }
    console_trace(SEPARATOR);
    trace_printf("RD @ %08X = %08X\n", address, value);
    return value;
}

void samba_send_data(uint32_t address, const uint8_t* data, size_t length)
{
    char text[24];
    std::snprintf(text, sizeof text, "S%08X,%02zX#", address, length);
    write_command(text);
    link_write_bytes(data, length);
}

void samba_go(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "G%08X#", address);
    write_command(text);
    trace_printf("GO @ %08X\n", address);
}

void samba_applet_call(SambaCommand command, uint32_t a0, uint32_t a1, uint32_t a2, const SambaTarget& target)
{
    console_trace(applet_commands[command].label);
    struct Word {
        uint32_t offset;
        uint32_t value;
    } words[7] = {{MB_COMMAND, applet_commands[command].code}, {MB_STATUS, STATUS_NOT_RUN}, {MB_ARG0, a0}, {MB_ARG1, a1}};
    size_t count = 4;
    if (command == SAMBA_WRITE)
        words[count++] = {MB_ARG2, a2};
    if (command == SAMBA_INIT) {
        words[count++] = {MB_ARG2, 0};
        words[count++] = {MB_ARG3, 0};
        words[count++] = {MB_ARG4, 0};
    }
    for (size_t i = 0; i < count; ++i) {
        samba_write_word(target.mailbox + words[i].offset, words[i].value);
        console_trace(SEPARATOR);
    }
    samba_go(target.applet_address);
    // The only pause between the start and the next command.
    for (uint32_t i = 0; i < target.mailbox_reads[command]; ++i)
        samba_read_word(target.mailbox + 4 * i);
}

bool samba_send(const uint8_t* data, size_t length, bool to_flash, const SambaTarget& target)
{
    if (length == 0)
        return true;
    if (!to_flash) {
        for (size_t done = 0; done < length;) {
            if (abort_requested())
                return false;
            const size_t n = std::min<size_t>(length - done, target.chunk_size);
            send_chunk(target.applet_address + static_cast<uint32_t>(done), data + done, n);
            done += n;
        }
        samba_applet_call(SAMBA_INIT, INIT_COMM_TYPE, INIT_TRACE_LEVEL, 0, target);
        return true;
    }
    // Chunks are collected at flash_buffer until a window is full or the image ends; each
    // WRITE puts exactly the bytes sent since the last one into the flash, so nothing left in
    // the buffer from an earlier window follows the image's last byte.
    uint32_t flash_offset = 0;
    uint32_t window = 0;
    for (size_t done = 0; done < length;) {
        if (abort_requested())
            return false;
        const size_t n = std::min<size_t>(length - done, target.chunk_size);
        send_chunk(target.flash_buffer + window, data + done, n);
        window += static_cast<uint32_t>(n);
        if (window >= target.write_window || done + n == length) {
            trace_printf("source %08X \n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data + done)));
            samba_applet_call(SAMBA_WRITE, target.flash_buffer, window, flash_offset, target);
            flash_offset += window;
            window = 0;
        }
        done += n;
    }
    return true;
}

bool samba_program(uint16_t equipment_code)
{
    const SambaTarget& target = samba_target_for(equipment_code);
    std::vector<uint8_t> applet1, applet2;
    std::string problem;
    if (!load_device_blob(target.applet1, &applet1, &problem) || !load_device_blob(target.applet2, &applet2, &problem)) {
        console_status(2, problem.c_str());
        console_status(3, "Failed");
        return false;
    }
    link_write_text("N#");
    wait_for_byte('X', NON_INTERACTIVE_WAIT_S);
    samba_read_word(SYSTEM_WORD_1);
    samba_read_word(SYSTEM_WORD_2);

    // Esc stops the sequence between chunks; the chip then stays in its ROM monitor.
    console_trace("Load Applet1\n");
    bool sent = samba_send(applet1.data(), applet1.size(), false, target);
    // The flash applet goes over the first one, at the same address.
    if (sent) {
        console_trace("Load Applet2\n");
        sent = samba_send(applet2.data(), applet2.size(), false, target);
    }
    if (sent) {
        console_trace("Load Binary\n");
        sent = samba_send(primary_image.bytes, size_t(primary_image.highest) + 1, true, target);
    }
    if (!sent) {
        console_status(3, "User Aborted !!!");
        return false;
    }

    console_trace("Set Reboot From Flash\n");
    samba_applet_call(SAMBA_GPNVM, GPNVM_SET, GPNVM_BOOT_FROM_FLASH, 0, target);
    console_trace("Software Reset\n");
    console_trace(SEPARATOR);
    samba_write_word(target.reset_register, RESET_ALL);
    return true;
}
