// The older serial loggers with the hex-record boot-loader, over a direct cable or a modem
// call: call set-up, boot signature, signature check, erase, transfer, final report.
#pragma once
#include <cstdint>
#include <string>

#include "image/image.h"

// One load attempt; boot_pass sends only the boot region. 1 on success.
uint16_t serial_logger_load(bool boot_pass);
// The text of a signature for a status row; one static buffer, reused by every call.
const char* describe_signature(const FirmwareSignature& signature);
// Compares the logger's signature with the image's, showing the outcome on the screen. On a
// refusal *reason (when given) receives the message that says why.
bool check_signature(std::string* reason = nullptr);
void reset_serial_logger_state();
