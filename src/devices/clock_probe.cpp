#include "devices/clock_probe.h"

#include <cstring>
#include <ctime>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/frames.h"
#include "devices/radio_frames.h"
#include "image/image.h"
#include "link/link.h"
#include "link/paced.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "platform/session_end.h"

int probe_kind = PROBE_NONE;

namespace {

constexpr uint16_t SLOW_CHAR_DELAY_MS = 100;      // wake-up words: ms after each character
constexpr uint32_t BINARY_SETTLE_MS = 100;        // after a binary frame, before its end bytes
constexpr uint16_t BINARY_REPLY_MS = 3000;        // wait for a binary-mode reply
constexpr uint32_t EEPROM_SETTLE_MS = 100;        // after the clock was written
constexpr uint32_t PROBE_REPLY_GAP_TICKS = 2;     // a probe reply ends after 2 ticks of silence
constexpr size_t PROBE_REPLY_MAX = PROBE_REPLY_SIZE - 1;
constexpr uint32_t PROBE_SWITCH_PAUSE_MS = 2000;  // after reopening at 19200 for the version
constexpr uint32_t PROBE_DETECT_BAUD = 9600;
constexpr uint32_t PROBE_VERSION_BAUD = 19200;
constexpr uint32_t LINE_PULSE_MS = 10;            // each step of the 115200 line pattern
constexpr uint32_t DRAIN_WRITE_PAUSE_MS = 5;      // drain: after the carriage return
constexpr uint32_t DRAIN_READ_PAUSE_MS = 10;      // drain: after the purge, before the read
constexpr int DRAIN_MAX_ROUNDS = 200;             // a line that never goes quiet: give up
constexpr uint32_t FAST_BAUD = 115200;

// Binary-mode frames escape the carriage return as well as the frame bytes.
constexpr uint8_t BINARY_ESCAPED[] = {0x04, 0x0D, FRAME_DLE, 0x16};

void write_escaped(uint8_t b) { frame_write_escaped(b, BINARY_ESCAPED); }

void open_or_end(uint32_t baud)
{
    if (!link_open(options.port, baud))
        end_session("Port Not Available");
}

void set_lines(bool rts, bool dtr)
{
    if (!link_has_modem_lines())
        return;
    link_set_rts(rts);
    link_set_dtr(dtr);
}

void pulse_interface_lines()
{
    set_lines(true, true);
    sleep_ms(LINE_PULSE_MS);
    set_lines(true, false);
    sleep_ms(LINE_PULSE_MS);
    set_lines(true, true);
    for (int i = 0; i < 3; ++i) {
        sleep_ms(LINE_PULSE_MS);
        set_lines(false, true);
        sleep_ms(LINE_PULSE_MS);
        set_lines(true, true);
    }
}

// Finds out which infra-red probe is plugged in. False when the run has ended.
bool detect_probe()
{
    if (!link_open(options.port, PROBE_DETECT_BAUD)) {
        end_session("No Infra-Red Wand Connected");
        return false;
    }
    char reply[PROBE_REPLY_SIZE];
    probe_query("", reply);
    probe_query("\rTARNEX", reply);
    if (std::strstr(reply, "TARNEX")) {
        probe_kind = PROBE_TARNEX;
        console_trace("Tarnex Probe\n");
        return true;
    }
    link_open(options.port, PROBE_VERSION_BAUD);
    sleep_ms(PROBE_SWITCH_PAUSE_MS);
    probe_query("\rV\r", reply);
    if (const char* v = std::strstr(reply, "V1.")) {
        probe_kind = PROBE_INTELLIGENT;
        console_trace("Intelligent Probe\n");
        char version[6] = {};
        std::strncpy(version, v, 5);
        console_trace(version);
        console_trace("\n");
    }
    if (probe_kind == PROBE_TARNEX)
        return true;
    if (probe_kind == PROBE_INTELLIGENT) {
        end_session("No Tarnex IR Probe Connected");   // recognised, but not usable for a load
        return false;
    }
    console_trace("No Probe\n");
    end_session("No Infra-Red Wand Connected");
    return false;
}

}  // namespace

// Logger families whose signature gives no speed, known by a text in their hardware name.
// First match wins (M782 contains M7 and is looked for first).
struct SpeedByText {
    const char* texts[2];
    uint32_t baud;
    uint32_t fallback;   // a second speed to try when the first gets no answer
};
constexpr SpeedByText SPEED_BY_TEXT[] = {
    {{"M601", "M782"}, 115200, 0},
    {{"M7", "RF"}, 19200, 9600},
    {{"W27", nullptr}, 9600, 0},
};

const SpeedByText* speed_by_text()
{
    for (const SpeedByText& row : SPEED_BY_TEXT)
        for (const char* text : row.texts)
            if (text && signature_contains(image_info.file_signature, text))
                return &row;
    return nullptr;
}

void prepare_target_link()
{
    switch (options.port) {
    case PORT_USB_ICSP:
        console_status(2, "Embed Inc USBProg PIC Programmer");
        break;
    case PORT_CONVERT_BIN:
        console_status(2, "File - firmware.bin");
        break;
    case PORT_CONVERT_HEX:
        console_status(2, "File - firmware.hex");
        break;
    default:
        if (options.arm_target != 0)
            break;
        if (options.baud_rate != 0) {
            open_or_end(options.baud_rate);
            break;
        }
        if (options.dial_mode) {
            options.baud_rate = 19200;
            return;
        }
        const unsigned index = image_info.file_signature.options & 3;
        if (index != 0) {
            options.baud_rate = SPEED_OF_INDEX[index];
        } else if (const SpeedByText* row = speed_by_text()) {
            // A fallback speed comes with its speed only while none is known yet.
            if (!row->fallback) {
                options.baud_rate = row->baud;
            } else if (image_info.fallback_baud == 0) {
                options.baud_rate = row->baud;
                image_info.fallback_baud = row->fallback;
            }
        } else {
            if (!detect_probe())
                return;
            break;
        }
        open_or_end(options.baud_rate);
        break;
    }
    if (options.baud_rate == FAST_BAUD)
        pulse_interface_lines();
}

void binary_send_frame(const uint8_t* data, uint8_t length)
{
    link_purge();
    console_trace("TX:");
    link_write_byte(0x16);
    if (!options.engineering_mode)
        console_trace("..hidden..");
    uint8_t s1 = 0, s2 = 0;
    int frame_count = 5;
    for (uint8_t i = 0; i < length; ++i) {
        s1 = static_cast<uint8_t>(s1 + data[i]);
        s2 = static_cast<uint8_t>(s2 + s1);
        frame_trace_payload_byte(data[i], &frame_count);
        write_escaped(data[i]);
    }
    const uint8_t check[2] = {static_cast<uint8_t>(-(s1 + s2)), s2};
    for (uint8_t c : check) {
        if (options.engineering_mode)
            trace_hex_byte(c);
        write_escaped(c);
    }
    link_flush();
    sleep_ms(BINARY_SETTLE_MS);
    link_purge();
    link_write_byte(0x04);
    link_write_byte(0x0D);
    link_flush();
    console_trace("\n");
}

bool set_logger_clock()
{
    // Reading header 0 again makes the update header current. The section read is the one
    // already in memory: reading the main section here would send the main firmware in place
    // of a boot-loader loader and skip the boot region and final passes.
    load_image(0, image_info.alt_section_loaded != 0);
    const uint16_t family = update_header.fw_family;
    if (!family_has_identification_row(family))
        return true;
    console_trace("Save logger date/time\n");
    const std::time_t now = wall_time();
    std::tm utc{};
    if (!gmtime_r(&now, &utc))
        return true;

    console_trace("Enter binary mode\n");
    link_write_paced("....JXJKJO\r", SLOW_CHAR_DELAY_MS, options.engineering_mode);

    static const uint8_t first_request[8] = {0x02, 0x00, 0x00, 0x00, 0x03, 0x02, 0x57, 0x00};
    uint8_t reply[RADIO_BUFFER_SIZE];
    binary_send_frame(first_request, sizeof first_request);
    uint16_t n = radio_receive(reply, BINARY_REPLY_MS);
    if (n < 8 || reply[0] != 0x04 || reply[5] != 0x57)
        return true;

    console_trace("Write to eeprom\n");
    const uint8_t values[6] = {static_cast<uint8_t>(utc.tm_sec), static_cast<uint8_t>(utc.tm_min),
                               static_cast<uint8_t>(utc.tm_hour), static_cast<uint8_t>(utc.tm_mday),
                               static_cast<uint8_t>(utc.tm_mon + 1), static_cast<uint8_t>(utc.tm_year % 100)};
    uint8_t frame[44] = {0x80, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00};
    size_t at = 7;
    for (int i = 0; i < 6; ++i) {
        const uint8_t record[6] = {0x83, 0x45, static_cast<uint8_t>(0x70 + i), 0x00, 0x00, values[i]};
        std::memcpy(frame + at, record, sizeof record);
        at += sizeof record;
    }
    frame[at] = 0x5F;
    binary_send_frame(frame, sizeof frame);
    n = radio_receive(reply, BINARY_REPLY_MS);
    if (n >= 8 && reply[0] == 0x03 && reply[5] == 0x06)
        sleep_ms(EEPROM_SETTLE_MS);
    return true;
}

void probe_wake()
{
    link_purge();
    link_write_paced("\r\r", SLOW_CHAR_DELAY_MS, false);
    link_purge();
}

void probe_query(const char* command, char* reply)
{
    probe_wake();
    link_write_text(command);
    size_t n = 0;
    uint32_t start = tick_count();
    while (n < PROBE_REPLY_MAX && tick_count() - start < PROBE_REPLY_GAP_TICKS) {
        uint8_t b;
        if (!link_read_byte(&b))
            continue;
        reply[n++] = static_cast<char>(b);
        start = tick_count();
    }
    reply[n] = 0;
}

void drain_line()
{
    for (int round = 0; round < DRAIN_MAX_ROUNDS; ++round) {
        link_write_byte(0x0D);
        sleep_ms(DRAIN_WRITE_PAUSE_MS);
        link_purge();
        sleep_ms(DRAIN_READ_PAUSE_MS);
        uint8_t b;
        if (!link_read_byte(&b))
            return;
    }
}
