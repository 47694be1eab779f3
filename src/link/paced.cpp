/*
 * Sets the link's pause after each character for one write, then clears it to zero.
 */
#include "link/paced.h"

#include "console/screen.h"
#include "link/link.h"

void link_write_paced(const char* text, uint16_t delay_ms, bool trace)
{
    link_state.char_delay_ms = delay_ms;
    link_write_text(text);
    if (trace)
        console_trace(text);
    link_state.char_delay_ms = 0;
}
