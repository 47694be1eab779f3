// Helpers for the image tests: HEX lines with correct checksums and a fresh world.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "session/options.h"
#include "support/test_support.h"

// One Intel HEX record line (with its line end) for the given type, address and data.
inline std::string hex_line(uint8_t type, uint16_t address, const std::vector<uint8_t>& data,
                            const char* eol = "\n")
{
    static const char* digits = "0123456789ABCDEF";
    std::vector<uint8_t> fields{uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
    fields.insert(fields.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : fields)
        sum = uint8_t(sum + b);
    fields.push_back(uint8_t(0 - sum));
    std::string s = ":";
    for (uint8_t b : fields) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + eol;
}

inline std::string ext_linear(uint16_t upper) { return hex_line(4, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }
inline std::string ext_segment(uint16_t seg) { return hex_line(2, 0, {uint8_t(seg >> 8), uint8_t(seg)}); }
inline std::string end_line() { return ":00000001FF\n"; }
inline std::vector<uint8_t> fill(size_t n, uint8_t first, uint8_t step = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(first + i * step);
    return v;
}

// A clean process state and an empty current directory for every test.
class ImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_process_state();
        dir = enter_temp_cwd();
    }
    void TearDown() override { leave_temp_cwd(); }

    // Clears the primary image the way the container reader does before a HEX read.
    static FirmwareImage& cleared()
    {
        std::memset(primary_image.bytes, 0xFF, IMAGE_SIZE);
        return primary_image;
    }

    // Reads `text` as a HEX file into the cleared primary image.
    static FirmwareImage& read_hex_text(const std::string& text)
    {
        write_text("in.hex", text);
        FirmwareImage& im = cleared();
        read_hex_file("in.hex", &im);
        return im;
    }

    std::string dir;
};
