/*
 * Clears the devices' process-wide records: the probe kind here, the rest through each owner's
 * reset.
 */
#include "devices/state.h"

#include "devices/arm_frames.h"
#include "devices/arm_program.h"
#include "devices/clock_probe.h"
#include "devices/serial_logger.h"

void reset_devices_state()
{
    probe_kind = PROBE_NONE;
    reset_serial_logger_state();
    reset_arm_frames_state();
    reset_arm_program_state();
}
