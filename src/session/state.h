// The one reset of the whole process, and the hooks the session gives the floors below.
// The session floor keeps no record of its own between calls (the read-back buffer in
// session/readback.cpp is scratch room); each floor lists its records in its state.h.
#pragma once

// Fills what the floors below call upwards: the run's ending (platform/session_end.h) and the
// help key's action (console/renderer.h). session_main does this first.
void install_session_hooks();
// Puts every process-wide record back to its start state, floor by floor from the bottom, and
// installs the session's hooks again: the state a session starts from.
void reset_process_state();
