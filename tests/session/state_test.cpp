// The one reset: every floor's records back to the state a session starts from.
#include <gtest/gtest.h>

#include <cstdio>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "devices/clock_probe.h"
#include "image/image.h"
#include "link/link.h"
#include "link/modem.h"
#include "platform/clock.h"
#include "platform/session_end.h"
#include "session/options.h"
#include "support/test_support.h"

namespace {
// Checks that reset_process_state() puts every piece of shared process state back to its starting
// value. The test dirties the options, session ends, clocks, console row, key queue, help action,
// link, modem call, image records and probe kind. It then resets and checks each of them. no_help
// is a help action other than show_usage, so putting help_key_action back can be seen.
void no_help() {}
}  // namespace

TEST(ProcessState, ResetPutsEveryFloorBack)
{
    reset_process_state();
    // Every floor dirtied, through the records the floors themselves use.
    options.port = 5;
    options.phone_list = std::tmpfile();
    // Assigning an empty SessionEnds leaves its hooks null, so the checks below prove that the
    // reset installs them again.
    session_ends = SessionEnds{};
    wall_time_pin(1577836800);
    clock_advance(500);
    console_status(2, "Getting Boot Signature");
    push_key('a');
    help_key_action = no_help;
    debug_at_start = true;
    link_state.char_delay_ms = 9;
    call_text = "R12";
    call_connected = true;
    image_info.radio_target = 1;
    update_header.fw_family = 102;
    probe_kind = PROBE_TARNEX;

    reset_process_state();

    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.phone_list, nullptr);
    EXPECT_NE(session_ends.end_session, nullptr);
    EXPECT_NE(session_ends.end_session_now, nullptr);
    EXPECT_NE(session_ends.end_session_success, nullptr);
    // Compared with inequality, because after the reset the wall time is no longer pinned and
    // comes from the real clock.
    EXPECT_NE(wall_time(), 1577836800);
    EXPECT_EQ(clock_ms(), 0u);
    EXPECT_EQ(console_row_trimmed(2), "");
    EXPECT_TRUE(input.queue.empty);
    EXPECT_EQ(help_key_action, show_usage);
    EXPECT_FALSE(debug_at_start);
    EXPECT_EQ(link_state.char_delay_ms, 0);
    EXPECT_EQ(call_text, "");
    EXPECT_FALSE(call_connected);
    EXPECT_EQ(image_info.radio_target, 0);
    EXPECT_EQ(update_header.fw_family, 0);
    EXPECT_EQ(probe_kind, PROBE_NONE);
}
