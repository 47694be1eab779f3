#include "devices/arm_frames.h"

#include <cstdio>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/frames.h"
#include "link/link.h"
#include "link/paced.h"
#include "platform/clock.h"
#include "platform/options.h"

LoggerInfo logger_info;
FrameBuffer frame_buffer;

namespace {

constexpr uint8_t CMD_INFO = 0x20;
constexpr uint8_t CMD_READ = 0x22;
constexpr uint8_t CMD_WRITE = 0x23;
constexpr uint8_t REPLY_BIT = 0x80;                // a reply's code: the request's with bit 7 set
constexpr uint8_t REPLY_INFO = CMD_INFO | REPLY_BIT;
constexpr uint8_t REPLY_READ = CMD_READ | REPLY_BIT;
constexpr uint8_t REPLY_WRITE = CMD_WRITE | REPLY_BIT;
constexpr const char* WAKE_UP_TEXT = "..\r\r\n\n";
constexpr uint16_t WAKE_UP_CHAR_MS = 100;          // the boot-loader takes the wake-up text slowly
constexpr int SEND_ATTEMPTS = 10;
constexpr int READ_ATTEMPTS = 10;
constexpr int WRITE_ATTEMPTS = 10;
constexpr int WRITE_ATTEMPTS_SLOW_OMNARK = 20;     // early Omnark boot-loaders at 9600 bit/s
constexpr uint32_t WRITE_SETTLE_MS = 100;          // after an acknowledged write
constexpr uint32_t WRITE_RETRY_PURGE_MS = 300;     // line purged this long between write attempts
constexpr size_t REQUEST_OVERHEAD = 3 + 2 * 7;     // start, code, end; address, length, checksum escaped
constexpr size_t READ_REPLY_OVERHEAD = 9;          // start, code, status, 4 bytes, checksum, end
constexpr size_t ARM_FRAME_MIN = 4;               // start, reply code, checksum, end
constexpr uint32_t OMNARK_ADDRESS_FLIP = 0x80000000u;
constexpr int ABORT_CHECK_BYTES = 64;              // a busy line is looked at for Esc this often

// Frame bytes go to the trace as two upper-case hexadecimal digits.
void trace_hex(uint8_t b)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    console_trace(text);
}

bool before(uint32_t deadline) { return static_cast<int32_t>(deadline - clock_ms()) > 0; }

void trace_wire(const uint8_t* bytes, size_t n)
{
    if (!options.engineering_mode)
        return;
    for (size_t i = 0; i < n; ++i)
        trace_hex(bytes[i]);
}

void trace_hidden()
{
    if (!options.engineering_mode)
        console_trace("..hidden..");
}

// Writes one payload or checksum byte, escaped, byte by byte.
void send_escaped(uint8_t b)
{
    uint8_t wire[2];
    const size_t n = frame_escape_arm(b, wire);
    for (size_t i = 0; i < n; ++i)
        link_write_byte(wire[i]);
    trace_wire(wire, n);
}

// Appends one field byte, escaped, to frame_buffer and takes it off the checksum.
void append_escaped(uint8_t b, uint8_t* checksum)
{
    uint8_t* out = frame_buffer.bytes + frame_buffer.fill;
    const size_t n = frame_escape_arm(b, out);
    frame_buffer.fill = static_cast<uint16_t>(frame_buffer.fill + n);
    trace_wire(out, n);
    *checksum = static_cast<uint8_t>(*checksum - b);
}

// Builds a memory command in frame_buffer: code, address, the length unless left out, data.
void build_memory_request(uint8_t code, uint32_t address, bool with_length, uint16_t length, const uint8_t* data,
                          uint16_t data_length)
{
    console_trace("\nTX ");
    frame_buffer.fill = 0;
    frame_buffer.bytes[frame_buffer.fill++] = ARM_FRAME_START;
    frame_buffer.bytes[frame_buffer.fill++] = code;   // below 0x80: never escaped
    trace_hex(ARM_FRAME_START);
    trace_wire(&code, 1);
    uint8_t checksum = static_cast<uint8_t>(-code);
    for (int i = 0; i < 4; ++i)
        append_escaped(static_cast<uint8_t>(address >> (8 * i)), &checksum);
    if (with_length) {
        append_escaped(static_cast<uint8_t>(length), &checksum);
        append_escaped(static_cast<uint8_t>(length >> 8), &checksum);
    }
    for (uint16_t i = 0; i < data_length; ++i)
        append_escaped(data[i], &checksum);
    append_escaped(checksum, &checksum);
    trace_hidden();
    frame_buffer.bytes[frame_buffer.fill++] = ARM_FRAME_END;
    trace_hex(ARM_FRAME_END);
}

// Purges the line again and again for WRITE_RETRY_PURGE_MS, so a late reply to the failed
// attempt cannot pass for the answer to the next one.
void purge_for_retry()
{
    const uint32_t deadline = clock_ms() + WRITE_RETRY_PURGE_MS;
    while (before(deadline) && !abort_requested())
        link_purge();
}

int write_attempts()
{
    const bool slow_omnark = logger_info.hardware_id == 138 && (logger_info.variant == 7 || logger_info.variant == 2) &&
                             logger_info.version_minor < 89 && logger_info.version_major == 3 &&
                             options.baud_rate == 9600;
    return slow_omnark ? WRITE_ATTEMPTS_SLOW_OMNARK : WRITE_ATTEMPTS;
}

const char* target_name()
{
    static const char* const names[] = {"Omnark", "Kp8 Hub", "Calidrexon", ""};
    return names[(options.arm_target - 1) & 3];
}

}  // namespace

uint32_t arm_translate_address(uint32_t address)
{
    if (options.arm_target == 1 && !options.unbrick)
        return address ^ OMNARK_ADDRESS_FLIP;
    return address;
}

uint16_t arm_receive_frame(uint8_t* buffer, size_t size)
{
    console_trace("\nRX ");
    uint16_t count = 0;   // 0: looking for a start
    uint8_t previous = 0, sum = 0;
    bool escape = false;
    bool complete = false;   // the bytes stored are a whole frame with a correct checksum
    uint32_t deadline = clock_ms() + ARM_RECEIVE_MS;
    // Once the wait is over only the bytes already waiting are taken; a line that talks on
    // without a pause still ends after the longest frame the buffer could hold.
    size_t late_bytes = 0;
    const size_t late_max = 2 * size + 2;
    size_t busy = 0;
    bool aborted = false;
    while (before(deadline) && !aborted) {
        uint8_t c;
        // Once the wait is over (a complete frame ends it) only what has already arrived is
        // taken: a read that waited for one more byte would hold up every reply.
        while (before(deadline) ? link_read_byte(&c) : link_read_waiting(&c)) {
            if (!before(deadline) && ++late_bytes > late_max) {
                complete = false;
                break;
            }
            if (++busy % ABORT_CHECK_BYTES == 0 && abort_requested()) {
                aborted = true;
                break;
            }
            if (count == 0) {
                if (previous != ARM_FRAME_START || c < REPLY_BIT || size < ARM_FRAME_MIN) {
                    previous = c;
                    continue;
                }
                trace_hex(ARM_FRAME_START);
                buffer[count++] = ARM_FRAME_START;
                if (options.engineering_mode)
                    trace_hex(c);
                else
                    console_trace("..hidden..");
            } else if (options.engineering_mode) {
                trace_hex(c);
            }
            if (complete) {
                // After a whole frame only a new one may follow: a line feed starts its search,
                // anything else spoils the reply.
                complete = false;
                count = 0;
                previous = c;
                continue;
            }
            if (escape) {
                c = static_cast<uint8_t>(c ^ ARM_FRAME_FLIP);
                escape = false;
            } else if (c == ARM_FRAME_START) {
                sum = 0;
                previous = ARM_FRAME_START;
                count = 0;
                continue;
            } else if (c == ARM_FRAME_ESC) {
                escape = true;
                continue;
            } else if (c == ARM_FRAME_END) {
                if (sum != 0 || count >= size) {   // bad checksum, or no room for the end
                    sum = 0;
                    previous = ARM_FRAME_END;
                    count = 0;
                    continue;
                }
                buffer[count++] = ARM_FRAME_END;
                complete = true;
                deadline = clock_ms();
                if (!options.engineering_mode)
                    console_trace("0D");
                continue;
            }
            if (count >= size) {   // longer than the caller's buffer: not this frame
                sum = 0;
                previous = c;
                count = 0;
                escape = false;
                continue;
            }
            buffer[count++] = c;
            sum = static_cast<uint8_t>(sum + c);
        }
        if (before(deadline) && abort_requested())
            aborted = true;
    }
    const uint16_t result = complete && !aborted ? count : 0;
    console_trace("\n");
    return result;
}

bool arm_send_frame(const uint8_t* payload, uint16_t length, uint8_t* reply, size_t reply_size)
{
    for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
        if (attempt > 0 && abort_requested())
            return false;
        link_purge();
        link_write_paced(WAKE_UP_TEXT, WAKE_UP_CHAR_MS, options.engineering_mode);
        console_trace("\nTX ");
        link_write_byte(ARM_FRAME_START);
        trace_hex(ARM_FRAME_START);
        uint8_t checksum = 0;
        for (uint16_t i = 0; i < length; ++i) {
            send_escaped(payload[i]);
            checksum = static_cast<uint8_t>(checksum - payload[i]);
        }
        send_escaped(checksum);
        trace_hidden();
        link_write_byte(ARM_FRAME_END);
        trace_hex(ARM_FRAME_END);
        if (!reply)
            return true;
        if (arm_receive_frame(reply, reply_size) != 0)
            return true;
        console_trace("\n");
    }
    return false;
}

bool arm_write_memory(uint32_t address, const uint8_t* data, uint16_t length)
{
    if (options.arm_target == 5) {
        bool all_erased = true;
        for (uint16_t i = 0; i < length && all_erased; ++i)
            all_erased = data[i] == 0xFF;
        if (all_erased)
            return true;   // the target-5 boot-loader leaves erased bytes as they are
    }
    if (REQUEST_OVERHEAD + 2 * size_t{length} > FRAME_BUFFER_SIZE)
        return false;
    address = arm_translate_address(address);
    const int attempts = write_attempts();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        link_purge();
        build_memory_request(CMD_WRITE, address, options.arm_target != 5, length, data, length);
        link_write_bytes(frame_buffer.bytes, frame_buffer.fill);
        uint8_t reply[ARM_REPLY_SIZE];
        const uint16_t r = arm_receive_frame(reply, sizeof reply);
        if ((r == 4 && reply[1] == REPLY_WRITE) || (r == 5 && reply[1] == REPLY_WRITE && reply[2] == 0x00)) {
            sleep_ms(WRITE_SETTLE_MS);
            return true;
        }
        console_trace("..retry..");
        purge_for_retry();
        if (abort_requested())
            return false;
    }
    return false;
}

bool arm_read_memory(uint32_t address, uint16_t length)
{
    if (size_t{length} + READ_REPLY_OVERHEAD > FRAME_BUFFER_SIZE)
        return false;
    address = arm_translate_address(address);
    for (int attempt = 1; attempt <= READ_ATTEMPTS; ++attempt) {
        link_purge();
        build_memory_request(CMD_READ, address, true, length, nullptr, 0);
        link_write_bytes(frame_buffer.bytes, frame_buffer.fill);
        const uint16_t r = arm_receive_frame(frame_buffer.bytes, FRAME_BUFFER_SIZE);
        frame_buffer.fill = r;
        if (r == length + READ_REPLY_OVERHEAD && frame_buffer.bytes[1] == REPLY_READ && frame_buffer.bytes[2] == 0x00)
            return true;
        if (abort_requested())
            return false;
    }
    return false;
}

bool arm_get_info()
{
    trace_printf("\nGet %s Info", target_name());
    logger_info = LoggerInfo{};
    const uint8_t request = CMD_INFO;
    uint8_t reply[ARM_REPLY_SIZE] = {};
    if (!arm_send_frame(&request, 1, reply, sizeof reply) || reply[1] != REPLY_INFO)
        return false;
    logger_info.hardware_id = static_cast<uint16_t>(reply[2] + 256 * (reply[3] >> 6));
    logger_info.variant = reply[3] & 0x3F;
    logger_info.version_major = reply[4];
    logger_info.version_minor = reply[5];
    return true;
}

void reset_arm_frames_state()
{
    logger_info = LoggerInfo{};
    frame_buffer.fill = 0;
}
