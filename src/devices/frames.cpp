/*
 * Puts frame bytes on the link with DLE stuffing, traces payload bytes in engineering mode, and
 * stuffs ARM frame bytes into a caller's buffer.
 */
#include "devices/frames.h"

#include <algorithm>

#include "console/screen.h"
#include "link/link.h"
#include "platform/options.h"

namespace {
constexpr int TRACE_LINE_BYTES = 32;   // trace line break every 32 frame bytes
}  // namespace

void frame_write_escaped(uint8_t b, std::span<const uint8_t> escaped)
{
    if (std::find(escaped.begin(), escaped.end(), b) != escaped.end()) {
        link_write_byte(FRAME_DLE);
        // A byte in the escape set goes as two bytes: 0x0D becomes 0x10, 0x2D.
        link_write_byte(static_cast<uint8_t>(b + FRAME_ESCAPE_OFFSET));
    } else {
        link_write_byte(b);
    }
}

void frame_trace_payload_byte(uint8_t b, int* frame_count)
{
    if (!options.engineering_mode)
        return;
    trace_hex_byte(b);
    // The count is raised before the test, so a caller starting at 5 breaks after the 27th byte.
    if (++*frame_count % TRACE_LINE_BYTES == 0)
        console_trace("\n   ");
}

size_t frame_escape_arm(uint8_t b, uint8_t* out)
{
    if (b != ARM_FRAME_START && b != ARM_FRAME_END && b != ARM_FRAME_ESC) {
        out[0] = b;
        return 1;
    }
    out[0] = ARM_FRAME_ESC;
    // The flipped byte is never 0x0A, 0x0D or 0x1B: 0x0A becomes 0x1B, 0xF5.
    out[1] = static_cast<uint8_t>(b ^ ARM_FRAME_FLIP);
    return 2;
}
