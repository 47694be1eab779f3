#include "support/scripted_peer.h"

#include <algorithm>

#include "platform/clock.h"

namespace {

ScriptedPeer& self(void* ctx) { return *static_cast<ScriptedPeer*>(ctx); }

void peer_write(void* ctx, const uint8_t* data, size_t n)
{
    ScriptedPeer& p = self(ctx);
    std::vector<uint8_t> chunk(data, data + n);
    p.written.insert(p.written.end(), chunk.begin(), chunk.end());
    p.write_sizes.push_back(n);
    if (p.responder)
        p.responder(p, chunk);
}

bool peer_read(void* ctx, uint8_t* out)
{
    ScriptedPeer& p = self(ctx);
    while (!p.timed.empty() && static_cast<int32_t>(clock_ms() - p.timed.front().at_ms) >= 0) {
        p.rx.insert(p.rx.end(), p.timed.front().bytes.begin(), p.timed.front().bytes.end());
        p.timed.pop_front();
    }
    if (p.rx.empty())
        return false;
    *out = p.rx.front();
    p.rx.pop_front();
    return true;
}

bool peer_open(void* ctx, uint16_t port, uint32_t baud)
{
    ScriptedPeer& p = self(ctx);
    p.last_port = port;
    p.last_baud = baud;
    if (p.refuse_open)
        return false;
    p.opens++;
    return true;
}

void peer_close(void* ctx) { self(ctx).closes++; }

void peer_line(void* ctx, char line, bool raised)
{
    ScriptedPeer& p = self(ctx);
    p.lines += line;
    p.lines += raised ? "1 " : "0 ";
}

bool peer_closed(void* ctx) { return self(ctx).hung_up && self(ctx).pending() == 0; }

}  // namespace

ScriptedPeer::ScriptedPeer(bool attach_now)
{
    seam.on_write = &peer_write;
    seam.read = &peer_read;
    seam.ctx = this;
    seam.open = &peer_open;
    seam.close = &peer_close;
    seam.set_line = &peer_line;
    seam.closed = &peer_closed;
    if (attach_now)
        attach();
}

ScriptedPeer::~ScriptedPeer() { detach(); }

void ScriptedPeer::attach() { link_attach_peer(&seam); }

void ScriptedPeer::detach()
{
    if (link_state.peer == &seam)
        link_attach_peer(nullptr);
}

void ScriptedPeer::send(const std::vector<uint8_t>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }

void ScriptedPeer::send(std::string_view text) { rx.insert(rx.end(), text.begin(), text.end()); }

void ScriptedPeer::send_at(uint32_t at_ms, const std::vector<uint8_t>& bytes) { timed.push_back({at_ms, bytes}); }

void ScriptedPeer::send_after(uint32_t delay_ms, const std::vector<uint8_t>& bytes)
{
    send_at(clock_ms() + delay_ms, bytes);
}

void ScriptedPeer::send_after(uint32_t delay_ms, std::string_view text)
{
    send_after(delay_ms, std::vector<uint8_t>(text.begin(), text.end()));
}

bool ScriptedPeer::written_ends_with(std::string_view tail) const
{
    return written.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), written.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool ScriptedPeer::wrote(std::string_view needle) const
{
    return written_text().find(needle) != std::string::npos;
}

size_t ScriptedPeer::pending() const
{
    size_t n = rx.size();
    for (const Timed& t : timed)
        n += t.bytes.size();
    return n;
}
