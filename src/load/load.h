// The hex-record boot-loader protocol and the logger memory read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "image/image.h"

// --- hex-record boot-loader protocol (hexrec.cpp) ---
// Waits up to `seconds` for `expected`; other bytes are dropped. Returns 1 when it came.
// With expected 0 returns the first byte received (a received 0 looks like a time-out).
// Returns 0 at the deadline.
uint16_t wait_for_byte(uint8_t expected, uint16_t seconds);
void send_command(const char* command);          // 100 ms per character
bool send_record(const char* line);
bool send_data_record(uint32_t offset);
bool check_record_count(int expected);
bool erase_logger();
bool send_image(bool boot_pass);
bool send_hex_file();

// --- logger memory read (memread.cpp) ---
constexpr uint32_t MEMORY_PAGE_SIZE = 256;
// Reads page_count pages of 256 bytes from first_page into buffer (page_count * 256 bytes).
bool read_memory(uint8_t* buffer, uint16_t first_page, uint16_t page_count);
bool read_logger_signature();

// The icon of the progress bar for the link in use (the radio link, a fast or dialled line).
int link_icon();
