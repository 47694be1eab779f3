#include "devices/state.h"

#include "devices/devices.h"
#include "devices/serial_logger.h"

void reset_devices_state()
{
    probe_kind = PROBE_NONE;
    reset_serial_logger_state();
}
