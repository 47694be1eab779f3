// Before a serial load: the link speed from the image's signature, the infra-red probe
// detection, the interface line pulses at 115200 bit/s; the logger clock written through
// binary mode; and the line drain before the link closes.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int PROBE_NONE = 0;
constexpr int PROBE_INTELLIGENT = 2;
constexpr int PROBE_TARNEX = 3;
extern int probe_kind;                      // lives for the process
constexpr size_t PROBE_REPLY_SIZE = 22;     // 21 characters and the terminating zero

// Opens the link at the speed the image asks for (or finds the probe); ends the run when
// the port or the probe is missing.
void prepare_target_link();
// Sends carriage returns until the line falls silent, so the logger leaves what it was doing.
void drain_line();
// Writes the wall-clock time into loggers of the families that keep it in their EEPROM.
bool set_logger_clock();

void binary_send_frame(const uint8_t* data, uint8_t length);
void probe_wake();
void probe_query(const char* command, char* reply);
