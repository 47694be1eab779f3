// What the loggers' binary frames and the radio transceiver's SYN frames share: byte stuffing
// with DLE (a byte of the format's escape set goes as DLE, byte + 0x20) and the trace of frame
// bytes. Each frame format names its own escape set. The ARM loggers' frames stuff with ESC
// instead: a byte of their set goes as 0x1B, byte XOR 0xFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t FRAME_DLE = 0x10;
constexpr uint8_t FRAME_ESCAPE_OFFSET = 0x20;
constexpr uint8_t ARM_FRAME_START = 0x0A;
constexpr uint8_t ARM_FRAME_END = 0x0D;
constexpr uint8_t ARM_FRAME_ESC = 0x1B;
constexpr uint8_t ARM_FRAME_FLIP = 0xFF;

// Writes `b` to the link, escaped when it is one of `escaped`.
void frame_write_escaped(uint8_t b, std::span<const uint8_t> escaped);

// Traces a payload byte in engineering mode only, with a line break every 32 frame bytes;
// `frame_count` counts the frame's bytes so far.
void frame_trace_payload_byte(uint8_t b, int* frame_count);

// Stores `b` at `out` as an ARM frame sends it (0x0A, 0x0D and 0x1B escaped); returns the
// number of bytes stored, 1 or 2.
size_t frame_escape_arm(uint8_t b, uint8_t* out);
