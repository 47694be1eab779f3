// The device-family loaders the dispatcher hands over to, the radio transceiver frames, and
// the binary-mode and infra-red probe helpers of the older serial loggers.
#pragma once
#include <cstddef>
#include <cstdint>

// --- family loaders (the ones not in this build live in not_built.cpp) ---
uint16_t arm_load();
uint16_t arm_follow_on_load();
uint16_t load_peripheral();
bool select_radio_logger();
uint16_t check_for_vigilorex();
uint16_t radio_download();
// 'B' radio logger: switch it into its boot-loader and run the radio download.
uint16_t enter_radio_bootloader();
// The external USB PIC programmer (port code PORT_USB_ICSP).
uint16_t load_usb_programmer();

// --- radio transceiver frames (radio_frames.cpp) ---
// Every receive buffer must hold this many bytes: the longest STX frame (0x02, length,
// length + 2 more) fits, and a SYN frame that would not fit is dropped as garbage.
constexpr size_t RADIO_BUFFER_SIZE = 260;
// A SYN frame in progress ends when no byte comes for this long (ms).
constexpr uint32_t RADIO_INTERBYTE_MS = 100;

void radio_send(uint32_t address, const uint8_t* payload, uint8_t length);
uint16_t radio_receive(uint8_t* buffer, uint16_t timeout_ms);
void radio_send_stx(uint32_t address, const uint8_t* payload, uint8_t length, bool zero_byte);
bool radio_receive_stx(uint8_t* buffer, uint8_t code, uint32_t timeout_ms);
bool find_transceiver();

// --- binary mode and infra-red probes (clock_probe.cpp) ---
constexpr int PROBE_NONE = 0;
constexpr int PROBE_INTELLIGENT = 2;
constexpr int PROBE_TARNEX = 3;
extern int probe_kind;                      // lives for the process
constexpr size_t PROBE_REPLY_SIZE = 22;     // 21 characters and the terminating zero

void binary_send_frame(const uint8_t* data, uint8_t length);
void probe_wake();
void probe_query(const char* command, char* reply);

// --- link preparation before a serial load, clock setting (clock_probe.cpp) ---
void prepare_target_link();
void drain_line();
bool set_logger_clock();
