/*
 * Reads and writes whole files in binary mode, so no newline translation changes a byte;
 * read_bytes is read_text copied into bytes.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open gives no characters, so an unreadable file comes back as an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    const std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void write_text(const std::string& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the check makes a failed flush show up in out.good().
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}
