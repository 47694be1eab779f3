/*
 * Implements ScriptedPeer's LinkPeer. The seam's callbacks are free functions that get the peer
 * back from the ctx pointer, and the link calls them for writes, reads, opens, closes, line
 * changes and the closed query. A write is recorded and handed to on_byte byte by byte, then to
 * the responder once per call. A read first runs on_poll, then moves every timed chunk that is due
 * into rx and pops one byte.
 */
#include "support/scripted_peer.h"

#include "platform/clock.h"
#include "support/test_support.h"

namespace {

ScriptedPeer& self(void* ctx) { return *static_cast<ScriptedPeer*>(ctx); }

void peer_write(void* ctx, const uint8_t* data, size_t n)
{
    ScriptedPeer& p = self(ctx);
    p.write_sizes.push_back(n);
    for (size_t i = 0; i < n; ++i) {
        p.written += static_cast<char>(data[i]);
        // The time is taken per byte, so write_ms has one entry per byte even when a whole text
        // arrives in one call.
        p.write_ms.push_back(clock_ms());
        if (p.on_byte)
            p.on_byte(p, data[i]);
    }
    // The responder runs after every byte of the call is in `written` and after each on_byte.
    if (p.responder)
        p.responder(p, std::vector<uint8_t>(data, data + n));
}

bool peer_read(void* ctx, uint8_t* out)
{
    ScriptedPeer& p = self(ctx);
    if (p.on_poll)
        p.on_poll(p);
    // The difference is taken as signed so a due time still counts after clock_ms wraps: at_ms
    // 0xFFFFFFF0 with clock 0x10 gives 0x20 ≥ 0. Chunks move in queue order and stop at the first
    // one not yet due.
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
    // Port and baud are recorded even for a refused open; only an accepted open counts and runs
    // on_open.
    if (p.refuse_open)
        return false;
    p.opens++;
    if (p.on_open)
        p.on_open(p);
    return true;
}

void peer_close(void* ctx) { self(ctx).closes++; }

void peer_line(void* ctx, char line, bool raised)
{
    ScriptedPeer& p = self(ctx);
    p.lines += line;
    p.lines += raised ? "1 " : "0 ";
}

// The peer reports closed only after hang_up and once nothing is pending, timed bytes included, so
// every byte sent before the hang-up can still be read.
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

ScriptedPeer::~ScriptedPeer()
{
    // The link is closed only when it runs on this peer's seam, so destroying one peer leaves a
    // link open on another peer alone.
    if (link_state.peer == &seam && link_is_open())
        link_close();
    detach();
}

void ScriptedPeer::attach() { link_attach_peer(&seam); }

void ScriptedPeer::open(uint16_t port, uint32_t baud)
{
    attach();
    link_open(port, baud);
}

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
    // The due time is absolute; the unsigned sum may wrap, which the signed comparison in
    // peer_read allows for.
    send_at(clock_ms() + delay_ms, bytes);
}

void ScriptedPeer::send_after(uint32_t delay_ms, std::string_view text)
{
    send_after(delay_ms, std::vector<uint8_t>(text.begin(), text.end()));
}

void ScriptedPeer::clear_pending()
{
    rx.clear();
    timed.clear();
}

bool ScriptedPeer::wrote(std::string_view needle) const { return written.find(needle) != std::string::npos; }

size_t ScriptedPeer::count(std::string_view needle) const { return count_in(written, needle); }

size_t ScriptedPeer::pending() const
{
    size_t n = rx.size();
    for (const Timed& t : timed)
        n += t.bytes.size();
    return n;
}
