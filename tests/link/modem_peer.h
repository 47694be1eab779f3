// A scripted modem for the modem tests: every write lands in `written` (with the clock time of
// each write in `write_ms`), the responder answers complete commands, and replies become
// readable now or at a given virtual time.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"
#include "platform/clock.h"

struct ModemPeer {
    using Responder = std::function<void(ModemPeer&, const std::vector<uint8_t>& chunk)>;
    struct Timed {
        uint32_t at_ms;
        std::vector<uint8_t> bytes;
    };
    std::deque<uint8_t> rx;
    std::deque<Timed> timed;
    std::vector<uint8_t> written;
    std::vector<uint32_t> write_ms;     // clock time of each written byte
    std::vector<size_t> write_sizes;
    Responder responder;
    LinkPeer seam{};

    ModemPeer()
    {
        seam.on_write = [](void* ctx, const uint8_t* data, size_t n) {
            ModemPeer& p = *static_cast<ModemPeer*>(ctx);
            std::vector<uint8_t> chunk(data, data + n);
            p.written.insert(p.written.end(), chunk.begin(), chunk.end());
            p.write_ms.insert(p.write_ms.end(), n, clock_ms());
            p.write_sizes.push_back(n);
            if (p.responder)
                p.responder(p, chunk);
        };
        seam.read = [](void* ctx, uint8_t* out) {
            ModemPeer& p = *static_cast<ModemPeer*>(ctx);
            while (!p.timed.empty() && static_cast<int32_t>(clock_ms() - p.timed.front().at_ms) >= 0) {
                p.rx.insert(p.rx.end(), p.timed.front().bytes.begin(), p.timed.front().bytes.end());
                p.timed.pop_front();
            }
            if (p.rx.empty())
                return false;
            *out = p.rx.front();
            p.rx.pop_front();
            return true;
        };
        seam.ctx = this;
        link_attach_peer(&seam);
    }
    ~ModemPeer()
    {
        if (link_state.peer == &seam)
            link_attach_peer(nullptr);
    }
    ModemPeer(const ModemPeer&) = delete;
    ModemPeer& operator=(const ModemPeer&) = delete;

    void send(std::string_view text) { rx.insert(rx.end(), text.begin(), text.end()); }
    void send_after(uint32_t delay_ms, std::string_view text)
    {
        timed.push_back({clock_ms() + delay_ms, std::vector<uint8_t>(text.begin(), text.end())});
    }
    std::string written_text() const { return std::string(written.begin(), written.end()); }
    bool written_ends_with(std::string_view tail) const
    {
        std::string w = written_text();
        return w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
    }
    size_t count(std::string_view needle) const
    {
        std::string w = written_text();
        size_t n = 0;
        for (size_t at = w.find(needle); at != std::string::npos; at = w.find(needle, at + 1))
            n++;
        return n;
    }
};
