// The logger monitor's memory read ("...<page>PDA<memory><count-1>", answered with one text
// line per 16 bytes) and the boot signature read built on it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/options.h"

namespace {

constexpr uint32_t FIRST_LINE_TICKS = 18;         // first byte within about 1 s (55 ms ticks)
constexpr uint32_t FIRST_LINE_DIAL_TICKS = 91;    // ... about 5 s over a modem
constexpr uint32_t NEXT_BYTE_TICKS = 36;          // each further byte within about 2 s
constexpr size_t LINE_BUFFER = 100;               // a line of 99 characters is discarded
constexpr uint32_t SIGNATURE_PAUSE_MS = 500;      // after the wake-up words, before reading
constexpr uint32_t SIGNATURE_POINTER = 4;         // offset in page 0, then page (low, high)

uint8_t hex_value(char c)
{
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 55);
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Parses one monitor line: 16 bytes after the address text. False when the address is not
// in the line, or the line ends before 16 bytes.
bool parse_line(const char* line, const char* address, uint8_t* out)
{
    const char* p = std::strstr(line, address);
    if (!p)
        return false;
    while (is_hex_digit(*p))
        ++p;
    while (*p == ' ')
        ++p;
    for (int i = 0; i < 16; ++i) {
        if (!p[0] || !p[1])
            return false;   // cut short: taken as a garbled line
        out[i] = static_cast<uint8_t>((hex_value(p[0]) << 4) + hex_value(p[1]));
        p += 2;
        if (*p)
            ++p;            // the separator
    }
    return true;
}

}  // namespace

bool read_memory(uint8_t* buffer, uint16_t first_page, uint16_t page_count)
{
    if (page_count == 0)
        return false;
    char command[32];
    std::snprintf(command, sizeof command, "...%03XPDA%c%X", first_page, options.read_ram ? 'D' : 'P',
                  static_cast<unsigned>(page_count - 1));
    send_command(command);

    const uint32_t expected = static_cast<uint32_t>(page_count) * 16;
    uint32_t received = 0;
    uint32_t start = tick_count();
    uint32_t limit = options.dial_mode ? FIRST_LINE_DIAL_TICKS : FIRST_LINE_TICKS;
    // A line that keeps talking without sending the expected lines (a device in another mode,
    // noise) would move the per-byte deadline on for ever: the whole read is also bounded, by
    // the first wait plus the per-byte wait once for every expected line.
    const uint32_t read_start = start;
    const uint32_t read_limit = limit + NEXT_BYTE_TICKS * expected;
    char line[LINE_BUFFER];
    size_t length = 0;

    while (received < expected && tick_count() - start < limit && tick_count() - read_start < read_limit) {
        uint8_t b;
        if (!link_read_byte(&b)) {
            if (link_peer_closed())
                break;
            continue;
        }
        start = tick_count();
        limit = NEXT_BYTE_TICKS;
        if (b == '\r')
            b = '\n';
        if (b == 0)
            continue;
        if (b != '\n') {
            line[length++] = static_cast<char>(b);
            if (length >= LINE_BUFFER - 1)
                length = 0;   // no line end in sight: start again
            continue;
        }
        line[length] = 0;
        length = 0;
        if (options.engineering_mode)
            trace_printf("%s\n", line);
        char address[16];
        std::snprintf(address, sizeof address, "%02X%X0",
                      static_cast<unsigned>((first_page & 0xFF) + received / 16),
                      static_cast<unsigned>(received & 0xF));
        if (parse_line(line, address, buffer + received * 16))
            ++received;
    }
    return received == expected;
}

bool read_logger_signature()
{
    FirmwareSignature& signature = image_info.logger_signature;
    // A read that fails leaves no signature behind, so a stale one from an earlier logger
    // can never pass the signature check.
    std::memset(&signature, 0, sizeof signature);

    link_write_byte('.');
    if (signature_contains(image_info.file_signature, "M6012"))
        send_command("...UIPIC");
    if (signature_contains(image_info.file_signature, "M6010"))
        send_command("...PODSEL");
    sleep_ms(SIGNATURE_PAUSE_MS);

    static uint8_t page[MEMORY_PAGE_SIZE];
    if (!read_memory(page, 0, 1))
        return false;
    const uint32_t offset = page[SIGNATURE_POINTER];
    const uint16_t block = static_cast<uint16_t>(page[SIGNATURE_POINTER + 1] | page[SIGNATURE_POINTER + 2] << 8);
    if (!read_memory(page, block, 1))
        return false;

    uint8_t bytes[sizeof(FirmwareSignature)];
    const size_t n = std::min<size_t>(sizeof bytes, MEMORY_PAGE_SIZE - offset);
    std::memcpy(bytes, page + offset, n);
    if (n < sizeof bytes) {
        if (!read_memory(page, static_cast<uint16_t>(block + 1), 1))
            return false;
        std::memcpy(bytes + n, page, sizeof bytes - n);
    }
    std::memcpy(&signature, bytes, sizeof signature);
    return true;
}
