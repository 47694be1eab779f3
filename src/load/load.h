// The load dispatcher, the hex-record boot-loader protocol, the logger memory read and the
// link preparation before a serial load.
#pragma once
#include <cstddef>
#include <cstdint>

#include "image/image.h"

uint16_t dispatch_load(bool boot_pass);
const char* describe_signature(const FirmwareSignature& signature);
bool check_signature();

bool erase_logger();
bool send_image(bool boot_pass);
bool send_hex_file();
bool wait_for_byte(uint8_t expected, uint32_t timeout_ticks);
void send_command(const char* command);

bool read_memory(uint8_t* buffer, uint16_t first_page, uint16_t page_count);
bool read_logger_signature();

void prepare_target_link();
void drain_line();
bool set_logger_clock();
