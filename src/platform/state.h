// The process-wide records of the platform floor and their owners:
//   options        platform/options.h      the session's options; filled by the command line
//                                          (session/options) and the prompts
//   session_ends   platform/session_end.h  how a run ends; filled by the session at start-up
//   the clock      platform/clock.cpp      real or virtual time, the pinned wall time, the
//                                          event wait of sleeps (set by the console)
//   the exit hook  platform/process.cpp    tests: unwind in place of ending the process
#pragma once

// Options back to their start values (a phone list still open is closed), no session ending
// installed, wall time unpinned, virtual time back to 0. The clock's mode and the exit hook
// stay as the program chose them.
void reset_platform_state();
