// What the loggers' binary frames and the radio transceiver's SYN frames share: byte stuffing
// with DLE (a byte of the format's escape set goes as DLE, byte + 0x20) and the trace of frame
// bytes. Each frame format names its own escape set.
#pragma once
#include <cstdint>
#include <span>

constexpr uint8_t FRAME_DLE = 0x10;
constexpr uint8_t FRAME_ESCAPE_OFFSET = 0x20;

// Writes `b` to the link, escaped when it is one of `escaped`.
void frame_write_escaped(uint8_t b, std::span<const uint8_t> escaped);

// Traces a payload byte in engineering mode only, with a line break every 32 frame bytes;
// `frame_count` counts the frame's bytes so far.
void frame_trace_payload_byte(uint8_t b, int* frame_count);
