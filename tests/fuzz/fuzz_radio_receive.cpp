// Feeds the fuzz input to the SYN and STX frame receivers.
#include <cstddef>
#include <cstdint>

#include "devices/devices.h"
#include "link/link.h"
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
    // Byte 0: which receiver and engineering traces; byte 1: reply code; byte 2: time-out.
    options.engineering_mode = data[0] & 2;
    const uint16_t timeout_ms = static_cast<uint16_t>(data[2] * 8);

    Feed feed{data + 3, size - 3, 0};
    LinkPeer peer{&ignore_write, &feed_read, &feed};
    link_attach_peer(&peer);
    link_open(1, 115200);
    uint8_t buffer[RADIO_BUFFER_SIZE];
    // Frames keep coming until the input ends, as from a chattering transceiver.
    while (feed.at < feed.size) {
        const size_t before = feed.at;
        if (data[0] & 1)
            radio_receive_stx(buffer, data[1], timeout_ms);
        else
            radio_receive(buffer, timeout_ms);
        if (feed.at == before)
            break;
    }
    link_close();
    link_attach_peer(nullptr);
    return 0;
}
