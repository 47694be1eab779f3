#include "devices/arm_program.h"

#include "link/link.h"
#include "platform/session_end.h"

uint16_t arm_link_port = 0;

bool arm_reopen(uint32_t baud)
{
    return link_open(arm_link_port, baud);
}

bool arm_program() { return false; }
bool arm_load_code() { return false; }
bool arm_load_data() { return false; }
bool arm_run_applet() { return false; }
void arm_unbrick() { end_session_now("Logger Programming Failed"); }

void reset_arm_program_state()
{
    arm_link_port = 0;
}
