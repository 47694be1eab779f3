// One Intel HEX record as text: ':', byte count, 16-bit address, type, the data bytes and the
// checksum (the two's complement of the sum of all other record bytes), upper-case digits, no
// line end. The boot-loader transfers and the memory read-back write their records with it.
#pragma once
#include <cstddef>
#include <cstdint>

// Room for the longest record (255 data bytes) and its terminating NUL.
constexpr size_t HEX_RECORD_TEXT_SIZE = 1 + 2 * (1 + 2 + 1 + 255 + 1) + 1;

constexpr uint8_t HEX_RECORD_DATA = 0x00;
constexpr uint8_t HEX_RECORD_END = 0x01;
constexpr uint8_t HEX_RECORD_EXTENDED_LINEAR = 0x04;

// Writes the record into `out` (room for 11 + 2 * count characters and a NUL); returns its
// length.
inline size_t format_hex_record(char* out, uint8_t type, uint16_t address, const uint8_t* data, uint8_t count)
{
    constexpr char DIGITS[] = "0123456789ABCDEF";
    char* p = out;
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        *p++ = DIGITS[b >> 4];
        *p++ = DIGITS[b & 15];
        sum = static_cast<uint8_t>(sum + b);
    };
    *p++ = ':';
    put(count);
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (uint8_t i = 0; i < count; ++i)
        put(data[i]);
    put(static_cast<uint8_t>(0 - sum));
    *p = 0;
    return static_cast<size_t>(p - out);
}

// The extended linear address record that sets the upper 16 address bits to `segment`.
inline size_t format_extended_address_record(char* out, uint16_t segment)
{
    const uint8_t value[2] = {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)};
    return format_hex_record(out, HEX_RECORD_EXTENDED_LINEAR, 0, value, 2);
}
