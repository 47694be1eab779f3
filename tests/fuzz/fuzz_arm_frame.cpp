// Feeds the fuzz input to the ARM frame receiver, with silences at chosen points so that
// frames are split across reads and across receives.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devices/arm_frames.h"
#include "fuzz_feed.h"
#include "link/link.h"
#include "platform/options.h"

namespace {

// Every `period` bytes (0: never) the line stays silent for `silent_reads` reads.
struct Gaps {
    size_t period = 0;
    int silent_reads = 0;
    int silent_left = 0;
    size_t since_gap = 0;
} gaps;

bool read_with_gaps(void* ctx, uint8_t* out)
{
    if (gaps.silent_left > 0) {
        --gaps.silent_left;
        return false;
    }
    if (!FuzzFeed::read(ctx, out))
        return false;
    if (gaps.period && ++gaps.since_gap == gaps.period) {
        gaps.since_gap = 0;
        gaps.silent_left = gaps.silent_reads;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // Byte 0: engineering traces; byte 1: buffer size (0: the whole frame buffer);
    // byte 2: bytes between silences (0: none); byte 3: reads each silence lasts.
    options.engineering_mode = data[0] & 1;
    const size_t buffer_size = data[1] ? data[1] : FRAME_BUFFER_SIZE;
    gaps = Gaps{data[2], data[3]};

    FuzzFeed feed(data + 4, size - 4);
    feed.peer.read = &read_with_gaps;
    // Exactly the size given, so that a store past its end is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
    while (feed.at < feed.size) {
        const size_t before = feed.at;
        const uint16_t n = arm_receive_frame(buffer.get(), buffer_size);
        if (n) {
            // What is reported received is one whole frame with a correct checksum.
            if (n < 4 || n > buffer_size || buffer[0] != 0x0A || buffer[1] < 0x80 || buffer[n - 1] != 0x0D)
                __builtin_trap();
            uint8_t sum = 0;
            for (uint16_t i = 1; i + 1 < n; ++i)
                sum = static_cast<uint8_t>(sum + buffer[i]);
            if (sum != 0)
                __builtin_trap();
        }
        if (feed.at == before)
            break;
    }
    return 0;
}
