// The process-wide records of the devices floor and their owners:
//   probe_kind          devices/clock_probe.h    the probe found on the line; clock_probe
//   boot_loader_current devices/serial_logger.cpp the last signature check found the logger's
//                                                boot-loader already current
//   the signature text  devices/serial_logger.cpp describe_signature's buffer, rewritten by
//                                                every call
#pragma once

// No probe known, no signature check made.
void reset_devices_state();
