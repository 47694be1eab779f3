// Feeds the memory monitor's answer lines to read_memory from the fuzz input.
#include <cstddef>
#include <cstdint>

#include "link/link.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "session/options.h"

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at;
};

bool feed_read(void* ctx, uint8_t* out)
{
    auto* feed = static_cast<Feed*>(ctx);
    if (feed->at >= feed->size)
        return false;
    *out = feed->data[feed->at++];
    return true;
}

void ignore_write(void*, const uint8_t*, size_t) {}

[[noreturn]] void no_exit(int) { __builtin_trap(); }   // nothing here may end the process

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        set_exit_hook(&no_exit);
        clock_use_virtual(true);
        return true;
    }();
    (void)ready;
    if (size < 3)
        return 0;
    // Byte 0: flags and high page bits; byte 1: page count; byte 2: first page (low byte).
    options.read_ram = data[0] & 1;
    options.dial_mode = data[0] & 2;
    options.engineering_mode = data[0] & 4;
    const uint16_t count = static_cast<uint16_t>(1 + data[1] % 8);
    const uint16_t first = static_cast<uint16_t>((data[0] >> 4) << 8 | data[2] % (0x101 - count));

    Feed feed{data + 3, size - 3, 0};
    LinkPeer peer{&ignore_write, &feed_read, &feed};
    link_attach_peer(&peer);
    link_open(1, 19200);
    static uint8_t buffer[8 * MEMORY_PAGE_SIZE];
    read_memory(buffer, first, count);
    link_close();
    link_attach_peer(nullptr);
    return 0;
}
