// Conversions through the real binary (-CF to BIN, -CI to HEX), plain renderer, -QX: the files
// written hold the image that was read, and unusable inputs end the run with their message in
// vtrelw.err and exit code 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "tools/updwriter.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<uint8_t> read_file_bytes(const std::string& path)
{
    std::string s = read_text(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The image an Intel HEX text describes (types 00, 04 and 01), 0xFF where no record wrote.
std::vector<uint8_t> image_of_hex(const std::string& text, size_t size)
{
    std::vector<uint8_t> im(size, 0xFF);
    uint32_t upper = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? text.size() : eol + 1;
        if (line.empty() || line[0] != ':')
            continue;
        std::vector<uint8_t> raw;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            raw.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        uint8_t n = raw[0], type = raw[3];
        uint32_t address = uint32_t(raw[1]) << 8 | raw[2];
        if (type == 1)
            break;
        if (type == 4)
            upper = (uint32_t(raw[4]) << 8 | raw[5]) << 16;
        if (type == 0)
            for (uint32_t i = 0; i < n && upper + address + i < size; ++i)
                im[upper + address + i] = raw[4 + i];
    }
    return im;
}

// A logger image of `size` bytes: data with 0xFF gaps, a signature pointer at offset 4 and a
// signature record (not a boot-loader loader) at 0x200.
std::vector<uint8_t> logger_image(size_t size)
{
    std::vector<uint8_t> im(size, 0xFF);
    uint32_t state = 7;
    for (size_t a = 0; a < size; ++a) {
        if ((a & 0xFFF) >= 0xE00)
            continue;
        state = state * 1103515245u + 12345u;
        im[a] = uint8_t(state >> 16);
    }
    im[4] = 0x00; im[5] = 0x02; im[6] = 0x00; im[7] = 0x00;
    const char* name = "CONVTESTRX2     ";
    for (int i = 0; i < 16; ++i)
        im[0x200 + i] = uint8_t(name[i]);
    const uint8_t rest[8] = {0, 0x04, 0, 0x01, 0xFF, 0xFF, 0x01, 0x02};
    for (int i = 0; i < 8; ++i)
        im[0x210 + i] = rest[i];
    return im;
}

std::vector<uint8_t> padded(std::vector<uint8_t> im, size_t size)
{
    im.resize(size, 0xFF);
    return im;
}

std::string quiet_err(const TempDir& dir) { return read_text(dir.file("vtrelw.err")); }

TEST(ConvertE2E, HexAndContainerToBinAndHex)
{
    // 0x24000 bytes: data beyond the 128 KiB of a flat BIN and beyond the first 64 KiB.
    const std::vector<uint8_t> im = logger_image(0x24000);
    const updwriter::Section section = updwriter::section_from_bytes(im.data(), 0, uint32_t(im.size() - 1));
    struct Case {
        const char* input;
        bool container;
        const char* option;
        const char* output;
    } cases[] = {
        {"fw.hex", false, "-CF", "fw.bin"},
        {"fw.hex", false, "-CI", "fw.hex"},   // rewritten in place
        {"fw.upd", true, "-CF", "fw.bin"},
        {"fw.upd", true, "-CI", "fw.hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.option);
        TempDir dir;
        if (c.container)
            ASSERT_TRUE(updwriter::write_container(dir.file(c.input), {updwriter::simple_header(549, 3, section)}));
        else
            write_text(dir.file(c.input), hex_from_image(im));
        RunResult r = run_vtrelw({c.option, std::string("-N") + c.input, "-QX"}, {dir.path});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << read_text(dir.file("vtrelw.err"));
        if (std::string(c.option) == "-CF") {
            const std::vector<uint8_t> bin = read_file_bytes(dir.file(c.output));
            ASSERT_EQ(bin.size(), 0x20000u);
            EXPECT_TRUE(bin == std::vector<uint8_t>(im.begin(), im.begin() + 0x20000));
        } else {
            const std::string hex = read_text(dir.file(c.output));
            EXPECT_TRUE(hex.size() >= 12 && hex.compare(hex.size() - 12, 12, ":00000001FF\n") == 0);
            EXPECT_TRUE(image_of_hex(hex, 0x30000) == padded(im, 0x30000));
        }
    }
}

TEST(ConvertE2E, PackagedBinForArmFamily)
{
    // Family 567 variant 1: a 49155-byte package of 0xFFE0..0xFFFF and 0x4000..0xFFDF, whose
    // one's-complement word sum over 0x4000..0xFFFF (stored checksum included) is 0xFFFF.
    std::vector<uint8_t> im(0x10000, 0xFF);
    for (uint32_t a = 0x4000; a < 0xF000; ++a)
        im[a] = uint8_t(a * 7 + (a >> 8));
    for (uint32_t a = 0xFFE0; a < 0x10000; ++a)
        im[a] = uint8_t(a);
    TempDir dir;
    ASSERT_TRUE(updwriter::write_container(
        dir.file("arm.upd"), {updwriter::simple_header(567, 1, updwriter::section_from_bytes(im.data(), 0, 0xFFFF))}));
    RunResult r = run_vtrelw({"-CF", "-Narm.upd", "-QX"}, {dir.path});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<uint8_t> bin = read_file_bytes(dir.file("arm.bin"));
    ASSERT_EQ(bin.size(), 49155u);
    EXPECT_EQ(bin[0], 0x02);
    EXPECT_EQ(bin[1], 0x00);
    EXPECT_EQ(bin[2], 0xC0);
    EXPECT_TRUE(std::equal(im.begin() + 0xFFE0, im.end(), bin.begin() + 3));
    EXPECT_TRUE(std::equal(im.begin() + 0x4000, im.begin() + 0xFFDE, bin.begin() + 35));
    // Body ends with the checksum at 0xFFDE; the words 0x4000..0xFFFE add up to 0xFFFF.
    std::vector<uint8_t> sent(im.begin(), im.end());
    sent[0xFFDE] = bin[35 + 0xBFDE];
    sent[0xFFDF] = bin[35 + 0xBFDF];
    uint32_t total = 0;
    for (uint32_t a = 0x4000; a <= 0xFFFE; a += 2)
        total += uint32_t(sent[a] | sent[a + 1] << 8);
    while (total >> 16)
        total = (total & 0xFFFF) + (total >> 16);
    EXPECT_EQ(total, 0xFFFFu);
}

TEST(ConvertE2E, UnusableInputsEndTheRunWithTheirMessage)
{
    const std::vector<uint8_t> im = logger_image(0x1000);
    const updwriter::Section good = updwriter::section_from_bytes(im.data(), 0, 0xFFF);
    auto container = [&](auto fault) {
        updwriter::Header h = updwriter::simple_header(549, 3, good);
        fault(h);
        return updwriter::build_container({h});
    };
    std::vector<uint8_t> unsigned_image = im;
    unsigned_image[4] = unsigned_image[5] = unsigned_image[6] = unsigned_image[7] = 0xFF;   // erased pointer
    std::string damaged = hex_from_image(im);
    // The third line (a data record) loses one data digit: its checksum no longer fits.
    size_t third = damaged.find('\n', damaged.find('\n') + 1) + 1;
    damaged.erase(third + 12, 1);

    struct Case {
        const char* name;
        const char* option;
        const char* file;
        std::vector<uint8_t> bytes;     // empty: the file is not created
        std::string message;            // in vtrelw.err; empty: none
        std::string on_stderr;          // in standard error; empty: not checked
    } cases[] = {
        {"bad header checksum", "-CF", "bad.upd", container([](auto& h) { h.bad_checksum = true; }),
         "Bad Header Checksum", ""},
        {"section length", "-CI", "len.upd", container([](auto& h) { h.main_length_delta = 7; }),
         "Bad upd Image Length", ""},
        {"no signature", "-CI", "nosig.hex", [&] { std::string t = hex_from_image(unsigned_image); return std::vector<uint8_t>(t.begin(), t.end()); }(),
         "Bad F/W Signature", ""},
        {"missing file", "-CF", "gone.hex", {}, "Cannot Open gone.hex", ""},
        {"damaged record", "-CI", "dmg.hex", std::vector<uint8_t>(damaged.begin(), damaged.end()),
         "Bad Hex Record in dmg.hex line 3", ""},
        {"newer format", "-CF", "new.upd", container([](auto& h) { h.format_version = 3; }), "",
         "The selected file (new.upd) is in a newer format not supported by this version of Vantrel."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.bytes.empty())
            ASSERT_TRUE(updwriter::write_file(dir.file(c.file), c.bytes));
        RunResult r = run_vtrelw({c.option, std::string("-N") + c.file, "-QX"}, {dir.path});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        if (!c.message.empty())
            EXPECT_EQ(quiet_err(dir), c.message);
        if (!c.on_stderr.empty())
            EXPECT_TRUE(contains(r.err, c.on_stderr)) << r.err;
        // Nothing is written for an input that was refused.
        EXPECT_FALSE(exists(dir.file(std::string(c.file).substr(0, std::string(c.file).rfind('.')) + ".bin")));
        if (std::string(c.option) == "-CI" && std::string(c.file).find(".upd") != std::string::npos)
            EXPECT_FALSE(exists(dir.file(std::string(c.file).substr(0, std::string(c.file).rfind('.')) + ".hex")));
    }
}

}  // namespace
