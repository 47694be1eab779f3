// One Intel HEX record as text: ':', byte count, 16-bit address, type, the data bytes and the
// checksum (the two's complement of the sum of all other record bytes), upper-case digits, no
// line end. The boot-loader transfers, the memory read-back and the HEX export write their
// records with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Room for the longest record (255 data bytes) and its terminating NUL.
constexpr size_t HEX_RECORD_TEXT_SIZE = 1 + 2 * (1 + 2 + 1 + 255 + 1) + 1;
// A data record of 16 bytes with its line end, as put_hex_data_row writes it.
constexpr size_t HEX_DATA_ROW_TEXT_SIZE = 1 + 2 * (1 + 2 + 1 + 16 + 1) + 1;

constexpr uint8_t HEX_RECORD_DATA = 0x00;
constexpr uint8_t HEX_RECORD_END = 0x01;
constexpr uint8_t HEX_RECORD_EXTENDED_LINEAR = 0x04;

// The two digits of every byte value, so that a byte is one two-character copy.
struct HexDigitPairs {
    char pair[256][2];
    constexpr HexDigitPairs() : pair{}
    {
        constexpr char DIGITS[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pair[i][0] = DIGITS[i >> 4];
            pair[i][1] = DIGITS[i & 15];
        }
    }
};
inline constexpr HexDigitPairs HEX_DIGIT_PAIRS{};

// The two digits of `b` at `out`; returns the position after them.
inline char* put_hex_byte(char* out, uint8_t b)
{
    std::memcpy(out, HEX_DIGIT_PAIRS.pair[b], 2);
    return out + 2;
}

// Writes the record into `out` (room for 11 + 2 * count characters and a NUL); returns its
// length.
inline size_t format_hex_record(char* out, uint8_t type, uint16_t address, const uint8_t* data, uint8_t count)
{
    char* p = out;
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        p = put_hex_byte(p, b);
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

// The data record of the 16 bytes at `row`, line end included and no NUL: the same text as
// format_hex_record gives, in HEX_DATA_ROW_TEXT_SIZE characters at `out`, for writers of whole
// images. Returns the position after it.
inline char* put_hex_data_row(char* out, const uint8_t* row, uint16_t address)
{
#ifdef __SSE2__
    const uint8_t ah = static_cast<uint8_t>(address >> 8), al = static_cast<uint8_t>(address);
    std::memcpy(out, ":10", 3);
    char* p = put_hex_byte(out + 3, ah);
    p = put_hex_byte(p, al);
    *p++ = '0';
    *p++ = '0';
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low4);
    const __m128i low = _mm_and_si128(bytes, low4);
    // Nibble values to '0'-'9', 'A'-'F'.
    auto digits = [](__m128i n) {
        const __m128i letter = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8('A' - '0' - 10)));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), digits(_mm_unpackhi_epi8(high, low)));
    p += 32;
    const __m128i sad = _mm_sad_epu8(bytes, _mm_setzero_si128());
    const uint32_t sum = 0x10 + ah + al + uint32_t(_mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4));
    p = put_hex_byte(p, static_cast<uint8_t>(0 - sum));
#else
    char* p = out + format_hex_record(out, HEX_RECORD_DATA, address, row, 16);
#endif
    *p++ = '\n';
    return p;
}
