// The ARM loggers' boot-loader frames (0x0A, escaped payload, 8-bit checksum, 0x0D) and the
// three commands built directly on them: the logger's identity, memory write and memory read.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t ARM_RECEIVE_MS = 700;         // wait for one valid frame
constexpr size_t ARM_REPLY_SIZE = 20;            // smallest reply buffer a caller passes
constexpr size_t FRAME_BUFFER_SIZE = 20000;      // memory command frames and read replies
constexpr size_t ARM_READ_DATA_INDEX = 7;        // read reply: first data byte in frame_buffer

// The identity of the logger last read by arm_get_info; all 0 before the first read and after
// a failed one.
struct LoggerInfo {
    uint16_t hardware_id = 0;   // 10 bits
    uint16_t variant = 0;       // 6 bits
    uint16_t version_major = 0;
    uint16_t version_minor = 0;
};
extern LoggerInfo logger_info;

// Where the memory commands build their request frames and arm_read_memory takes its reply.
struct FrameBuffer {
    uint8_t bytes[FRAME_BUFFER_SIZE] = {};
    uint16_t fill = 0;
};
extern FrameBuffer frame_buffer;

// Waits up to ARM_RECEIVE_MS for one valid frame and stores it (0x0A, unescaped payload,
// checksum, 0x0D) in `buffer`, never past `size` bytes: a longer frame counts as not
// received. Returns the count stored, 0 for none (also on abort).
uint16_t arm_receive_frame(uint8_t* buffer, size_t size);
// Sends `payload` as one frame after the wake-up text; with a reply buffer, waits for any valid
// frame and repeats the whole request up to 10 times. Without one, sends once.
bool arm_send_frame(const uint8_t* payload, uint16_t length, uint8_t* reply, size_t reply_size);
// Command 0x23: writes `data` at `address` (translated for the Omnark), up to 10 or 20 attempts.
bool arm_write_memory(uint32_t address, const uint8_t* data, uint16_t length);
// Command 0x22: reads `length` bytes at `address` (translated for the Omnark) into
// frame_buffer from ARM_READ_DATA_INDEX; up to 10 attempts.
bool arm_read_memory(uint32_t address, uint16_t length);
// Command 0x20: reads the logger's identity into logger_info.
bool arm_get_info();

// The address as the boot-loader takes it: for the Omnark (target 1, not unbricking) bit 31
// inverted, otherwise as given.
uint32_t arm_translate_address(uint32_t address);

void reset_arm_frames_state();
