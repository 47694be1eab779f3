#include "devices/state.h"

#include "devices/clock_probe.h"
#include "devices/serial_logger.h"

void reset_devices_state()
{
    probe_kind = PROBE_NONE;
    reset_serial_logger_state();
}
