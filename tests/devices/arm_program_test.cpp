// Programming the ARM loggers against the simulator's ARM boot-loader in virtual time: the
// requests the device took, in order, and what its memory holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/arm_frames.h"
#include "devices/arm_program.h"
#include "devices/blobs.h"
#include "image/image.h"
#include "platform/options.h"
#include "support/sim_peer.h"
#include "support/test_support.h"
#include "tools/updwriter.h"

namespace {

// connect opens the link here, and every reopen that BootBlockTargetsSequence expects is on this
// same port.
constexpr uint16_t LOGGER_PORT = 7;          // where arm_load found the logger
// Expected wire addresses are this plus the image offset: offset 0x4000 is sent as 0x80004000,
// while the simulator's flash() is indexed by the offset itself.
constexpr uint32_t OMNARK_WIRE = 0x80000000; // image offset 0 as the Omnark's boot-loader sees it

// An image byte that is never 0xFF, so every byte of a range shows whether it was written.
uint8_t pattern(uint32_t i) { return static_cast<uint8_t>((i * 131 + 17) % 251); }

// Both ends are inclusive, so fill(image, 0x1000, 0x1000) writes exactly one byte.
void fill(FirmwareImage& image, uint32_t from, uint32_t to)
{
    for (uint32_t i = from; i <= to; ++i)
        image.bytes[i] = pattern(i);
}

std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& memory, uint32_t from, size_t n)
{
    // A memory shorter than the range gives an empty vector, so the comparison fails instead of
    // reading past the end.
    if (memory.size() < from + n)
        return {};
    return std::vector<uint8_t>(memory.begin() + from, memory.begin() + from + n);
}

// The caller keeps from + n inside the image buffer; nothing here checks it.
std::vector<uint8_t> image_at(const FirmwareImage& image, uint32_t from, size_t n)
{
    return std::vector<uint8_t>(image.bytes + from, image.bytes + from + n);
}

// Little-endian; the top byte is widened before the 24-bit shift. Bytes 00 40 00 80 give
// 0x80004000.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Takes two characters at a time and drops a trailing odd one: "0A23" gives {0x0A, 0x23}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Every quoted value of `key` in the device's report, in order.
std::vector<std::string> report_values(const std::string& report, const std::string& key)
{
    std::vector<std::string> out;
    const std::string tag = "\"" + key + "\":\"";
    // The value runs to the next quote, with no escapes handled; the search resumes one past the
    // last match, so "command" over `"command":"begin"` yields "begin".
    for (size_t i = report.find(tag); i != std::string::npos; i = report.find(tag, i + 1)) {
        const size_t from = i + tag.size();
        out.push_back(report.substr(from, report.find('"', from) - from));
    }
    return out;
}

// The request payloads the device took whole (checksum correct), in order.
std::vector<std::vector<uint8_t>> requests(SimPeer& logger)
{
    std::vector<std::vector<uint8_t>> out;
    const std::string report = logger.device.report();
    // Only received entries count, and the hex value must come straight after this tag.
    const std::string tag = "\"dir\":\"rx\",\"hex\":\"";
    for (size_t i = report.find(tag); i != std::string::npos; i = report.find(tag, i + 1)) {
        const size_t from = i + tag.size(), end = report.find('"', from);
        // The 18 characters are exactly `","check_ok":true,`, so entries with a bad checksum or
        // another field order after the hex are left out.
        if (report.compare(end, 18, "\",\"check_ok\":true,") == 0)
            out.push_back(from_hex(report.substr(from, end - from)));
    }
    return out;
}

// One line per request: "write 80004000 512", "read 80004000 512", or the payload in hex for
// the other commands ("2701"); the applet shows its size ("34 +1024").
std::vector<std::string> summary(const std::vector<std::vector<uint8_t>>& reqs, bool with_length = true)
{
    std::vector<std::string> out;
    char line[64];
    for (const std::vector<uint8_t>& p : reqs) {
        // A write's data length is the payload minus the opcode, four address bytes and two more;
        // with_length false (target 5) drops only the five. A write of 512 bytes at 0x80004000 is
        // a 519-byte payload and reads "write 80004000 512".
        if ((p[0] == 0x23 || p[0] == 0x22) && p.size() >= 5) {
            // A read carries its count in bytes 5 and 6, little-endian.
            const size_t n = p[0] == 0x22 ? size_t(p[5] | p[6] << 8) : p.size() - (with_length ? 7 : 5);
            std::snprintf(line, sizeof line, "%s %08X %zu", p[0] == 0x23 ? "write" : "read", le32(&p[1]), n);
        } else if (p[0] == 0x34) {
            // The opcode byte is not counted: a 1025-byte payload shows "34 +1024".
            std::snprintf(line, sizeof line, "34 +%zu", p.size() - 1);
        } else {
            // Other payloads are concatenated hex; the 64-byte buffer holds at most 31 bytes of
            // them.
            line[0] = 0;
            for (uint8_t b : p)
                std::snprintf(line + std::strlen(line), sizeof line - std::strlen(line), "%02X", b);
        }
        out.push_back(line);
    }
    return out;
}

// The data of the write requests at `wire` (as the request carries the address).
std::vector<std::vector<uint8_t>> written_at(const std::vector<std::vector<uint8_t>>& reqs, uint32_t wire)
{
    std::vector<std::vector<uint8_t>> out;
    for (const std::vector<uint8_t>& p : reqs)
        if (p[0] == 0x23 && p.size() >= 7 && le32(&p[1]) == wire)
            out.emplace_back(p.begin() + 7, p.end());
    return out;
}

// The summary lines of a transfer of `count` bytes from `wire` in `chunk`-byte steps.
std::vector<std::string> steps(const char* what, uint32_t wire, uint32_t count, uint32_t chunk)
{
    std::vector<std::string> out;
    char line[64];
    // The last step takes the remainder: ("write", 0x80004000, 1000, 512) gives "write 80004000
    // 512" and "write 80004200 488". chunk must not be zero.
    for (uint32_t done = 0; done < count; done += chunk) {
        std::snprintf(line, sizeof line, "%s %08X %u", what, wire + done, std::min(chunk, count - done));
        out.push_back(line);
    }
    return out;
}

template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b)
{
    // a is taken by value, so expectations can be chained without changing either operand.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> blob(DeviceBlob which)
{
    std::vector<uint8_t> bytes;
    std::string problem;
    // A failed load records a non-fatal failure with the problem text, and the vector is returned
    // as the loader left it.
    EXPECT_TRUE(load_device_blob(which, &bytes, &problem)) << problem;
    return bytes;
}

sim::Options arm_device(unsigned target, uint32_t memory_base, std::vector<sim::Fault> faults = {})
{
    sim::Options opt;
    opt.mode = "arm";
    opt.arm_target = target;
    opt.memory_base = memory_base;
    // No faults by default, so the simulated logger answers every request.
    opt.faults = std::move(faults);
    return opt;
}

std::vector<sim::Fault> faults(const char* kind, unsigned first, unsigned last)
{
    std::vector<sim::Fault> out;
    // One fault per number from first to last inclusive: ("drop-reply", 1, 10) gives ten, matching
    // the ten begins in Target4WhoseBeginGoesUnansweredWritesNothing.
    for (unsigned n = first; n <= last; ++n)
        out.push_back({kind, n});
    return out;
}

class ArmProgram : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<SimPeer> logger;
    std::vector<std::pair<uint16_t, uint32_t>> opened;   // every link_open the device saw

    void SetUp() override
    {
        // Process state is reset before anything is set, so options and images start from their
        // defaults in every test.
        reset_process_state();
        dir = enter_temp_cwd();
        ::setenv("VTREL_TEMP_DIR", dir.c_str(), 1);
        for (FirmwareImage* image : {&primary_image, &second_image}) {
            erase_image_bytes(image, 0, IMAGE_SIZE);
            // lowest above highest marks an empty code range until code_range or a test sets one.
            image->lowest = 0xFFFFFFFF;
            image->highest = 0;
            image->base = 0;
        }
        options.port = 0;   // found by its description
        // The port arm_load would have left; arm_program reopens on it.
        arm_link_port = LOGGER_PORT;
    }
    void TearDown() override
    {
        // The simulated logger and the debug window are closed before the temporary directory is
        // left and removed.
        logger.reset();
        debug_window_close();
        ::unsetenv("VTREL_TEMP_DIR");
        ::unsetenv("VTREL_BLOBS");
        reset_process_state();
        leave_temp_cwd();
        std::filesystem::remove_all(dir);
    }

    // The logger on the link at `baud`, with the identity arm_get_info would have read.
    SimPeer& connect(const sim::Options& opt, uint32_t baud, LoggerInfo identity)
    {
        // The target comes from the simulator's options, so the program and the device agree on
        // it.
        options.arm_target = static_cast<uint16_t>(opt.arm_target);
        options.baud_rate = baud;
        logger_info = identity;
        // The previous case's logger is destroyed before the new one is built.
        logger.reset();
        logger = std::make_unique<SimPeer>(opt);
        // The device's own open handler is copied out before on_open is replaced, so the wrapper
        // records each (port, baud) and then still runs it.
        auto device_open = logger->peer.on_open;
        logger->peer.on_open = [this, device_open](ScriptedPeer& p) {
            opened.emplace_back(p.last_port, p.last_baud);
            device_open(p);
        };
        // This first open is recorded too, so opened always begins with (LOGGER_PORT, baud).
        logger->peer.open(LOGGER_PORT, baud);
        return *logger;
    }

    static void code_range(uint32_t lowest, uint32_t highest)
    {
        // lowest and highest are inclusive, as in fill.
        fill(primary_image, lowest, highest);
        primary_image.lowest = lowest;
        primary_image.highest = highest;
    }

    std::string traced() const
    {
        // Flushing first makes DEBUG.TXT hold every trace line written so far.
        if (trace.file)
            std::fflush(trace.file);
        return read_text(dir + "/DEBUG.TXT");
    }

    // A container whose first header carries `alt` as its alternative section.
    void container_with_applet(const updwriter::Section& alt)
    {
        // The header carries one three-byte data record at 0x4200 and an end record; the tests
        // give the logger the same 567/5 identity.
        updwriter::Header h = updwriter::simple_header(567, 5, {updwriter::data_record(0x4200, {1, 2, 3}),
                                                                updwriter::end_record()});
        h.alt = alt;
        // arm_program takes the applet from the container named here.
        options.image_file = dir + "/kp8.upd";
        ASSERT_TRUE(updwriter::write_container(options.image_file, {h}));
    }
};

// The applet of the containers below: offsets 0x100 to 0x4FF.
std::vector<uint8_t> applet_bytes()
{
    std::vector<uint8_t> bytes(0x400);
    for (uint32_t i = 0; i < bytes.size(); ++i)
        bytes[i] = pattern(i + 0x9000);
    return bytes;
}

updwriter::Section applet_section()
{
    std::vector<uint8_t> image(0x500, 0xFF);
    const std::vector<uint8_t> code = applet_bytes();
    // The applet sits at 0x100 to 0x4FF with 0xFF below it, so the section covers only those 1024
    // bytes, the "34 +1024" of the summaries.
    std::copy(code.begin(), code.end(), image.begin() + 0x100);
    return updwriter::section_from_bytes(image.data(), 0x100, 0x4FF, 32);
}

TEST_F(ArmProgram, OmnarkCodeGoesInChunksOfTheLoggersSize)
{
    struct Case {
        const char* name;
        LoggerInfo identity;
        uint32_t baud;
        // Only hardware 138 at V3.88 and 9600 baud gives 32-byte chunks; changing the version, the
        // speed or the hardware gives 512.
        uint32_t chunk;
    } cases[] = {
        {"hardware 138 variant 7 V3.88 at 9600", {138, 7, 3, 88}, 9600, 32},
        {"V3.89 at 9600", {138, 7, 3, 89}, 9600, 512},
        {"V3.88 at 19200", {138, 7, 3, 88}, 19200, 512},
        {"V4.10 at 9600", {138, 7, 4, 10}, 9600, 512},
        {"other hardware at 9600", {150, 7, 3, 88}, 9600, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x4000 to 0x43E7 is 1000 bytes: 512 and 488 in large chunks, or 31 writes of 32 and one
        // of 8.
        code_range(0x4000, 0x43E7);
        SimPeer& device = connect(arm_device(1, OMNARK_WIRE), c.baud, c.identity);

        EXPECT_TRUE(arm_program());

        EXPECT_EQ(summary(requests(device)),
                  std::vector<std::string>{"2701"} + steps("write", 0x80004000, 1000, c.chunk) + std::vector<std::string>{"2F"});
        const std::vector<uint8_t> memory = device.flash();
        // The 0xFF bytes on either side show nothing was written outside the code range.
        EXPECT_EQ(bytes_at(memory, 0x3FFF, 1002), std::vector<uint8_t>{0xFF} + image_at(primary_image, 0x4000, 1000) +
                                                      std::vector<uint8_t>{0xFF});
        EXPECT_EQ(console_row_trimmed(2), "Programming Device ...");
    }
}

TEST_F(ArmProgram, OmnarkVariant2MarksRunsOnAndWritesTheFeBlocksUntranslated)
{
    struct Case {
        const char* name;
        LoggerInfo identity;
        uint32_t baud;
        uint32_t chunk;
        bool read_back;
    } cases[] = {
        {"V3.90 at 115200: read back", {138, 2, 3, 90}, 115200, 512, true},
        {"V3.88 at 9600: 32-byte chunks", {138, 2, 3, 88}, 9600, 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xA20 (2592) code bytes; the writes run on 0x1000 past highest, and the read-back covers
        // only the code range.
        const uint32_t lowest = 0x4000, highest = 0x4A1F;
        code_range(lowest, highest);
        SimPeer& device = connect(arm_device(1, OMNARK_WIRE), c.baud, c.identity);

        EXPECT_TRUE(arm_program());

        const auto reqs = requests(device);
        std::vector<std::string> expected;
        // Before the begin command, six one-byte marks go at highest + 0x400 × k and hold k − 1,
        // so the marks are 0 to 5.
        for (uint32_t k = 1; k <= 6; ++k)
            expected.push_back(steps("write", OMNARK_WIRE + highest + 0x400 * k, 1, 1)[0]);
        // The two 16-byte blocks keep their own addresses, with no OMNARK_WIRE added, unlike the
        // marks and the code.
        expected = expected + std::vector<std::string>{"2701", "write 0043FA1C 16", "write 0043FD3C 16"} +
                   steps("write", OMNARK_WIRE + lowest, highest - lowest + 1 + 0x1000, c.chunk);
        if (c.read_back)
            expected = expected + steps("read", OMNARK_WIRE + lowest, highest - lowest + 1, c.chunk);
        EXPECT_EQ(summary(reqs), expected + std::vector<std::string>{"2F"});
        for (uint32_t k = 1; k <= 6; ++k)
            EXPECT_EQ(written_at(reqs, OMNARK_WIRE + highest + 0x400 * k),
                      std::vector<std::vector<uint8_t>>{{static_cast<uint8_t>(k - 1)}});
        for (uint32_t at : {0x0043FA1Cu, 0x0043FD3Cu})
            EXPECT_EQ(written_at(reqs, at), std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(16, 0xFE)});
        EXPECT_FALSE(options.unbrick);

        // The run-on wrote the image buffer's 0xFF over the first four marks; the last two stay.
        const std::vector<uint8_t> memory = device.flash();
        EXPECT_EQ(bytes_at(memory, lowest, highest - lowest + 1), image_at(primary_image, lowest, highest - lowest + 1));
        EXPECT_EQ(bytes_at(memory, highest + 1, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
        // The run-on reaches highest + 0x1000, so the marks at k = 1 to 4 are overwritten; k = 5
        // and k = 6 keep 4 and 5.
        EXPECT_EQ(bytes_at(memory, highest + 0x1400, 1), std::vector<uint8_t>{4});
        EXPECT_EQ(bytes_at(memory, highest + 0x1800, 1), std::vector<uint8_t>{5});
    }
}

TEST_F(ArmProgram, SmallOmnarkImageAt19200IsOneWriteWithoutReadBack)
{
    // Six bytes at 19200 go as one write with no read-back, unlike the 115200 cases.
    code_range(0x4000, 0x4005);
    SimPeer& device = connect(arm_device(1, OMNARK_WIRE), 19200, {138, 7, 3, 90});

    EXPECT_TRUE(arm_program());

    const auto reqs = requests(device);
    EXPECT_EQ(summary(reqs), (std::vector<std::string>{"2701", "write 80004000 6", "2F"}));
    EXPECT_EQ(written_at(reqs, 0x80004000), std::vector<std::vector<uint8_t>>{image_at(primary_image, 0x4000, 6)});
}

TEST_F(ArmProgram, OmnarkReadBackAt115200)
{
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        bool ok;
        std::vector<std::string> tail;
    } cases[] = {
        {"read back whole", {}, true, {"read 80004000 512", "read 80004200 488", "2F"}},
        {"second piece differs", {{"corrupt-read", 2}}, false, {"read 80004000 512", "read 80004200 488", "2700"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the debug window per case sends the trace to DEBUG.TXT, which is removed at the
        // end so the next case cannot find the old text.
        debug_window_open();
        code_range(0x4000, 0x43E7);
        SimPeer& device = connect(arm_device(1, OMNARK_WIRE, c.faults), 115200, {138, 7, 3, 90});

        EXPECT_EQ(arm_program(), c.ok);

        EXPECT_EQ(summary(requests(device)),
                  std::vector<std::string>{"2701"} + steps("write", 0x80004000, 1000, 512) + c.tail);
        // A read-back that differs ends with 2700 instead of 2F, puts the trace line in DEBUG.TXT
        // and shows Failed on row 3.
        EXPECT_EQ(traced().find("RAM image failed!!\n") != std::string::npos, !c.ok);
        EXPECT_EQ(console_row_trimmed(3) == "Failed", !c.ok);
        debug_window_close();
        std::filesystem::remove(dir + "/DEBUG.TXT");
    }
}

TEST_F(ArmProgram, DebugRunStopsAfterTheCodeAndLogsTheSend)
{
    code_range(0x8000, 0x83FF);
    // The four bytes read 0x0001E240 big-endian, which is 123456.
    primary_image.bytes[0x801C] = 0x00;   // FW size 123456, big-endian
    primary_image.bytes[0x801D] = 0x01;
    primary_image.bytes[0x801E] = 0xE2;
    primary_image.bytes[0x801F] = 0x40;
    fill(second_image, 0x10, 0x20);
    second_image.lowest = 0x10;
    second_image.highest = 0x20;
    // A second image is loaded, yet the expectations show none of it sent and no end command: the
    // debug run stops after the code's read-back.
    image_info.second_section_loaded = 1;
    options.arm_debug = true;
    SimPeer& device = connect(arm_device(1, OMNARK_WIRE), 115200, {138, 7, 3, 90});

    EXPECT_TRUE(arm_program());

    EXPECT_EQ(summary(requests(device)), std::vector<std::string>{"2701"} + steps("write", 0x80008000, 0x400, 512) +
                                             steps("read", 0x80008000, 0x400, 512));
    EXPECT_EQ(console_row_trimmed(2), "Do the happy dance!!  \\(^o^)/");
    const std::string log = read_text("hex_send_log.txt");
    // 32768 and 33791 are 0x8000 and 0x83FF in decimal.
    EXPECT_TRUE(log.ends_with(", Hex send: 32768 -> 33791 (FW size: 123456)\n")) << log;
}

TEST_F(ArmProgram, OmnarkDataImageIsWrittenAndReadBackBeforeTheEnd)
{
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        bool ok;
        const char* end;
    } cases[] = {
        {"read back whole", {}, true, "2F"},
        {"last piece differs", {{"corrupt-read", 3}}, false, "2700"},
    };
    // 0x10 + 1099 = 0x45B, so the data range is 1100 bytes: pieces of 512, 512 and 76, and
    // corrupt-read 3 hits the last.
    const uint32_t base = 0x00100000, lowest = 0x10, highest = 0x10 + 1100 - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_window_open();
        code_range(0x4000, 0x41FF);
        fill(second_image, lowest, highest);
        second_image.base = base;
        second_image.lowest = lowest;
        second_image.highest = highest;
        image_info.second_section_loaded = 1;
        SimPeer& device = connect(arm_device(1, OMNARK_WIRE, c.faults), 19200, {138, 7, 3, 90});

        EXPECT_EQ(arm_program(), c.ok);

        // 0x80000000 + 0x100000 + 0x10 = 0x80100010. The memory checks below index by base +
        // lowest, without the wire offset.
        const uint32_t wire = OMNARK_WIRE + base + lowest;
        EXPECT_EQ(summary(requests(device)), (std::vector<std::string>{"2701", "write 80004000 512"} +
                                              steps("write", wire, 1100, 512) + steps("read", wire, 1100, 512) +
                                              std::vector<std::string>{c.end}));
        const std::vector<uint8_t> memory = device.flash();
        EXPECT_EQ(bytes_at(memory, base + lowest - 1, 1102),
                  std::vector<uint8_t>{0xFF} + image_at(second_image, lowest, 1100) + std::vector<uint8_t>{0xFF});
        // Row 1 shows the data range as base + lowest and base + highest in hex.
        EXPECT_EQ(console_row_trimmed(1), "00100010 -> 0010045B");
        EXPECT_EQ(traced().find("Data transfer failed!!\n") != std::string::npos, !c.ok);
        debug_window_close();
        std::filesystem::remove(dir + "/DEBUG.TXT");
    }
}

// Targets 2 to 4: the applet, the boot block, the code, the image's own boot block, the end
// command; the link reopened on the logger's port each time its speed changes.
TEST_F(ArmProgram, BootBlockTargetsSequence)
{
    struct Case {
        const char* name;
        unsigned target;
        uint16_t major;
        std::vector<std::string> head;   // before the boot block
        bool applet;
    } cases[] = {
        {"Kp8 Hub boot-loader V3: begin, applet", 2, 3, {"2701", "34 +1024"}, true},
        {"Kp8 Hub without its boot-loader (0x80): applet only", 2, 0x80, {"34 +1024"}, true},
        {"Kp8 Hub with the boot-loader running (0x81)", 2, 0x81, {}, false},
        {"target 4: begin, information flash, applet, own blocks", 4, 3,
         {"2701", "write 00001000 64", "write 00001040 64", "write 00001080 64", "write 000010C0 56", "34 +1024",
          "write 0000F800 512", "write 0000FA00 512", "write 0000FC00 512"},
         true},
    };
    // The boot block goes to 0xFE00 first and the image's own 0xFE00 block last, so
    // written_at(0xFE00) holds both in that order.
    const std::vector<uint8_t> boot_block = blob(BLOB_BOOT_BLOCK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        code_range(0x4200, 0x45FF);
        // Filling 0xF800 to 0xFFFF leaves highest at 0x45FF, yet the expectations show that block
        // sent on its own.
        fill(primary_image, 0xF800, 0xFFFF);
        container_with_applet(applet_section());
        // With memory_base 0, wire addresses equal image offsets.
        SimPeer& device = connect(arm_device(c.target, 0), 4800, {567, 5, c.major, 2});

        EXPECT_TRUE(arm_program());

        const auto reqs = requests(device);
        EXPECT_EQ(summary(reqs), (c.head + std::vector<std::string>{"write 0000FE00 512", "write 00004200 512",
                                                                    "write 00004400 512", "write 0000FE00 512", "29"}));
        EXPECT_EQ(written_at(reqs, 0xFE00), (std::vector<std::vector<uint8_t>>{boot_block, image_at(primary_image, 0xFE00, 512)}));
        std::vector<std::pair<uint16_t, uint32_t>> expected_opens{{LOGGER_PORT, 4800}};
        if (c.applet) {
            // Sending the applet adds an open at 19200 between the first open and the return to
            // 4800.
            expected_opens.emplace_back(LOGGER_PORT, 19200);
            std::vector<uint8_t> applet{0x34};
            applet = applet + applet_bytes();
            size_t found = 0;
            for (const auto& p : reqs)
                found += p == applet;
            EXPECT_EQ(found, 1u);
        }
        expected_opens.emplace_back(LOGGER_PORT, 4800);
        EXPECT_EQ(opened, expected_opens);

        const std::vector<uint8_t> memory = device.flash();
        // Target 4 also writes 0xF800 to 0xFDFF (the three writes in its head), so its own range
        // starts lower.
        const uint32_t own_from = c.target == 4 ? 0xF800 : 0xFE00;
        EXPECT_EQ(bytes_at(memory, 0x41FF, 0x402), std::vector<uint8_t>{0xFF} + image_at(primary_image, 0x4200, 0x400) +
                                                       std::vector<uint8_t>{0xFF});
        EXPECT_EQ(bytes_at(memory, own_from - 1, 0x10001 - own_from),
                  std::vector<uint8_t>{0xFF} + image_at(primary_image, own_from, 0x10000 - own_from));
        if (c.target == 4)
            EXPECT_EQ(bytes_at(memory, 0x1000, 0xF8), std::vector<uint8_t>(0xF8, 0xFF));
    }
}

TEST_F(ArmProgram, Target4WhoseBeginGoesUnansweredWritesNothing)
{
    code_range(0x4000, 0x41FF);
    container_with_applet(applet_section());
    SimPeer& device = connect(arm_device(4, 0, faults("drop-reply", 1, 10)), 4800, {567, 1, 3, 2});

    EXPECT_FALSE(arm_program());

    // Ten dropped begins, then the end command 2700, and no write in between.
    EXPECT_EQ(summary(requests(device)), std::vector<std::string>(10, "2701") + std::vector<std::string>{"2700"});
    EXPECT_EQ(console_row_trimmed(3), "Failed");
}

TEST_F(ArmProgram, BadAppletSectionsEndInFailed)
{
    // 0x2000 bytes from 0x100 end at 0x20FF.
    std::vector<uint8_t> big(0x2100, 0xFF);
    std::fill_n(big.begin() + 0x100, 0x2000, 0x5A);
    struct Case {
        const char* name;
        updwriter::Section alt;
    } cases[] = {
        {"no alternative section", {}},
        {"an alternative section without data", {updwriter::end_record()}},
        {"starting at offset 0", {updwriter::data_record(0, {1, 2, 3}), updwriter::end_record()}},
        {"running past 8192 bytes", updwriter::section_from_bytes(big.data(), 0x100, 0x20FF, 48)},
        {"a record past 8192 bytes",
         {updwriter::data_record(0x100, {1, 2, 3}), updwriter::data_record(0x2000, {4}), updwriter::end_record()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        code_range(0x4200, 0x43FF);
        container_with_applet(c.alt);
        SimPeer& device = connect(arm_device(2, 0), 4800, {567, 5, 3, 2});

        EXPECT_FALSE(arm_program());

        // Each bad section stops after begin, before any applet, boot block or code is sent.
        EXPECT_EQ(summary(requests(device)), (std::vector<std::string>{"2701", "2700"}));
        EXPECT_EQ(console_row_trimmed(3), "Failed");
    }
}

TEST_F(ArmProgram, Target5SkipsErasedChunksAndMakesTheWordsSumToZero)
{
    struct Case {
        const char* name;
        uint16_t major;
        std::vector<std::string> head;
    } cases[] = {
        {"begin, prepare, boot-loader", 3, {"2701", "26", "28"}},
        {"boot-loader only (0x80)", 0x80, {"28"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Erased again each case, so the previous case's bytes, checksum word included, do not
        // carry over.
        erase_image_bytes(&primary_image, 0, 0x4000);
        fill(primary_image, 0, 0x7F);          // chunk 0
        fill(primary_image, 0x1000, 0x1000);   // one byte in chunk 0x20
        // Chunks are 128 bytes: 0x1000 is chunk 0x20, and 0x3780 is the last one below 0x3800.
        // Every other chunk stays 0xFF and is not sent.
        fill(primary_image, 0x3780, 0x37FD);   // the last chunk, up to the checksum word
        primary_image.lowest = 0;
        primary_image.highest = 0x37FF;
        SimPeer& device = connect(arm_device(5, 0), 19200, {535, 1, c.major, 0});

        EXPECT_TRUE(arm_program());

        // These writes carry no two bytes after the address, hence false.
        EXPECT_EQ(summary(requests(device), false),
                  (c.head + std::vector<std::string>{"write 00000000 128", "write 00001000 128", "write 00003780 128", "29"}));
        const std::vector<uint8_t> memory = device.flash();
        ASSERT_GE(memory.size(), 0x3801u);
        // The device must match the image buffer through 0x37FF and one byte beyond, so the
        // checksum word found in memory is also in primary_image.
        EXPECT_EQ(bytes_at(memory, 0, 0x3801), image_at(primary_image, 0, 0x3801));
        uint16_t sum = 0;
        for (uint32_t i = 0; i < 0x3800; i += 2)
            sum = static_cast<uint16_t>(sum + (memory[i] | memory[i + 1] << 8));
        EXPECT_EQ(sum, 0);
    }
}

TEST_F(ArmProgram, EscDuringTheTransferAbandons)
{
    code_range(0x4000, 0x47FF);
    SimPeer& device = connect(arm_device(1, OMNARK_WIRE), 19200, {138, 7, 3, 90});
    int code_writes = 0;
    // 0x0A then 0x23 marks a write on the raw link; Esc goes in on the second of the four 512-byte
    // writes.
    device.peer.responder = [&](ScriptedPeer&, const std::vector<uint8_t>& chunk) {
        if (chunk.size() > 2 && chunk[0] == 0x0A && chunk[1] == 0x23 && ++code_writes == 2)
            push_key(KEY_ESC);
    };

    EXPECT_FALSE(arm_program());

    // Exactly two writes go out before the abandon sends 2700.
    EXPECT_EQ(summary(requests(device)),
              (std::vector<std::string>{"2701", "write 80004000 512", "write 80004200 512", "2700"}));
    EXPECT_EQ(console_row_trimmed(3), "Failed");
}

TEST_F(ArmProgram, RefusedBootBlockReplacementStopsBeforeAnythingIsSent)
{
    std::filesystem::create_directory("blobs");
    // One byte short of the 512 expected.
    write_text("blobs/boot_block.bin", std::string(511, 'x'));
    ::setenv("VTREL_BLOBS", "blobs", 1);
    code_range(0x4200, 0x43FF);
    container_with_applet(applet_section());
    SimPeer& device = connect(arm_device(2, 0), 4800, {567, 5, 3, 2});

    EXPECT_FALSE(arm_program());

    // Nothing reached the link.
    EXPECT_TRUE(device.peer.written.empty());
    // The row holds as much of the problem as fits.
    const std::string row2 = console_row_trimmed(2);
    // The row may be cut short, but it must be a prefix of the full message and still name the
    // file.
    EXPECT_TRUE(std::string("Wrong Size: blobs/boot_block.bin (511 bytes, 512 expected)").starts_with(row2)) << row2;
    EXPECT_NE(row2.find("boot_block.bin"), std::string::npos) << row2;
    EXPECT_EQ(console_row_trimmed(3), "Failed");
}

class ArmUnbrick : public ArmProgram {
protected:
    void SetUp() override
    {
        ArmProgram::SetUp();
        options.unbrick = true;
        options.quiet = QUIET_UNATTENDED;   // the final message goes to vtrelw.err, no key awaited
    }
    // Runs the recovery to its end: the exit code, and the final message.
    std::pair<int, std::string> unbrick()
    {
        // arm_unbrick ends the process, so exit_code_of catches the code; the message is read from
        // vtrelw.err, as the fixture's quiet setting sends it there.
        const int code = exit_code_of([] { arm_unbrick(); });
        return {code, read_text("vtrelw.err")};
    }
};

TEST_F(ArmUnbrick, ImageGoesPageByPageThroughTheRoutines)
{
    struct Case {
        uint32_t highest;
        size_t pages;
        // Pages are 528 bytes: highest 527 fills one page exactly, 528 needs a second. Each page
        // is written, then each read, then finish runs with the last page's number.
        std::vector<std::string> calls;   // routine and the page number in the mailbox
    } cases[] = {
        {527, 1, {"write-page 0", "read-page 0", "finish 0"}},
        {528, 2, {"write-page 0", "write-page 1", "read-page 0", "read-page 1", "finish 1"}},
    };
    const std::vector<uint8_t> routines = blob(BLOB_UNBRICK_ROUTINES);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.highest);
        erase_image_bytes(&primary_image, 0, 0x1000);
        code_range(0, c.highest);
        sim::Options opt = arm_device(1, OMNARK_WIRE);
        opt.dataflash_out = dir + "/dataflash.bin";
        SimPeer& device = connect(opt, 115200, {});

        // The final wait finds no logger: the load session's search is not part of this.
        EXPECT_EQ(unbrick(), std::make_pair(1, std::string("Logger Programming Failed")));

        const std::string report = device.device.report();
        std::vector<std::string> calls;
        // The simulator reports each routine call with its page number.
        const std::regex call("\"routine\":\"([a-z-]+)\",\"page\":([0-9]+)");
        for (auto m = std::sregex_iterator(report.begin(), report.end(), call); m != std::sregex_iterator(); ++m)
            calls.push_back((*m)[1].str() + " " + (*m)[2].str());
        EXPECT_EQ(calls, c.calls);
        // The routines go once, at 0x20001000, with no OMNARK_WIRE added.
        EXPECT_EQ(written_at(requests(device), 0x20001000), std::vector<std::vector<uint8_t>>{routines});
        // Only one begin command is sent.
        EXPECT_EQ(report_values(report, "command"), std::vector<std::string>{"begin"});

        ASSERT_TRUE(device.device.finish());
        const std::vector<uint8_t> dataflash = read_bytes(opt.dataflash_out);
        std::vector<uint8_t> expected = image_at(primary_image, 0, c.highest + 1);
        // The tail of the last page and one byte beyond it must read 0xFF.
        expected.resize(c.pages * 528 + 1, 0xFF);
        EXPECT_EQ(bytes_at(dataflash, 0, c.pages * 528 + 1), expected);
    }
}

TEST_F(ArmUnbrick, EachEndHasItsMessage)
{
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        bool esc;
        const char* message;
    } cases[] = {
        {"begin unanswered", faults("drop-reply", 1, 10), false, "Cannot Communicate with the Logger"},
        {"routines refused", faults("nak-write", 1, 10), false, "Failed to Write Applet to Logger"},
        {"Esc before the first page", {}, true, "Failed To Write Program To Flash"},
        // Requests: begin, routines, then page 0's number and data: the data goes unanswered.
        {"page write unanswered", {{"silent-after", 3}}, false, "Failed To Write Program To Flash"},
        {"first page reads back wrong", {{"corrupt-read", 1}}, false, "Failed To Verify Program in Flash"},
        {"last page reads back wrong", {{"corrupt-read", 2}}, false, "Failed To Verify Program in Flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        erase_image_bytes(&primary_image, 0, 0x1000);
        // 601 bytes are two pages: 528 and 73. corrupt-read 1 and 2 hit the first and the last
        // page.
        code_range(0, 600);
        connect(arm_device(1, OMNARK_WIRE, c.faults), 115200, {});
        if (c.esc)
            logger->peer.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
                // Esc goes in when the first write (0x0A 0x23) is seen, which is before any page
                // is sent.
                if (p.count(bytes_of({0x0A, 0x23})) == 1)
                    push_key(KEY_ESC);
            };

        EXPECT_EQ(unbrick(), std::make_pair(1, std::string(c.message)));
        // Clears any key left over so it cannot reach the next case.
        keys_reset();
    }
}

TEST_F(ArmUnbrick, RefusedRoutinesReplacementEndsBeforeAnythingIsSent)
{
    std::filesystem::create_directory("blobs");
    // One byte over the 800 expected.
    write_text("blobs/unbrick_routines.bin", std::string(801, 'x'));
    ::setenv("VTREL_BLOBS", "blobs", 1);
    code_range(0, 600);
    SimPeer& device = connect(arm_device(1, OMNARK_WIRE), 115200, {});

    EXPECT_EQ(unbrick(),
              std::make_pair(1, std::string("Wrong Size: blobs/unbrick_routines.bin (801 bytes, 800 expected)")));
    // The device took no request at all.
    EXPECT_TRUE(requests(device).empty());
}

}  // namespace
