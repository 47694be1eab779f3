// The shared scripted peer, with the clock time of every written byte (`write_ms`), for tests
// that check the pauses a modem needs between command bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "support/scripted_peer.h"

inline size_t count_in(const std::string& text, std::string_view needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct ModemPeer : ScriptedPeer {
    std::vector<uint32_t> write_ms;
    void (*shared_write)(void*, const uint8_t*, size_t) = nullptr;

    ModemPeer()
    {
        shared_write = seam.on_write;
        seam.on_write = [](void* ctx, const uint8_t* data, size_t n) {
            auto* p = static_cast<ModemPeer*>(static_cast<ScriptedPeer*>(ctx));
            p->write_ms.insert(p->write_ms.end(), n, clock_ms());
            p->shared_write(ctx, data, n);
        };
    }
    size_t count(std::string_view needle) const { return count_in(written_text(), needle); }
};
