// The fuzz input as the far end of the link: every read takes the next input byte, writes go
// nowhere, and nothing may end the process.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/link.h"
#include "platform/clock.h"
#include "platform/process.h"

struct FuzzFeed {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    LinkPeer peer{&ignore_write, &read, this};

    FuzzFeed(const uint8_t* d, size_t n) : data(d), size(n)
    {
        static const bool ready = [] {
            set_exit_hook(&no_exit);
            clock_use_virtual(true);
            return true;
        }();
        (void)ready;
        link_attach_peer(&peer);
        link_open(1, 19200);
    }
    ~FuzzFeed()
    {
        link_close();
        link_attach_peer(nullptr);
    }

    static bool read(void* ctx, uint8_t* out)
    {
        auto* feed = static_cast<FuzzFeed*>(ctx);
        if (feed->at >= feed->size)
            return false;
        *out = feed->data[feed->at++];
        return true;
    }
    static void ignore_write(void*, const uint8_t*, size_t) {}
    [[noreturn]] static void no_exit(int) { __builtin_trap(); }
};
