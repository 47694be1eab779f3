// The ARM loggers loaded end to end: the real loader finds the simulated boot-loader through its
// port table or on the port given, programs it, and sees it come back; checked against the
// logger's memory and the request frames it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2e/arm_fixture.h"
#include "e2e/logger_bench.h"
#include "tools/updwriter.h"

namespace {
using namespace e2e;

constexpr int LOGGER_PORT = 5;
constexpr const char* OMNARK_BASE = "0x80000000";   // image offset 0 as the Omnark's boot-loader sees it
constexpr uint32_t OMNARK_WIRE = 0x80000000;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 64 KiB image, 0xFF but for the pattern over the given ranges.
std::vector<uint8_t> image_with(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
    std::vector<uint8_t> image(0x10000, 0xFF);
    for (auto [from, to] : ranges)
        for (uint32_t i = from; i <= to; ++i)
            image[i] = arm_pattern(i);
    return image;
}

updwriter::Header header(
    uint16_t family, uint16_t variant, const std::vector<uint8_t>& image, uint32_t from, uint32_t to)
{
    updwriter::Header h =
        updwriter::simple_header(family, variant, updwriter::section_from_bytes(image.data(), from, to));
    h.version_major = 2;
    h.version_minor = 5;
    return h;
}

// The applet of the Kp8 Hub containers: offsets 0x100 to 0x4FF of the alternative section.
updwriter::Section applet_section()
{
    const std::vector<uint8_t> applet = image_with({{0x100, 0x4FF}});
    return updwriter::section_from_bytes(applet.data(), 0x100, 0x4FF, 32);
}

// Output line of status row `row` holding `text`.
std::string row(int row, const std::string& text) { return std::to_string(row) + "| " + text; }

// `first` appears in the output, and `second` after it.
bool in_order(const std::string& out, const std::string& first, const std::string& second)
{
    const size_t a = out.find(first);
    return a != std::string::npos && out.find(second, a + first.size()) != std::string::npos;
}

// --- Omnark (target 1) ---------------------------------------------------------------------

constexpr uint32_t OMNARK_LOW = 0x4000, OMNARK_HIGH = 0x43FF;

std::vector<std::string> omnark_logger(const std::vector<std::string>& extra)
{
    return std::vector<std::string>{"--memory-base", OMNARK_BASE, "--hardware-id", "138", "--variant", "7"} + extra;
}

TEST(ArmE2E, OmnarkOverUsbSerialReadsBackItsCodeAndData)
{
    // -CP5 at 115200: the code read back, then the data section at base + offset written and
    // read back, then the end command; the logger comes back under the same port.
    ArmBench b;
    const std::vector<uint8_t> code = image_with({{OMNARK_LOW, OMNARK_HIGH}});
    constexpr uint32_t DATA_BASE = 0x00100000, DATA_LOW = 0x10, DATA_HIGH = 0x10 + 1100 - 1;
    const std::vector<uint8_t> data = image_with({{DATA_LOW, DATA_HIGH}});
    updwriter::Header h = header(138, 7, code, OMNARK_LOW, OMNARK_HIGH);
    h.second = {updwriter::extended_record(DATA_BASE >> 16)};
    const updwriter::Section rows = updwriter::section_from_bytes(data.data(), DATA_LOW, DATA_HIGH);
    h.second.insert(h.second.end(), rows.begin(), rows.end());
    ASSERT_TRUE(updwriter::write_container(b.dir.file("omnark.upd"), {h}));
    ASSERT_TRUE(
        b.start(LOGGER_PORT, omnark_logger({"--baud", "115200", "--return-number", "5", "--return-ms", "500"})));

    RunResult r = b.load({"-CP5", "-Nomnark.upd", "-QX", "-^"});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row(1, "FW-138-007 V2.05 (00004000 -> 000043FF)"))) << r.out;
    EXPECT_TRUE(contains(r.out, row(3, "Successful Upload (Com5)"))) << r.out;
    const std::string wire = b.wire();
    const uint32_t data_wire = OMNARK_WIRE + DATA_BASE + DATA_LOW;
    EXPECT_EQ(arm_summary(arm_requests(wire)),
        (std::vector<std::string>{"20", "2701"} + arm_steps("write", OMNARK_WIRE + OMNARK_LOW, 0x400, 512) +
            arm_steps("read", OMNARK_WIRE + OMNARK_LOW, 0x400, 512) + arm_steps("write", data_wire, 1100, 512) +
            arm_steps("read", data_wire, 1100, 512) + std::vector<std::string>{"2F"}));
    const std::vector<uint8_t> memory = b.memory();
    EXPECT_EQ(arm_bytes_differing(memory, 0, code, OMNARK_LOW - 1, OMNARK_HIGH + 1), 0u);
    EXPECT_EQ(arm_bytes_differing(memory, DATA_BASE, data, DATA_LOW - 1, DATA_HIGH + 1), 0u);
}

TEST(ArmE2E, OmnarkOnItsPortAtTheSlowerSpeedsHasNoReadBack)
{
    struct Case {
        const char* name;
        const char* logger_baud;
        const char* minor;
        uint32_t chunk;
    } cases[] = {
        {"19200", "19200", "90", 512},
        // The logger does not answer at 19200: the loader tries 9600, where an early boot-loader
        // takes the code in 32-byte pieces.
        {"9600 after 19200 failed", "9600", "88", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmBench b;
        const std::vector<uint8_t> code = image_with({{OMNARK_LOW, OMNARK_HIGH}});
        ASSERT_TRUE(
            updwriter::write_container(b.dir.file("omnark.upd"), {header(138, 7, code, OMNARK_LOW, OMNARK_HIGH)}));
        ASSERT_TRUE(b.start(
            LOGGER_PORT, omnark_logger({"--baud", c.logger_baud, "--version-major", "3", "--version-minor", c.minor})));

        RunResult r = b.load({"-C5", "-Nomnark.upd", "-QX", "-^"});

        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, row(3, "Successful Upload (Com5)"))) << r.out;
        const std::string wire = b.wire();
        // After the end command the logger on the given port is asked who it is.
        EXPECT_EQ(arm_summary(arm_requests(wire)),
            (std::vector<std::string>{"20", "2701"} + arm_steps("write", OMNARK_WIRE + OMNARK_LOW, 0x400, c.chunk) +
                std::vector<std::string>{"2F", "20"}));
        EXPECT_EQ(arm_bytes_differing(b.memory(), 0, code, OMNARK_LOW - 1, OMNARK_HIGH + 1), 0u);
    }
}

// --- Kp8 Hub (targets 2 to 4) ----------------------------------------------------------------

constexpr uint32_t HUB_LOW = 0x4200, HUB_HIGH = 0x49FF;   // the page of the last code byte, 0x49EF

std::vector<std::string> hub_logger(const char* variant, const char* major, const std::vector<std::string>& extra = {})
{
    return std::vector<std::string>{"--baud", "4800", "--hardware-id", "567", "--variant", variant, "--version-major",
               major, "--version-minor", "2"} +
        extra;
}

TEST(ArmE2E, HubWithAndWithoutItsBootLoaderRunning)
{
    // The code, then the interrupt vectors at the top of the image's own 0xFE00 block, which
    // goes over the boot block last.
    const std::vector<uint8_t> image = image_with({{HUB_LOW, 0x49EF}, {0xFFE0, 0xFFFF}});
    struct Case {
        const char* name;
        const char* file;
        const char* major;
        std::vector<std::string> head;   // before the boot block
    } cases[] = {
        // No boot-loader of its own: the applet brings it, and then the logger talks at 19200.
        {"target 2, version 0x80: applet", "hub.upd", "128", {"34 +1024"}},
        {"target 2, version 0x81: its boot-loader runs", "hub.upd", "129", {}},
        {"target 3: begin, applet", "kp8dbootstrap.hex", "3", {"2701", "34 +1024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmBench b;
        updwriter::Header h = header(567, 5, image, HUB_LOW, 0xFFFF);
        h.alt = applet_section();
        ASSERT_TRUE(updwriter::write_container(b.dir.file(c.file), {h}));
        // Its USB serial port goes away while the board restarts after the end command, and comes
        // back under the same number: the loader opens it again to ask for the logger.
        ASSERT_TRUE(b.start(LOGGER_PORT, hub_logger("5", c.major, {"--return-number", "5", "--return-ms", "2000"})));

        RunResult r = b.load({"-C5", std::string("-N") + c.file, "-QX", "-^"});

        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, row(3, "Successful Upload (Com5)"))) << r.out;
        const std::string wire = b.wire();
        EXPECT_EQ(arm_summary(arm_requests(wire)),
            (std::vector<std::string>{"20"} + c.head + std::vector<std::string>{"write 0000FE00 512"} +
                arm_steps("write", HUB_LOW, HUB_HIGH - HUB_LOW + 1, 512) +
                std::vector<std::string>{"write 0000FE00 512", "29", "20"}));
        const std::vector<uint8_t> memory = b.memory();
        EXPECT_EQ(arm_bytes_differing(memory, 0, image, HUB_LOW - 1, HUB_HIGH + 1), 0u);
        EXPECT_EQ(arm_bytes_differing(memory, 0, image, 0xFE00, 0xFFFF), 0u);
    }
}

TEST(ArmE2E, HubBlocksTargetClearsItsInformationFlashAndWritesItsOwnBlocks)
{
    // Variant 1 of family 567 on a logger of variant 5; code from 0x4000 up to the page below
    // 0xFC00, and blocks up to 0xFDEF that only the preparation writes.
    ArmBench b;
    const std::vector<uint8_t> image = image_with({{0x4000, 0x47FF}, {0xF800, 0xFDEF}, {0xFFE0, 0xFFFF}});
    updwriter::Header h = header(567, 1, image, 0x4000, 0xFFFF);
    h.alt = applet_section();
    ASSERT_TRUE(updwriter::write_container(b.dir.file("hub.upd"), {h}));
    // The information flash holds data before the load.
    std::vector<uint8_t> before(0x1100, 0xFF);
    for (uint32_t i = 0x1000; i < before.size(); ++i)
        before[i] = arm_pattern(i + 7);
    ASSERT_TRUE(updwriter::write_file(b.dir.file("before.bin"), before));
    ASSERT_TRUE(b.start(LOGGER_PORT, hub_logger("5", "3", {"--memory-in", b.dir.file("before.bin")})));

    RunResult r = b.load({"-C5", "-Nhub.upd", "-QX", "-^"});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row(3, "Successful Upload (Com5)"))) << r.out;
    const std::string wire = b.wire();
    // Not looked for afterwards: it is where it was programmed.
    EXPECT_EQ(arm_summary(arm_requests(wire)),
        (std::vector<std::string>{"20", "2701", "write 00001000 64", "write 00001040 64", "write 00001080 64",
             "write 000010C0 56", "34 +1024", "write 0000F800 512", "write 0000FA00 512", "write 0000FC00 512",
             "write 0000FE00 512"} +
            arm_steps("write", 0x4000, 0xFC00 - 0x4000, 512) + std::vector<std::string>{"write 0000FE00 512", "29"}));
    const std::vector<uint8_t> memory = b.memory();
    EXPECT_EQ(arm_bytes_differing(memory, 0, image, 0x3FFF, 0xFFFF), 0u);
    std::vector<uint8_t> info = before;
    std::fill(info.begin() + 0x1000, info.begin() + 0x10F8, 0xFF);
    EXPECT_EQ(arm_bytes_differing(memory, 0, info, 0x0FFF, 0x10FF), 0u);
}

// --- target 5 --------------------------------------------------------------------------------

TEST(ArmE2E, WordChecksumTargetFoundByItsDescriptionComesBackUnderAnotherPort)
{
    // No port given: the logger is found by its description and comes back as port 9.
    ArmBench b;
    std::vector<uint8_t> image = image_with({{0x0000, 0x02FF}, {0x3700, 0x37FD}});
    ASSERT_TRUE(updwriter::write_container(b.dir.file("t5.upd"), {header(535, 1, image, 0, 0x37FD)}));
    ASSERT_TRUE(b.start(LOGGER_PORT,
        {"--baud", "19200", "--arm-target", "5", "--hardware-id", "535", "--variant", "1", "--return-number", "9",
            "--return-ms", "500"}));

    RunResult r = b.load({"-CS", "-Nt5.upd", "-QX", "-^"});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row(3, "Successful Upload (Com9)"))) << r.out;
    const std::string wire = b.wire();
    // 128-byte pieces; the erased ones between are not sent.
    EXPECT_EQ(arm_summary(arm_requests(wire), false),
        (std::vector<std::string>{"20", "2701", "26", "28"} + arm_steps("write", 0, 0x300, 128) +
            arm_steps("write", 0x3700, 0x100, 128) + std::vector<std::string>{"29"}));
    const std::vector<uint8_t> memory = b.memory();
    ASSERT_GE(memory.size(), 0x3800u);
    EXPECT_EQ(arm_bytes_differing(memory, 0, image, 0, 0x37FD), 0u);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 0x3800; i += 2)
        sum = static_cast<uint16_t>(sum + (memory[i] | memory[i + 1] << 8));
    EXPECT_EQ(sum, 0) << "the words up to 0x37FF add up to 0";
}

// --- a run that only checks the transfer -----------------------------------------------------

TEST(ArmE2E, DebugRunOfAPlainHexImageSendsNoEndCommand)
{
    ArmBench b;
    const std::vector<uint8_t> code = image_with({{OMNARK_LOW, OMNARK_HIGH}});
    write_text(b.dir.file("omnark.hex"), hex_from_image(code));
    ASSERT_TRUE(b.start(LOGGER_PORT, omnark_logger({"--baud", "19200"})));

    RunResult r = b.load({"-CS5", "-Nomnark.hex", "-QX", "-^", "-D"});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row(1, "00004000 -> 000043FF"))) << r.out;
    EXPECT_TRUE(contains(r.out, row(2, "Do the happy dance!!  \\(^o^)/"))) << r.out;
    const std::string wire = b.wire();
    const std::vector<std::string> sent = arm_summary(arm_requests(wire));
    EXPECT_EQ(sent,
        (std::vector<std::string>{"20", "2701"} + arm_steps("write", OMNARK_WIRE + OMNARK_LOW, 0x400, 512) +
            std::vector<std::string>{"20"}));
    EXPECT_EQ(arm_bytes_differing(b.memory(), 0, code, OMNARK_LOW - 1, OMNARK_HIGH + 1), 0u);
}

// --- faults ----------------------------------------------------------------------------------

TEST(ArmE2E, LoggerThatIsNotTheImagesGetsNothingWritten)
{
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> logger;
        const char* identity;
    } cases[] = {
        {"another hardware", "hub.upd", hub_logger("5", "3", {"--fault", "wrong-identity:1"}), "FW-568-005 V3.02"},
        {"plain HEX image", "omnark.hex",
            omnark_logger({"--baud", "19200", "--version-major", "3", "--version-minor", "90"}), "FW-138-007 V3.90"},
    };
    const std::vector<uint8_t> image = image_with({{HUB_LOW, 0x49EF}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmBench b;
        if (contains(c.file, ".hex"))
            write_text(b.dir.file(c.file), hex_from_image(image));
        else
            ASSERT_TRUE(updwriter::write_container(b.dir.file(c.file), {header(567, 5, image, HUB_LOW, 0xFFFF)}));
        ASSERT_TRUE(b.start(LOGGER_PORT, c.logger));

        RunResult r = b.load({contains(c.file, ".hex") ? "-CS5" : "-C5", std::string("-N") + c.file, "-QX", "-^"});

        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(in_order(r.out, row(2, c.identity), row(3, "SIGNATURE ERROR!!"))) << r.out;
        const std::string wire = b.wire();
        EXPECT_EQ(json_number(wire, "writes"), 0);
        EXPECT_EQ(arm_summary(arm_requests(wire)), (std::vector<std::string>{"20"}));
    }
}

TEST(ArmE2E, LoadThatBreaksOffIsAbandonedAndFails)
{
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        std::vector<std::string> tail;   // after the first write
    } cases[] = {
        // Every attempt at the second piece refused.
        {"writes refused", {}, std::vector<std::string>(10, "write 80004200 512") + std::vector<std::string>{"2700"}},
        // Nothing answered after the first piece, not even the abandon command.
        {"logger silent", {"--fault", "silent-after:3"},
            std::vector<std::string>(10, "write 80004200 512") + std::vector<std::string>(10, "2700")},
    };
    for (int n = 2; n <= 11; ++n)
        cases[0].faults.insert(cases[0].faults.end(), {"--fault", "nak-write:" + std::to_string(n)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmBench b;
        const std::vector<uint8_t> code = image_with({{OMNARK_LOW, OMNARK_HIGH}});
        ASSERT_TRUE(
            updwriter::write_container(b.dir.file("omnark.upd"), {header(138, 7, code, OMNARK_LOW, OMNARK_HIGH)}));
        ASSERT_TRUE(b.start(LOGGER_PORT, omnark_logger(std::vector<std::string>{"--baud", "19200"} + c.faults)));

        RunResult r = b.load({"-C5", "-Nomnark.upd", "-QX", "-^"});

        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(in_order(r.out, row(3, "Failed"), row(3, "Can't Find Omnark !!!"))) << r.out;
        EXPECT_FALSE(contains(r.out, "Successful Upload")) << r.out;
        const std::string wire = b.wire();
        const std::vector<std::string> sent = arm_summary(arm_requests(wire));
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
            (std::vector<std::string>{"20", "2701", "write 80004000 512"}));
        EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()), c.tail);
        EXPECT_FALSE(contains(wire, "\"command\":\"end-run\""));
    }
}

TEST(ArmE2E, LoggerThatNeverComesBackFails)
{
    // Programmed and ended, but it never shows up in the port table again.
    ArmBench b;
    const std::vector<uint8_t> image = image_with({{HUB_LOW, 0x49EF}, {0xFFE0, 0xFFFF}});
    ASSERT_TRUE(updwriter::write_container(b.dir.file("hub.upd"), {header(567, 5, image, HUB_LOW, 0xFFFF)}));
    ASSERT_TRUE(b.start(LOGGER_PORT, hub_logger("5", "129", {"--fault", "never-returns"})));

    RunResult r = b.load({"-CS", "-Nhub.upd", "-QX", "-^"});

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row(3, "Can't Find Omnark !!!"))) << r.out;
    EXPECT_FALSE(contains(r.out, "Successful Upload")) << r.out;
    const std::string wire = b.wire();
    EXPECT_TRUE(contains(wire, "\"command\":\"end\""));
    EXPECT_EQ(arm_bytes_differing(b.memory(), 0, image, HUB_LOW, HUB_HIGH), 0u);
}

}   // namespace
