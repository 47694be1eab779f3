// Conversions through the real binary (-CF to BIN, -CI to HEX), plain renderer, -QX: the files
// written hold the image that was read, and unusable inputs and outputs end the run with their
// message in vtrelw.err and exit code 1.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "tools/updwriter.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
            const std::vector<uint8_t> bin = read_bytes(dir.file(c.output));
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
    const std::vector<uint8_t> bin = read_bytes(dir.file("arm.bin"));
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
    const std::string text = hex_from_image(im);
    const size_t third = text.find('\n', text.find('\n') + 1) + 1;   // a data record
    auto hex_bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    // The third line loses one data digit: its checksum no longer fits.
    std::string damaged = text;
    damaged.erase(third + 12, 1);
    // The third and fourth lines run together, as one line.
    std::string joined = text;
    joined.erase(text.find('\n', third), 1);
    std::string indented = text;
    indented.insert(third, " ");
    // The type digit of the third line is damaged into 1 (end of file).
    std::string ended = text;
    ended[third + 8] = '1';
    // The file ends at a line boundary before its end record.
    const std::string cut = text.substr(0, text.size() - std::string(":00000001FF\n").size());
    const std::string after_cut = std::to_string(std::count(cut.begin(), cut.end(), '\n') + 1);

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
        {"damaged record", "-CI", "dmg.hex", hex_bytes(damaged), "Bad Hex Record in dmg.hex line 3", ""},
        {"records run together", "-CF", "joined.hex", hex_bytes(joined), "Bad Hex Record in joined.hex line 3", ""},
        {"record after a blank", "-CF", "blank.hex", hex_bytes(indented), "Bad Hex Record in blank.hex line 3", ""},
        {"type damaged into end", "-CF", "ended.hex", hex_bytes(ended), "Bad Hex Record in ended.hex line 3", ""},
        {"no end record", "-CF", "cut.hex", hex_bytes(cut), "Bad Hex Record in cut.hex line " + after_cut, ""},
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

// Only regular files are read: a folder cannot be opened as a file, and a pipe, a FIFO or a
// device gives its bytes once (the second reading finds nothing) or never ends. None of them
// may hang the run or become an image.
TEST(ConvertE2E, InputsThatAreNotRegularFilesAreRefused)
{
    const std::string hex = hex_from_image(logger_image(0x1000));
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("fwdir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.file("silent.hex").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.file("nowriter.hex").c_str(), 0644), 0);
    // A writer that never writes: reading would wait for ever.
    const int writer = ::open(dir.file("silent.hex").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    struct Case {
        const char* name;
        const char* path;
        std::string message;
        std::string stdin_data;
    } cases[] = {
        {"folder", "fwdir", "Cannot Open fwdir", ""},
        {"device", "/dev/zero", "Cannot Open /dev/zero (not a regular file)", ""},
        {"FIFO with a silent writer", "silent.hex", "Cannot Open silent.hex (not a regular file)", ""},
        {"FIFO without a writer", "nowriter.hex", "Cannot Open nowriter.hex (not a regular file)", ""},
        {"pipe", "/dev/stdin", "Cannot Open /dev/stdin (not a regular file)", hex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("vtrelw.err").c_str());
        RunOptions o{dir.path};
        o.stdin_data = c.stdin_data;
        o.timeout_s = 20;
        // A close request as soon as the file is being read must end a run that waits.
        o.signals = {{"Reading File", SIGTERM}};
        RunResult r = run_vtrelw({"-CF", std::string("-N") + c.path, "-QX"}, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(quiet_err(dir), c.message);
        EXPECT_FALSE(exists(dir.file("fw.bin")));
        EXPECT_FALSE(exists(dir.file("silent.bin")));
        EXPECT_FALSE(exists(dir.file("nowriter.bin")));
    }
    ::close(writer);
}

// Outputs that cannot be written end the run with their message and leave nothing behind: a
// write past the file-size limit (`ulimit -f`, a quota), and -CI on a HEX file, which would
// replace the only copy of the input with a different image.
TEST(ConvertE2E, OutputsThatCannotBeWrittenEndTheRun)
{
    const std::vector<uint8_t> im = logger_image(0x24000);
    const std::string hex = hex_from_image(im);
    struct Case {
        const char* name;
        const char* option;
        const char* input;
        const char* output;
        unsigned long long limit;
        const char* message;
    } cases[] = {
        {"bin past the size limit", "-CF", "fw.hex", "fw.bin", 65536, "Cannot Create Bin File"},
        {"hex past the size limit", "-CI", "fw.upd", "fw.hex", 65536, "Cannot Create Hex File"},
        {"hex over its input", "-CI", "fw.hex", "fw.hex", 0, "Cannot Create Hex File"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir.file("fw.hex"), hex);
        ASSERT_TRUE(updwriter::write_container(
            dir.file("fw.upd"), {updwriter::simple_header(549, 3, updwriter::section_from_bytes(im.data(), 0, uint32_t(im.size() - 1)))}));
        write_text(dir.file("fw.bin"), "an earlier output");
        const std::string before = read_text(dir.file(c.output));
        RunOptions o{dir.path};
        o.file_size_limit = c.limit;
        RunResult r = run_vtrelw({c.option, std::string("-N") + c.input, "-QX"}, o);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(quiet_err(dir), c.message);
        EXPECT_TRUE(read_text(dir.file(c.output)) == before);
        EXPECT_FALSE(exists(dir.file(std::string(c.output) + ".partial")));
    }
}

// The temporary output's name is predictable: a symbolic link planted there is not followed,
// and the file it points to is unchanged.
TEST(ConvertE2E, LinkPlantedAtThePartialNameIsNotFollowed)
{
    const std::vector<uint8_t> im = logger_image(0x1000);
    for (const char* option : {"-CF", "-CI"}) {
        SCOPED_TRACE(option);
        const bool bin = std::string(option) == "-CF";
        TempDir dir;
        write_text(dir.file("fw.hex"), hex_from_image(im));
        write_text(dir.file("precious.txt"), "someone else's file");
        const std::string output = bin ? "fw.bin" : "out.hex";
        if (!bin)   // -CI needs an input that is not its output
            ASSERT_EQ(::rename(dir.file("fw.hex").c_str(), dir.file("out.x").c_str()), 0);
        ASSERT_EQ(::symlink(dir.file("precious.txt").c_str(), dir.file(output + ".partial").c_str()), 0);
        RunResult r = run_vtrelw({option, bin ? "-Nfw.hex" : "-Nout.x", "-QX"}, {dir.path});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << quiet_err(dir);
        EXPECT_TRUE(read_text(dir.file("precious.txt")) == "someone else's file");
        if (bin)
            EXPECT_TRUE(read_bytes(dir.file(output)) == padded(im, 0x20000));
        else
            EXPECT_TRUE(image_of_hex(read_text(dir.file(output)), 0x1000) == im);
        EXPECT_FALSE(exists(dir.file(output + ".partial")));
    }
}

}  // namespace
