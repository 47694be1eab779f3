// The hex-record boot-loader protocol of the older serial loggers: command words, records
// acknowledged one by one (direct cable) or counted in blocks (modem call, RAM load), the
// end record and the final 'P'.
#include <cstdio>
#include <cstring>

#include "console/keys.h"
#include "console/screen.h"
#include "image/hex_record.h"
#include "image/image.h"
#include "link/link.h"
#include "link/paced.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/options.h"

namespace {

constexpr uint32_t WAIT_TICKS_PER_SECOND = 18;    // a wait of N s is N * 18 ticks of 55 ms
constexpr uint16_t COMMAND_CHAR_DELAY_MS = 100;   // command words: ms after each character
constexpr uint16_t BOOT_PASS_CHAR_DELAY_MS = 1;   // boot-region pass: ms after each byte
constexpr int RECORD_ATTEMPTS = 5;                // tries of one record on a direct cable
constexpr uint16_t ACK_WAIT_S = 2;                // s for the 0x06 after a record
constexpr uint16_t COUNT_HASH_WAIT_S = 10;        // s for the '#' after 'Q'
constexpr uint16_t COUNT_DIGIT_WAIT_S = 2;        // s for each digit of the count
constexpr uint16_t ERASE_WAIT_S = 5;              // s for 'W' on a direct cable or RAM load
constexpr uint16_t ERASE_DIAL_WAIT_S = 30;        // s for 'W' over a modem
constexpr uint16_t BOOT_ERASE_WAIT_S = 30;        // s for 'W' after "...BOOTB"
constexpr uint32_t BOOT_PREPARE_PAUSE_MS = 3000;  // pause before the boot-region pass
constexpr uint16_t END_WAIT_S = 15;               // s for 'P' after the end record
constexpr uint16_t RAM_END_WAIT_S = 5;            // s for 'P' after a RAM load
constexpr int MAX_BLOCK_RECORDS = 200;            // counted blocks: 200, then 100, then 50
constexpr int MIN_BLOCK_RECORDS = 50;
constexpr int MAX_RETRIES = 4;                    // the fifth consecutive failure ends it
constexpr int HEX_PENDING_LIMIT = 200;            // RAM load: data records between counts
constexpr int HEX_ERROR_LIMIT = 4;
constexpr uint32_t BOOT_REGION_END = 0x7FFFF;     // the boot region lies below 512 KB
constexpr uint32_t ID_ROW = 0x1F7E0;              // identification row of the families that carry one
constexpr const char END_RECORD[] = ":00000001FF\r";

bool counted_mode() { return options.ram_load || options.dial_mode; }

uint8_t image_byte(uint32_t offset)
{
    return offset < IMAGE_SIZE ? primary_image.bytes[offset] : 0xFF;
}

bool row_blank(uint32_t offset)
{
    for (uint32_t i = 0; i < 16; ++i)
        if (image_byte(offset + i) != 0xFF)
            return false;
    return true;
}

// Last offset in 0 .. top whose byte is not 0xFF, or `otherwise` when there is none.
uint32_t last_used(uint32_t top, uint32_t otherwise)
{
    if (top >= IMAGE_SIZE)
        top = IMAGE_SIZE - 1;
    for (uint32_t i = top + 1; i-- > 0;)
        if (primary_image.bytes[i] != 0xFF)
            return i;
    return otherwise;
}

// The data record of the 16 image bytes at `offset`, with the low 16 bits of `address`.
void format_data_row(char* text, uint32_t offset, uint32_t address)
{
    uint8_t row[16];
    for (uint32_t i = 0; i < 16; ++i)
        row[i] = image_byte(offset + i);
    format_hex_record(text, HEX_RECORD_DATA, static_cast<uint16_t>(address), row, 16);
}

void write_end_record()
{
    if (link_state.char_delay_ms) {
        for (const char* p = END_RECORD; *p; ++p)
            link_write_byte(static_cast<uint8_t>(*p));
    } else {
        link_write_bytes(END_RECORD, sizeof END_RECORD - 1);
    }
    console_trace(":00000001FF\n");
}

// Restores the normal link mode when the boot-region pass ends, whichever way it ends.
struct BootPassGuard {
    bool active = false;
    ~BootPassGuard()
    {
        if (active) {
            options.ram_load = false;
            link_state.char_delay_ms = 0;
        }
    }
};

}  // namespace

uint16_t wait_for_byte(uint8_t expected, uint16_t seconds)
{
    const uint32_t limit = WAIT_TICKS_PER_SECOND * seconds;
    const uint32_t start = tick_count();
    while (tick_count() - start < limit) {
        uint8_t b;
        if (!link_read_byte(&b)) {
            if (link_peer_closed())
                return 0;   // nothing can come any more
            continue;
        }
        if (expected == 0)
            return b;
        if (b == expected)
            return 1;
    }
    return 0;
}

void send_command(const char* command)
{
    link_write_paced(command, COMMAND_CHAR_DELAY_MS, options.engineering_mode);
}

bool send_record(const char* line)
{
    char record[128];
    size_t n = std::strcspn(line, "\r\n");
    if (n > sizeof record - 2)
        n = sizeof record - 2;
    std::memcpy(record, line, n);
    record[n] = '\r';
    record[n + 1] = 0;

    for (int attempt = 0; attempt < RECORD_ATTEMPTS; ++attempt) {
        if (options.engineering_mode)
            trace_printf("%.*s", static_cast<int>(n), record);
        else
            trace_printf("%.*s..hidden..", static_cast<int>(n < 9 ? n : 9), record);
        link_write_text(record);
        if (counted_mode()) {
            console_trace("\n");
            return true;
        }
        if (wait_for_byte(0x06, ACK_WAIT_S)) {
            console_trace("-OK\n");
            return true;
        }
        console_trace("-BAD\n");
        if (link_peer_closed())
            return false;
    }
    return false;
}

bool send_data_record(uint32_t offset)
{
    char text[HEX_RECORD_TEXT_SIZE];
    format_data_row(text, offset, offset);
    return send_record(text);
}

bool check_record_count(int expected)
{
    if (!counted_mode() || expected == 0)
        return true;
    link_purge();
    link_write_byte('Q');
    console_trace("Q");
    if (!wait_for_byte('#', COUNT_HASH_WAIT_S)) {
        console_trace(" - BAD\n");
        return false;
    }
    int count = 0;
    for (int i = 0; i < 3; ++i)
        count = count * 10 + (static_cast<int>(wait_for_byte(0, COUNT_DIGIT_WAIT_S)) - '0');
    trace_printf("#%03d", count);
    if (count == expected) {
        console_trace(" - OK\n");
        return true;
    }
    console_trace(" - BAD\n");
    return false;
}

bool erase_logger()
{
    uint16_t wait_s = ERASE_WAIT_S;
    if (options.ram_load) {
        send_command("...PSTNRM");
    } else {
        console_status(2, options.dial_mode ? "Clearing RAM .." : "Erasing Logger ..");
        console_status(3, "");
        send_command(options.dial_mode ? "...PSTNFW" : "...BOOTU");
        if (signature_contains(image_info.file_signature, "SMS_RX"))
            send_command("\r");
        if (options.dial_mode)
            wait_s = ERASE_DIAL_WAIT_S;
    }
    if (wait_for_byte('W', wait_s)) {
        console_trace("W\n");
        console_status(3, "Success");
        return true;
    }
    console_status(3, "Failure");
    return false;
}

bool send_image(bool boot_pass)
{
    FirmwareImage& image = primary_image;
    ImageInfo& info = image_info;
    info.header1_loaded = 0;

    if (info.orvanta_target) {
        image.highest = last_used(image.highest, image.highest);
    } else if (boot_pass) {
        image.lowest = (signature_code_end(info.file_signature) + 1) & 0xFFFFFF;
        image.highest = last_used(BOOT_REGION_END, BOOT_REGION_END);
    } else {
        if (update_header.next_header != 0) {
            load_image(1, false);
            info.header1_loaded = 1;
        }
        image.lowest = signature_code_start(info.file_signature);
        // Every used byte of the code range is sent, its last row included (a version word or
        // checksum often sits at the very end of the code).
        const uint32_t code_end = signature_code_end(info.file_signature);
        image.highest = last_used(code_end, code_end);
    }

    char text[80];
    std::snprintf(text, sizeof text, "%sCode = %06lX -> %06lX",
                  boot_pass ? "Boot " : (info.bll_image ? "BLL " : ""),
                  static_cast<unsigned long>(image.lowest), static_cast<unsigned long>(image.highest));
    console_status(2, text);

    BootPassGuard guard;
    if (boot_pass) {
        console_status(3, "Preparing For Boot Reflash");
        sleep_ms(BOOT_PREPARE_PAUSE_MS);
        send_command("...BOOTB");
        guard.active = true;
        options.ram_load = true;
        link_state.char_delay_ms = BOOT_PASS_CHAR_DELAY_MS;
        console_status(3, "Clearing RAM ..");
        if (!wait_for_byte('W', BOOT_ERASE_WAIT_S)) {
            console_status(3, "Failure");
            return false;
        }
        console_trace("W\n");
        console_status(3, "Success");
    }

    const uint16_t family = update_header.fw_family;
    if (family_has_identification_row(family)) {
        char record[32];
        format_extended_address_record(record, ID_ROW >> 16);
        if (!send_record(record))
            return false;
        image.bytes[ID_ROW + 0xC] = static_cast<uint8_t>(family & 0xFF);
        image.bytes[ID_ROW + 0xD] = static_cast<uint8_t>(update_header.fw_variant & 0xFF);
        image.bytes[ID_ROW + 0xE] = update_header.version_major;
        image.bytes[ID_ROW + 0xF] = update_header.version_minor;
        if (!send_data_record(ID_ROW))
            return false;
    }

    const int icon = link_icon();
    console_progress(3, 0, image.highest, icon);

    uint32_t at = image.lowest;
    uint32_t block_start = image.lowest;
    uint32_t segment = 0xFFFF;   // no extended address sent yet
    int records = 0;
    int block_size = MAX_BLOCK_RECORDS;
    int retries = 0;
    bool left_early = false;

    // Closes the current counted block. False when the transfer must end.
    auto close_block = [&]() {
        if (check_record_count(records)) {
            retries = 0;
            block_start = at;
            records = 0;
            return true;
        }
        if (block_size > MIN_BLOCK_RECORDS)
            block_size /= 2;
        if (boot_pass)
            retries = MAX_RETRIES;
        if (++retries > MAX_RETRIES)
            return false;
        at = block_start;   // the whole block goes again
        records = 0;
        return true;
    };

    for (;;) {
        // Records sent before a run of blank rows still have to be counted before the
        // logger moves to another segment or the transfer ends.
        if (records > 0 && (at > image.highest || (at >> 16) != segment)) {
            if (!close_block()) {
                left_early = true;
                break;
            }
            continue;
        }
        if (at > image.highest)
            break;
        if (abort_requested() || link_peer_closed()) {
            left_early = true;
            break;
        }
        if ((at >> 16) != segment) {
            segment = at >> 16;
            char record[32];
            format_extended_address_record(record, static_cast<uint16_t>(segment));
            if (!send_record(record))
                return false;
            if (!check_record_count(1)) {
                if (++retries > MAX_RETRIES) {
                    left_early = true;
                    break;
                }
                segment = 0xFFFF;   // send it again
                continue;
            }
            // A refused block is resent from here at most: rewinding behind the address
            // record would send it again and clear the retry count, for ever.
            retries = 0;
            records = 0;
            block_start = at;
        }
        const uint32_t row = at;
        at += 16;
        if (row_blank(row))
            continue;
        console_progress(3, at - image.lowest, image.highest - image.lowest, icon);
        if (!send_data_record(row)) {
            left_early = true;
            break;
        }
        ++records;
        if (records < block_size && at < image.highest && (at >> 16) == segment)
            continue;
        if (!close_block()) {
            left_early = true;
            break;
        }
    }
    if (left_early)
        return false;

    bool ended = false;
    for (int attempt = 0; attempt < RECORD_ATTEMPTS && !ended; ++attempt) {
        write_end_record();
        ended = check_record_count(1);
    }
    if (!ended)
        return false;
    if (!wait_for_byte('P', END_WAIT_S))
        return false;
    console_trace("P\n");
    return true;
}

bool send_hex_file()
{
    FirmwareImage& image = primary_image;
    char text[80];
    std::snprintf(text, sizeof text, "%s = %06lX -> %06lX", options.ram_load ? "RAM" : "Code",
                  static_cast<unsigned long>(image.lowest), static_cast<unsigned long>(image.highest));
    console_status(2, text);
    const int icon = link_icon();
    console_progress(3, 0, image.highest, icon);

    // The records are formed from the image as it was read, whatever the file's record
    // lengths and line ends were: an extended linear address record before the first row of
    // each 64 KiB segment, one record for each 16-byte row that holds data, at the address
    // the file gave it (the image's base added), then the end record. Rows lie on 16-byte
    // boundaries of the address, so that none crosses into the next segment.
    const uint32_t first_row = image.lowest & ~uint32_t(15);
    uint32_t at = first_row;
    uint32_t segment = 0x10000;   // none sent yet
    bool end_sent = false;
    char line[HEX_RECORD_TEXT_SIZE];
    // Writes the next record into `line`; false after the end record.
    auto next_line = [&]() {
        while (at <= image.highest && at < IMAGE_SIZE && row_blank(at))
            at += 16;
        if (at <= image.highest && at < IMAGE_SIZE) {
            const uint32_t address = image.base + at;
            if ((address >> 16) != segment) {
                segment = address >> 16;
                format_extended_address_record(line, static_cast<uint16_t>(segment));
                return true;
            }
            format_data_row(line, at, address);
            at += 16;
            return true;
        }
        if (end_sent)
            return false;
        format_hex_record(line, HEX_RECORD_END, 0, nullptr, 0);
        end_sent = true;
        return true;
    };
    auto restart = [&]() {
        at = first_row;
        segment = 0x10000;
        end_sent = false;
    };
    int total = 0;
    while (next_line())
        ++total;
    restart();

    int sent = 0, confirmed = 0, pending = 0, errors = 0;
    while (errors < HEX_ERROR_LIMIT) {
        if (abort_requested() || link_peer_closed()) {
            errors = HEX_ERROR_LIMIT;
            break;
        }
        const bool have_line = next_line();
        if (!have_line && pending == 0)
            break;
        const bool data = have_line && line[8] == '0';
        if (data) {
            send_record(line);
            ++sent;
            ++pending;
            if (pending < HEX_PENDING_LIMIT) {
                console_progress(3, sent, total, icon);
                continue;
            }
        }
        // A non-data record, a full block, or the end with records still unconfirmed.
        if (check_record_count(pending)) {
            errors = 0;
            if (have_line && !data) {
                bool ok = false;
                for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
                    send_record(line);
                    ok = check_record_count(1);
                }
                if (ok)
                    ++sent;
                else
                    errors = HEX_ERROR_LIMIT;
            }
            confirmed = sent;
        } else {
            // Everything after the last confirmed record goes again.
            restart();
            for (int skipped = 0; skipped < confirmed && next_line(); ++skipped) {
            }
            ++errors;
            sent = confirmed;
        }
        pending = 0;
        console_progress(3, sent, total, icon);
        if (!have_line && errors == 0)
            break;
    }
    if (errors == 0)
        wait_for_byte('P', RAM_END_WAIT_S);
    console_trace("P\n");
    return errors == 0;
}
