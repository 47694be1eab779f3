// The two frame formats of the radio transceiver link: SYN frames (0x16 ... 0x04, escaped, no
// checksum) to and from the loggers and the binary mode, and STX frames (0x02 ... 0x03 0x03,
// XOR checksum, not escaped) to the transceiver itself and the peripheral boot-loaders.
#pragma once
#include <cstddef>
#include <cstdint>

// Every receive buffer must hold this many bytes: the longest STX frame (0x02, length,
// length + 2 more) fits, and a SYN frame that would not fit is dropped as garbage.
constexpr size_t RADIO_BUFFER_SIZE = 260;
// A SYN frame in progress ends when no byte comes for this long (ms).
constexpr uint32_t RADIO_INTERBYTE_MS = 100;

// Transceiver types as the transceiver reports them.
constexpr uint16_t TRANSCEIVER_ANY = 0;          // find_transceiver: any type will do
constexpr uint16_t TRANSCEIVER_USB = 0x225;      // short probe replies come from this type
constexpr uint16_t TRANSCEIVER_VIGILOREX = 0x9A;

void radio_send(uint32_t address, const uint8_t* payload, uint8_t length);
uint16_t radio_receive(uint8_t* buffer, uint16_t timeout_ms);
void radio_send_stx(uint32_t address, const uint8_t* payload, uint8_t length, bool zero_byte);
bool radio_receive_stx(uint8_t* buffer, uint8_t code, uint32_t timeout_ms);
// True when a transceiver answers the probe and is of the `wanted` type (or any answers,
// for TRANSCEIVER_ANY).
bool find_transceiver(uint16_t wanted);
