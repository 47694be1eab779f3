// Programming an ARM logger whose boot-loader is open on the link and whose identity is in
// logger_info: the begin command, the preparation each target kind needs, the code (and data)
// transfer with its read-back, and the end command; and the recovery of an Omnark through
// routines placed in its RAM (-K).
#pragma once
#include <cstdint>

// The port the ARM logger's link was opened on (by arm_load): every reopening at another speed
// uses it, also when the logger was found by its description.
extern uint16_t arm_link_port;
// Reopens the link on arm_link_port at `baud`.
bool arm_reopen(uint32_t baud);

bool arm_program();
bool arm_load_code();
bool arm_load_data();
bool arm_run_applet();
// Ends the process with its final message, whatever happens.
[[noreturn]] void arm_unbrick();

void reset_arm_program_state();
