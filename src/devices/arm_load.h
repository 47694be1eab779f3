// The load session of the ARM loggers (Omnark, Kp8 Hub and related boards), which show up as
// USB serial ports: finding the logger by its port's description, identifying it, programming
// it and waiting for it to come back as a serial port.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The present ports, numbers and descriptions in a stable order, built afresh by every call.
bool enumerate_ports(std::vector<uint16_t>* numbers, std::vector<std::string>* descriptions);
// The first present port whose description contains a or b (case-sensitive); 0 when none.
uint16_t find_port_by_name(const char* a, const char* b);
// The session's port when it is present and its description contains a; 0 otherwise.
uint16_t port_has_name(const char* a);
// Waits up to `seconds` for the logger (or, with monitor_search, the chip's ROM monitor) to
// show up; the logger is looked for only after `skip` seconds. The port found, 0 for none.
uint16_t wait_for_logger(bool monitor_search, uint16_t skip, uint16_t seconds);

// One load of the image in memory. The port the reprogrammed logger came back on; 0 for failure.
uint16_t arm_load();
// The ARM part of an update container after a hex-record load of its first part, on the open
// link. Nonzero for success.
uint16_t arm_follow_on_load();
