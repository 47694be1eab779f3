/*
 * Resets the screen, key input, F11 action and the debug-at-start flag together.
 */
#include "console/state.h"

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"

void reset_console_state()
{
    console_reset();
    keys_reset();
    help_key_action = nullptr;
    debug_at_start = false;
}
