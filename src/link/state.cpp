/*
 * Forgets the modem call, ends pacing and restores the default write stall.
 */
#include "link/state.h"

#include "link/link.h"
#include "link/modem.h"

void reset_link_state()
{
    modem_reset();
    link_state.char_delay_ms = 0;
    link_state.write_stall_ms = LINK_WRITE_STALL_MS;
}
