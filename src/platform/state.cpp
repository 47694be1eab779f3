/*
 * Returns options, the session-end record, the pinned wall time and virtual time to their start
 * values.
 */
#include "platform/state.h"

#include "platform/clock.h"
#include "platform/options.h"
#include "platform/session_end.h"

void reset_platform_state()
{
    options_reset();
    session_ends = SessionEnds{};
    wall_time_pin(0);
    if (clock_is_virtual())
        clock_use_virtual(true);
}
