/*
 * Builds and reads the transceiver link's two frame formats. Escaped SYN frames go through
 * radio_send and radio_receive. STX frames with an XOR checksum go through radio_send_stx and
 * radio_receive_stx, which waits for a given reply code. find_transceiver probes in both formats
 * and takes the type from the STX answer.
 */
#include "devices/radio_frames.h"

#include "console/keys.h"
#include "console/screen.h"
#include "devices/frames.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/options.h"

namespace {

constexpr uint8_t SYN = 0x16;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t TRANSCEIVER_PROBE = 0x42;
constexpr uint8_t TRANSCEIVER_REPLY = 0x85;
constexpr uint32_t TRANSCEIVER_WAIT_MS = 100;       // wait for the transceiver's reply
// radio_receive reads EOT as frame end and FRAME_DLE as an escape, so frame_write_escaped gets
// these bytes to escape.
constexpr uint8_t SYN_ESCAPED[] = {EOT, FRAME_DLE, SYN};

void write_escaped(uint8_t b) { frame_write_escaped(b, SYN_ESCAPED); }

// Time left until deadline (ms) without trouble at the wrap of the clock.
bool before(uint32_t deadline) { return static_cast<int32_t>(deadline - clock_ms()) > 0; }

}  // namespace

void radio_send(uint32_t address, const uint8_t* payload, uint8_t length)
{
    link_purge();
    console_trace("TX:");
    link_write_byte(SYN);
    // The length byte counts itself and the three address bytes, most significant first: a
    // one-byte payload gives 5.
    const uint8_t header[4] = {static_cast<uint8_t>(length + 4), static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (uint8_t b : header) {
        write_escaped(b);
        trace_hex_byte(b);
    }
    if (!options.engineering_mode)
        console_trace("..hidden..");
    int frame_count = 5;
    for (uint8_t i = 0; i < length; ++i) {
        frame_trace_payload_byte(payload[i], &frame_count);
        write_escaped(payload[i]);
    }
    link_write_byte(EOT);
    console_trace("\n");
}

uint16_t radio_receive(uint8_t* buffer, uint16_t timeout_ms)
{
    if (timeout_ms == 0)
        return 0;
    // This deadline covers only the wait for SYN. Each later byte renews a RADIO_INTERBYTE_MS gap,
    // so a frame may end after timeout_ms.
    uint32_t deadline = clock_ms() + timeout_ms;
    bool started = false, escaped = false, ended = false, overflow = false;
    uint16_t count = 0;
    while (!ended && before(deadline)) {
        pump_events();
        uint8_t b;
        if (!link_read_byte(&b))
            continue;
        if (!started) {
            started = b == SYN;
            if (started)
                deadline = clock_ms() + RADIO_INTERBYTE_MS;
            continue;
        }
        deadline = clock_ms() + RADIO_INTERBYTE_MS;
        if (escaped) {
            // A byte after FRAME_DLE is stored less FRAME_ESCAPE_OFFSET, even when it equals EOT
            // or FRAME_DLE itself.
            b = static_cast<uint8_t>(b - FRAME_ESCAPE_OFFSET);
            escaped = false;
        } else if (b == EOT) {
            ended = true;
            break;
        } else if (b == FRAME_DLE) {
            escaped = true;
            continue;
        }
        if (count == RADIO_BUFFER_SIZE) {
            overflow = true;   // longer than any frame: garbage, give up at once
            break;
        }
        buffer[count++] = b;
    }
    // A timeout, a gap, an overflow and an empty SYN EOT frame all return 0.
    if (!ended || overflow)
        return 0;
    console_trace("RX:");
    for (uint16_t i = 0; i < count; ++i)
        trace_hex_byte(buffer[i]);
    console_trace("\n");
    return count;
}

void radio_send_stx(uint32_t address, const uint8_t* payload, uint8_t length, bool zero_byte)
{
    link_purge();
    console_trace("TX:");
    const uint8_t header[5] = {STX, static_cast<uint8_t>(length + 4), static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    // The checksum is seeded with 0xFF and XORed over all header bytes but STX, then over every
    // payload byte. For length 1, address 0 and payload 0x42: 0xFF^0x05^0x42 = 0xB8.
    uint8_t checksum = 0xFF;
    for (int i = 0; i < 5; ++i) {
        link_write_byte(header[i]);
        trace_hex_byte(header[i]);
        if (i > 0)
            checksum ^= header[i];
    }
    if (!options.engineering_mode)
        console_trace("..hidden..");
    int frame_count = 5;
    for (uint8_t i = 0; i < length; ++i) {
        checksum ^= payload[i];
        frame_trace_payload_byte(payload[i], &frame_count);
        link_write_byte(payload[i]);
    }
    link_write_byte(checksum);
    trace_hex_byte(checksum);
    // The zero byte follows the checksum and is counted in neither the checksum nor the length
    // byte.
    if (zero_byte) {
        link_write_byte(0);
        trace_hex_byte(0);
    }
    for (int i = 0; i < 2; ++i) {
        link_write_byte(ETX);
        trace_hex_byte(ETX);
    }
    console_trace("\n");
}

bool radio_receive_stx(uint8_t* buffer, uint8_t code, uint32_t timeout_ms)
{
    constexpr size_t REPLY_CODE_INDEX = 5;
    console_trace("RX:");
    const uint32_t start = clock_ms();
    size_t index = 0;
    // After STX, a length byte L means L+2 more bytes follow, so a whole frame is L+4 bytes and
    // even L=255 fits RADIO_BUFFER_SIZE.
    int remaining = -1;   // -1: waiting for the length byte
    bool found = false;
    // Unlike radio_receive, the time limit runs from the call and is not renewed by arriving
    // bytes.
    while (!found && clock_ms() - start < timeout_ms) {
        if (abort_requested())
            break;
        uint8_t b;
        if (!link_read_byte(&b))
            continue;
        trace_hex_byte(b);
        if (index == 0) {
            if (b == STX)
                buffer[index++] = b;
            continue;
        }
        buffer[index++] = b;
        if (remaining < 0) {
            remaining = b + 2;
            continue;
        }
        if (--remaining > 0)
            continue;
        // A complete frame; one too short to carry a reply code never matches.
        if (index > REPLY_CODE_INDEX && buffer[REPLY_CODE_INDEX] == code) {
            found = true;
        } else {
            // A frame with another code is dropped, and the search restarts at the next STX.
            console_trace("\nRX:");
            index = 0;
            remaining = -1;
        }
    }
    console_trace("\n");
    return found;
}

bool find_transceiver(uint16_t wanted)
{
    uint8_t reply[RADIO_BUFFER_SIZE];
    const uint8_t probe = TRANSCEIVER_PROBE;
    // The probe goes first as a SYN frame, whose answer is awaited and ignored; only the answer to
    // the STX probe that follows counts.
    radio_send(0, &probe, 1);
    radio_receive_stx(reply, TRANSCEIVER_REPLY, TRANSCEIVER_WAIT_MS);
    radio_send_stx(0, &probe, 1, false);
    if (!radio_receive_stx(reply, TRANSCEIVER_REPLY, TRANSCEIVER_WAIT_MS))
        return false;
    // Below length 11, bytes 9 and 10 are missing, so the type is taken as TRANSCEIVER_USB;
    // otherwise those bytes give it, high byte first.
    const uint16_t type = reply[1] < 11 ? TRANSCEIVER_USB : static_cast<uint16_t>(reply[9] << 8 | reply[10]);
    return wanted == TRANSCEIVER_ANY || type == wanted;
}
