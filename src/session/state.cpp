/*
 * Wires the session's end and help-key hooks into the floors below and drives the whole-process
 * reset.
 */
#include "session/state.h"

#include "console/renderer.h"
#include "console/state.h"
#include "devices/state.h"
#include "image/state.h"
#include "link/state.h"
#include "platform/state.h"
#include "session/options.h"
#include "session/session.h"

void install_session_hooks()
{
    install_session_ends();
    // The help key shows the usage text.
    help_key_action = show_usage;
}

void reset_process_state()
{
    reset_platform_state();
    reset_console_state();
    reset_link_state();
    reset_image_state();
    reset_devices_state();
    install_session_hooks();
}
