// A scripted device for unit tests of anything that talks through the link.
//
// Attach it, and link_open (any port) opens it instead of a device; every write lands in
// `written`, every link_read_byte takes the next byte the peer has sent, and a read that finds
// nothing costs LINK_READ_TIMEOUT_MS of clock time (use the virtual clock: reset_process_state()
// switches it on), so protocol time-outs run instantly and exactly.
//
//     ScriptedPeer dev;                         // attaches itself; detaches when destroyed
//     dev.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
//         if (p.written_ends_with("BOOTU"))     // answer a command when it is complete
//             p.send("W");
//     };
//     dev.send_after(500, {0x06});              // readable 500 ms (virtual) from now
//     ASSERT_TRUE(link_open(3, 19200));
//     ... run the protocol ...
//     EXPECT_EQ(dev.written_text(), "...BOOTU");
//
// Replies: `send` makes bytes readable at once; `send_at`/`send_after` make them readable only
// once clock_ms() has reached a time (queued behind whatever is readable before them).
// Reactions: `on_byte` is called for each byte written, once `written` holds it (a command word
// completes on its last character, a record on its "\r"); the responder is called after every
// write with the bytes of that write (`chunk`); with a char_delay_ms set, text arrives one byte
// per call, so look at `written` (everything so far) to recognise a command. `on_poll` is called
// before each read, as a device model's tick. `write_ms` holds the clock time of every written
// byte, for the pauses a modem needs between command bytes. `refuse_open` makes link_open fail
// as for an absent port; `hang_up` makes link_peer_closed() true once every sent byte has been
// read. `open` attaches the peer and opens the link on it; the link is closed when the peer goes.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"

struct ScriptedPeer {
    using Responder = std::function<void(ScriptedPeer&, const std::vector<uint8_t>& chunk)>;
    using Reaction = std::function<void(ScriptedPeer&, uint8_t byte)>;

    std::deque<uint8_t> rx;             // readable now, oldest first
    struct Timed {
        uint32_t at_ms;
        std::vector<uint8_t> bytes;
    };
    std::deque<Timed> timed;            // become readable at at_ms, in order
    std::string written;                // every byte the system wrote, in order
    std::vector<size_t> write_sizes;    // size of each write call (one write = one entry)
    std::vector<uint32_t> write_ms;     // clock_ms() at each written byte
    Reaction on_byte;
    Responder responder;
    std::function<void(ScriptedPeer&)> on_poll;
    std::function<void(ScriptedPeer&)> on_open;   // after each open the peer accepts
    std::string lines;                  // modem-line changes, e.g. "R1 D1 R0 D0 "
    bool refuse_open = false;
    bool hung_up = false;
    int opens = 0;
    int closes = 0;
    uint16_t last_port = 0;
    uint32_t last_baud = 0;

    explicit ScriptedPeer(bool attach = true);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    void attach();
    void detach();
    void open(uint16_t port = 1, uint32_t baud = 19200);   // attaches, then link_open

    void send(const std::vector<uint8_t>& bytes);
    void send(std::string_view text);
    void send_at(uint32_t at_ms, const std::vector<uint8_t>& bytes);
    void send_after(uint32_t delay_ms, const std::vector<uint8_t>& bytes);   // from clock_ms() now
    void send_after(uint32_t delay_ms, std::string_view text);
    void hang_up() { hung_up = true; }
    void clear_pending();                           // forgets every byte not yet read

    const std::string& written_text() const { return written; }
    bool written_ends_with(std::string_view tail) const { return written.ends_with(tail); }
    bool wrote(std::string_view needle) const;     // anywhere in `written`
    size_t count(std::string_view needle) const;   // times in `written`, overlaps included
    void clear_written() { written.clear(); write_sizes.clear(); }
    size_t pending() const;                         // bytes not yet read, timed ones included

    LinkPeer seam{};
};
