// Temporary weak stand-ins for the image and link services the loaders use, until their own
// modules land on main. Each one does the least that lets
// the loaders run in unit tests; the real definitions replace them.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "load/pending.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "session/options.h"
#include "session/session.h"

// A weak definition yields at link time to any strong definition of the same name, so linking the
// real module replaces each of these.
#define WEAK __attribute__((weak))

// ---- image ----
WEAK UpdateHeader update_header;
WEAK void load_image(uint16_t, bool) {}
WEAK uint16_t export_bin() { return 1; }
WEAK uint16_t export_hex() { return 1; }
// Joins three bytes low first into a 24-bit address: bytes 0x00, 0x10, 0x02 give 0x021000.
WEAK uint32_t signature_code_start(const FirmwareSignature& s)
{
    return s.code_start[0] | s.code_start[1] << 8 | s.code_start[2] << 16;
}
WEAK uint32_t signature_code_end(const FirmwareSignature& s)
{
    return s.code_end[0] | s.code_end[1] << 8 | s.code_end[2] << 16;
}
// Zero unless bit 0 of flags is set; then 1 plus bits 2 and 3 of options, so options 0x0C gives 4.
WEAK uint16_t signature_level(const FirmwareSignature& s)
{
    return (s.flags & 1) ? 1 + ((s.options >> 2) & 3) : 0;
}

// ---- link ----
WEAK Link link_state;
// A newly attached peer starts closed; reads and writes reach it only after link_open.
WEAK void link_attach_peer(LinkPeer* peer)
{
    link_state.peer = peer;
    link_state.peer_open = false;
}
WEAK bool link_open(uint16_t port, uint32_t baud)
{
    if (!link_state.peer)
        return false;
    link_state.peer_open = true;
    link_state.port = port;
    link_state.baud = baud;
    return true;
}
WEAK void link_close() { link_state.peer_open = false; }
WEAK void link_hangup_close() { link_state.peer_open = false; }
WEAK bool link_is_open() { return link_state.peer_open; }
// While closed the byte is dropped, yet the character delay still applies.
WEAK uint8_t link_write_byte(uint8_t byte)
{
    if (link_state.peer_open)
        link_state.peer->on_write(link_state.peer->ctx, &byte, 1);
    if (link_state.char_delay_ms)
        sleep_ms(link_state.char_delay_ms);
    return byte;
}
WEAK const char* link_write_text(const char* text)
{
    for (const char* p = text; *p; ++p)
        link_write_byte(static_cast<uint8_t>(*p));
    return text;
}
WEAK void link_write_bytes(const void* data, size_t length)
{
    if (link_state.peer_open)
        link_state.peer->on_write(link_state.peer->ctx, static_cast<const uint8_t*>(data), length);
}
// When nothing is read, the sleep lets time pass, so a polling loop does not spin without time
// moving, also under the virtual clock.
WEAK bool link_read_byte(uint8_t* out)
{
    if (link_state.peer_open && link_state.peer->read(link_state.peer->ctx, out))
        return true;
    sleep_ms(LINK_READ_TIMEOUT_MS);
    return false;
}
// Discards whatever the peer still has ready; nothing happens while closed.
WEAK void link_purge()
{
    uint8_t b;
    if (link_state.peer_open)
        while (link_state.peer->read(link_state.peer->ctx, &b)) {
        }
}
WEAK void link_flush() {}
WEAK void link_set_dtr(bool) {}
WEAK void link_set_rts(bool) {}
