// The HEX record formatter: the general form against known records, and the row form that
// whole-image writers use against the general form.
#include <gtest/gtest.h>

#include <string>

#include "image/hex_record.h"

namespace {

TEST(HexRecordFormat, KnownRecords)
{
    char text[HEX_RECORD_TEXT_SIZE];
    const uint8_t data[16] = {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01,
                              0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01};
    // 43 characters: ':' plus 2 count, 4 address, 2 type, 32 data and 2 checksum digits; the
    // returned length leaves out the terminating NUL that EXPECT_STREQ relies on.
    EXPECT_EQ(format_hex_record(text, HEX_RECORD_DATA, 0x0100, data, 16), 43u);
    EXPECT_STREQ(text, ":10010000214601360121470136007EFE09D2190140");
    // Checksum CB: 02 + 00 + 00 + 04 + 00 + 2F = 0x35, and 0x100 - 0x35 = 0xCB.
    format_extended_address_record(text, 0x002F);
    EXPECT_STREQ(text, ":02000004002FCB");
    format_hex_record(text, HEX_RECORD_END, 0, nullptr, 0);
    EXPECT_STREQ(text, ":00000001FF");
}

TEST(HexRecordFormat, RowFormMatchesTheGeneralForm)
{
    struct Case {
        const char* name;
        uint16_t address;
        uint8_t first, middle, last;
    } cases[] = {
        {"zeros", 0x0000, 0x00, 0x00, 0x00},
        {"blank", 0xFFF0, 0xFF, 0xFF, 0xFF},
        {"digit and letter edges", 0x09A0, 0x09, 0x0A, 0x90},
        {"ends differ from the middle", 0xA5F0, 0xA0, 0x5A, 0xF9},
        {"checksum wraps", 0xFFFF, 0xFE, 0xEF, 0x7F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t row[16];
        // Bytes run middle, middle+1 and so on, then get distinct first and last values, so every
        // digit position and both ends of the row are compared.
        for (int i = 0; i < 16; ++i)
            row[i] = static_cast<uint8_t>(c.middle + i);
        row[0] = c.first;
        row[15] = c.last;
        char general[HEX_RECORD_TEXT_SIZE];
        const size_t n = format_hex_record(general, HEX_RECORD_DATA, c.address, row, 16);
        // Zero-filled with one spare char; the comparison uses the returned end pointer, so the
        // row form need not write a NUL.
        char fast[HEX_DATA_ROW_TEXT_SIZE + 1] = {};
        char* end = put_hex_data_row(fast, row, c.address);
        EXPECT_EQ(std::string(fast, end), std::string(general, n) + "\n");
        EXPECT_EQ(static_cast<size_t>(end - fast), HEX_DATA_ROW_TEXT_SIZE);
    }
}

}  // namespace
