// A scripted device on the link for the loader tests, in virtual time: it sees every byte
// written, can react to it, and queues bytes that become readable at a given virtual time.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "link/link.h"
#include "platform/clock.h"

struct FakePeer {
    std::string written;                                   // every byte written, in order
    std::deque<std::pair<uint32_t, uint8_t>> pending;      // (readable from, byte)
    std::function<void(FakePeer&, uint8_t)> on_byte;       // reacts to each byte written

    FakePeer()
    {
        seam.on_write = [](void* ctx, const uint8_t* data, size_t n) {
            auto* self = static_cast<FakePeer*>(ctx);
            for (size_t i = 0; i < n; ++i) {
                self->written += static_cast<char>(data[i]);
                if (self->on_byte)
                    self->on_byte(*self, data[i]);
            }
        };
        seam.read = [](void* ctx, uint8_t* out) {
            auto* self = static_cast<FakePeer*>(ctx);
            if (self->pending.empty() || self->pending.front().first > clock_ms())
                return false;
            *out = self->pending.front().second;
            self->pending.pop_front();
            return true;
        };
        seam.ctx = this;
    }
    ~FakePeer()
    {
        link_close();
        link_attach_peer(nullptr);
    }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // Attaches the peer and opens the link on it.
    void open(uint16_t port = 1, uint32_t baud = 19200)
    {
        link_attach_peer(&seam);
        link_open(port, baud);
    }
    // Queues bytes readable delay_ms from now (and not before anything queued earlier).
    void send(std::string_view bytes, uint32_t delay_ms = 0)
    {
        uint32_t at = clock_ms() + delay_ms;
        if (!pending.empty() && pending.back().first > at)
            at = pending.back().first;
        for (char c : bytes)
            pending.emplace_back(at, static_cast<uint8_t>(c));
    }
    void send_bytes(std::initializer_list<uint8_t> bytes, uint32_t delay_ms = 0)
    {
        send(std::string(bytes.begin(), bytes.end()), delay_ms);
    }
    bool written_ends_with(std::string_view s) const
    {
        return written.size() >= s.size() && written.compare(written.size() - s.size(), s.size(), s) == 0;
    }

    LinkPeer seam{};
};

inline std::string bytes_of(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
