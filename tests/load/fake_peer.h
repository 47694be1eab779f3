// The shared scripted peer, seen byte by byte: the loader tests model devices that react to
// each byte written (a command word completes on its last character, a record on its "\r").
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "link/link.h"
#include "support/scripted_peer.h"

struct FakePeer {
    ScriptedPeer dev{false};
    std::string written;                                   // every byte written, in order
    std::function<void(FakePeer&, uint8_t)> on_byte;       // reacts to each byte written

    FakePeer()
    {
        dev.responder = [this](ScriptedPeer&, const std::vector<uint8_t>& chunk) {
            for (uint8_t b : chunk) {
                written += static_cast<char>(b);
                if (on_byte)
                    on_byte(*this, b);
            }
        };
    }
    ~FakePeer() { link_close(); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // Attaches the peer and opens the link on it.
    void open(uint16_t port = 1, uint32_t baud = 19200)
    {
        dev.attach();
        link_open(port, baud);
    }
    // Bytes readable delay_ms from now (0: at once).
    void send(std::string_view bytes, uint32_t delay_ms = 0)
    {
        if (delay_ms)
            dev.send_after(delay_ms, bytes);
        else
            dev.send(bytes);
    }
    void clear_pending()
    {
        dev.rx.clear();
        dev.timed.clear();
    }
    bool written_ends_with(std::string_view s) const
    {
        return written.size() >= s.size() && written.compare(written.size() - s.size(), s.size(), s) == 0;
    }
};

inline std::string bytes_of(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
