// The process-wide records of the devices floor and their owners:
//   probe_kind          devices/clock_probe.h    the probe found on the line; clock_probe
//   boot_loader_current devices/serial_logger.cpp the last signature check found the logger's
//                                                boot-loader already current
//   the signature text  devices/serial_logger.cpp describe_signature's buffer, rewritten by
//                                                every call
//   logger_info         devices/arm_frames.h     the ARM logger's identity; arm_get_info
//   frame_buffer        devices/arm_frames.h     the ARM memory commands' frames and replies
//   arm_link_port       devices/arm_program.h    the port the ARM logger's link was opened on;
//                                                arm_load
#pragma once

// No probe known, no signature check made, no ARM logger identity read.
void reset_devices_state();
