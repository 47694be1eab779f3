// Stand-ins for the link until its backends are built: they talk to an attached test peer only.
#include "link/link.h"
#include "platform/clock.h"

// Marks each definition below as a weak symbol, so a non-weak definition of the same name linked
// into the program takes its place.
#define W __attribute__((weak))

W Link link_state;

W void link_attach_peer(LinkPeer* peer)
{
    link_state.peer = peer;
    // Attaching does not open the link: link_open must run before writes reach the peer or reads
    // come from it.
    link_state.peer_open = false;
}

W bool link_open(uint16_t port, uint32_t baud)
{
    link_state.port = port;
    link_state.baud = baud;
    // Opening succeeds only when a peer is attached; port and baud are recorded either way.
    link_state.peer_open = link_state.peer != nullptr;
    return link_state.peer_open;
}

W void link_close() { link_state.peer_open = false; }
W void link_hangup_close() { link_state.peer_open = false; }
W bool link_is_open() { return link_state.peer_open; }

W void link_write_bytes(const void* data, size_t length)
{
    if (link_state.peer_open)
        link_state.peer->on_write(link_state.peer->ctx, static_cast<const uint8_t*>(data), length);
}

W uint8_t link_write_byte(uint8_t byte)
{
    link_write_bytes(&byte, 1);
    // char_delay_ms is nonzero only while link_write_paced runs, so only paced text pauses after
    // each byte.
    if (link_state.char_delay_ms)
        sleep_ms(link_state.char_delay_ms);
    return byte;
}

W const char* link_write_text(const char* text)
{
    for (; *text; text++)
        link_write_byte(static_cast<uint8_t>(*text));
    return text;
}

W bool link_read_byte(uint8_t* out)
{
    if (link_state.peer_open && link_state.peer->read(link_state.peer->ctx, out))
        return true;
    // An empty read still costs LINK_READ_TIMEOUT_MS, whether or not a peer is open.
    sleep_ms(LINK_READ_TIMEOUT_MS);
    return false;
}

W void link_purge()
{
    uint8_t b;
    // Reads until one comes back empty, so every purge lasts at least one read timeout.
    while (link_read_byte(&b)) {
    }
}

W void link_flush() {}
W void link_set_dtr(bool) {}
W void link_set_rts(bool) {}
