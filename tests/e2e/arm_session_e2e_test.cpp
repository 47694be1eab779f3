// The ARM load session end to end: the real loader finds the simulated logger through the port
// table by its description, programs it, and waits for it to come back under another number;
// the -K recovery into the external DataFlash; the ARM part of a two-header container sent
// after the serial logger's own image. Checked against the simulator's memory, DataFlash and
// frame log.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/arm_fixture.h"
#include "e2e/harness.h"
#include "e2e/logger_bench.h"

namespace {
using namespace e2e;

constexpr uint32_t LOWEST = 0x100;
constexpr uint32_t HIGHEST = 0x4FF;
constexpr unsigned LOGGER_PORT = 9;
constexpr unsigned RETURN_PORT = 14;
// Ports with nothing behind them (connections to them are refused).
const std::string DEAD_TELVIK = "3 tcp:127.0.0.1:1 KVX Telvik\n";
const std::string DEAD_OTHER = "3 tcp:127.0.0.1:1 USB Serial Port\n";

// An Omnark logger (138, variant 2) with an image for `family` and `variant` in fw.upd. It talks
// at 115200 bit/s, the speed of a search; its memory image starts at 0x80000000, where the
// Omnark's image offset 0 goes.
bool start_omnark(ArmBench& b, const std::vector<std::string>& extra, const std::string& other_ports = "",
                  uint16_t family = 138, uint16_t variant = 2)
{
    if (!write_arm_container(b.dir.file("fw.upd"), family, variant, arm_code_image(LOWEST, HIGHEST), LOWEST, HIGHEST))
        return false;
    std::vector<std::string> args{"--baud", "115200", "--memory-base", "0x80000000", "--return-number",
                                  std::to_string(RETURN_PORT)};
    args.insert(args.end(), extra.begin(), extra.end());
    return b.start(LOGGER_PORT, args, other_ports);
}

// The request and reply frames of the wire log (the "frames" list alone).
std::string wire_frames(const std::string& wire)
{
    size_t at = wire.find("\"frames\":[");
    if (at == std::string::npos)
        return "";
    return wire.substr(at, wire.find(']', at) - at);
}

// The logger's memory from 0 holds the image over its whole range, the blank bytes before it
// included.
void expect_memory_holds_image(ArmBench& b)
{
    std::vector<uint8_t> image = arm_code_image(LOWEST, HIGHEST);
    EXPECT_EQ(bytes_differing(b.dir.file("memory.bin"), 0, image), 0u) << "memory bytes differing from the image";
}

TEST(ArmSessionE2E, SearchFindsTheLoggerByItsDescriptionAndItsReturnUnderAnotherNumber)
{
    struct Case {
        const char* description;          // the logger's port before the load
        const char* return_description;   // and after its restart
        std::string other_ports;          // listed before it
    } cases[] = {
        // The first search covers the whole list before the second name is looked for.
        {"KVX Device", "KVX Device", DEAD_TELVIK},
        {"KVX Telvik Logger 2", "KVX Telvik", DEAD_OTHER},
        {"Atmel EVK1XXX Board", "KVX Device", DEAD_TELVIK},
    };
    in_parallel(std::size(cases), [&](size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.description);
        ArmBench b;
        ASSERT_TRUE(start_omnark(b, {"--description", c.description, "--return-description", c.return_description},
                                 c.other_ports));
        RunResult r = b.load({"-CS", "-Nfw.upd", "-QX"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "3| Successful Upload (Com14)")) << r.out;
        std::string wire = b.wire();
        EXPECT_TRUE(contains(wire, "\"command\":\"end-run\"")) << "the logger was never told to restart";
        EXPECT_TRUE(contains(wire, "\"added\":14")) << "the logger did not come back";
        expect_memory_holds_image(b);
    });
}

TEST(ArmSessionE2E, NoLoggerByThoseNamesEndsTheRunWithoutTouchingAPort)
{
    // A port described in lower case is no logger's. In engineering mode the chip's ROM
    // monitor is looked for 5 seconds first.
    struct Case {
        std::vector<std::string> args;
        double min_s, max_s;
    } cases[] = {
        {{"-CS", "-Nfw.upd", "-QX"}, 0, 3},
        {{"-CS", "-Nfw.upd", "-QX", "-^"}, 4.5, 9},
    };
    in_parallel(std::size(cases), [&](size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.args.size());
        ArmBench b;
        ASSERT_TRUE(start_omnark(b, {"--description", "kvx device"}, DEAD_OTHER));
        RunResult r = b.load(c.args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "3| Can't Find Omnark !!!")) << r.out;
        EXPECT_EQ(read_text(b.dir.file("vtrelw.err")), "Update Failure");
        EXPECT_GE(r.seconds, c.min_s);
        EXPECT_LT(r.seconds, c.max_s);
        std::string wire = b.wire();
        EXPECT_EQ(json_number(wire, "connections"), 0) << "the port was opened";
    });
}

TEST(ArmSessionE2E, UsbSerialPortCodes)
{
    // -CP searches at 115200 bit/s like -CS. -CP9 opens port 9 and then finds the returning
    // logger by port 9's description (here the second name): it does not ask the logger.
    struct Case {
        const char* arg;
        unsigned return_port;
        const char* expect;
    } cases[] = {
        {"-CP", RETURN_PORT, "3| Successful Upload (Com14)"},
        {"-CP9", LOGGER_PORT, "3| Successful Upload (Com9)"},
    };
    in_parallel(std::size(cases), [&](size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.arg);
        ArmBench b;
        ASSERT_TRUE(start_omnark(b, {"--return-number", std::to_string(c.return_port), "--return-description",
                                     "KVX Telvik"},
                                 DEAD_OTHER));
        RunResult r = b.load({c.arg, "-Nfw.upd", "-QX"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.expect)) << r.out;
        std::string frames = wire_frames(b.wire());
        size_t end_run = frames.find("\"hex\":\"2F\"");
        ASSERT_NE(end_run, std::string::npos) << frames;
        EXPECT_EQ(frames.find("\"dir\":\"rx\"", end_run), std::string::npos)
            << "the loader sent requests after the logger restarted";
        expect_memory_holds_image(b);
    });
}

TEST(ArmSessionE2E, UnbrickWritesTheImageIntoTheDataFlashAndWaitsForTheLogger)
{
    struct Case {
        std::vector<std::string> faults;
        int exit_code;
        const char* expect;
    } cases[] = {
        {{}, 0, "3| Logger Programmed Successfully"},
        {{"--fault", "never-returns"}, 1, "3| Logger Programming Failed"},
    };
    in_parallel(std::size(cases), [&](size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.expect);
        ArmBench b;
        ASSERT_TRUE(start_omnark(b, c.faults));
        RunOptions opt;
        opt.replies = {{"Press Enter When Ready", "\r"}, {"Now Plug in the Logger USB Cable", "\r"}};
        RunResult r = b.load({"-CS", "-K", "-Nfw.upd", "-QX"}, opt);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.expect)) << r.out;
        EXPECT_TRUE(contains(r.out, "2| Ensure Logger is Powered Down")) << r.out;
        b.wire();
        // Pages of 528 bytes from image offset 0: three pages hold 0 to 0x4FF and the filler
        // after it; the page after them was never written.
        std::vector<uint8_t> pages = arm_code_image(LOWEST, HIGHEST);
        pages.resize(4 * 528, 0xFF);
        EXPECT_EQ(bytes_differing(b.dir.file("dataflash.bin"), 0, pages), 0u) << "DataFlash bytes differing";
    });
}

TEST(ArmSessionE2E, UnbrickRefusesImagesOfOtherLoggers)
{
    for (auto [family, variant] : {std::pair<uint16_t, uint16_t>{138, 1}, {150, 2}}) {
        SCOPED_TRACE(family * 1000 + variant);
        ArmBench b;
        ASSERT_TRUE(start_omnark(b, {}, "", family, variant));
        RunOptions opt;
        opt.stdin_data = "\r\r";
        RunResult r = b.load({"-CS", "-K", "-Nfw.upd", "-QX"}, opt);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "3| Can Only Unbrick Omnark with External Atmel Flash")) << r.out;
        EXPECT_FALSE(contains(r.out, "Press Enter When Ready")) << r.out;
        EXPECT_EQ(json_number(b.wire(), "connections"), 0) << "the logger's port was opened";
    }
}

TEST(ArmSessionE2E, EscOrInterruptWhileWaitingForTheLoggerEndsTheRunPromptly)
{
    // Programming takes about 6 s. The logger is back 2 s after its restart and is looked for
    // from 10 s on: a run that went on waiting would find it and succeed.
    struct Case {
        bool interrupt;
    } cases[] = {{false}, {true}};
    in_parallel(std::size(cases), [&](size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.interrupt ? "SIGINT" : "Esc");
        ArmBench b;
        ASSERT_TRUE(start_omnark(b, {}));
        RunOptions opt;
        if (c.interrupt) {
            opt.signals = {{"Programming Device ...", SIGINT}};
        } else {
            opt.paced_after = "Programming Device ...";
            opt.paced_keys = {{500, "\x1b"}, {200, "\x1b"}, {200, "\x1b"}};
        }
        RunResult r = b.load({"-CS", "-Nfw.upd", "-QX"}, opt);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(contains(r.out, "Successful Upload")) << r.out;
        EXPECT_LT(r.seconds, 12) << r.out;
        std::string wire = b.wire();
        EXPECT_TRUE(contains(wire, "\"command\":\"end-run\"")) << "the abort came before the end of programming";
    });
}

// A 4 KiB logger image signed "M9TEST", code range 0 to 0xFFF at 19200 bit/s, the signature
// at 0x100; seed varies the code bytes, the first and last of which are data.
std::vector<uint8_t> small_signed_image(uint8_t seed)
{
    constexpr uint32_t code_end = 0xFFF;
    std::vector<uint8_t> image(code_end + 1);
    for (uint32_t a = 0; a <= code_end; ++a)
        image[a] = static_cast<uint8_t>((a * seed + (a >> 8)) % 0xFF);
    image[code_end] = 0x5A;
    const uint8_t signature[24] = {'M', '9', 'T', 'E', 'S', 'T', 0, 0, 'A', 0, 0, 0, 0, 0, 0, 0,
                                   0,   0,   0,   0x01, code_end & 0xFF, code_end >> 8, 0, 0x02};
    std::copy(std::begin(signature), std::end(signature), image.begin() + 0x100);
    image[4] = 0x00;
    image[5] = 0x01;
    image[6] = image[7] = 0;
    return image;
}

TEST(ArmSessionE2E, FollowOnLoadSendsTheArmPartAfterTheLoggersOwnImage)
{
    // Header 0 holds the ARM part, header 1 the serial logger's image: the logger's boot-loader
    // takes header 1 as records, then "...LSOJJC" hands the line to the ARM processor, which
    // gets header 0 over the code range of its signature.
    std::vector<uint8_t> arm_part = small_signed_image(13);
    std::vector<uint8_t> logger_part = small_signed_image(7);
    ASSERT_NE(arm_part, logger_part);
    TempDir dir;
    auto header = [](const std::vector<uint8_t>& image) {
        updwriter::Header h = updwriter::simple_header(
            300, 1, updwriter::section_from_bytes(image.data(), 0, static_cast<uint32_t>(image.size() - 1)));
        h.version_major = 2;
        return h;
    };
    ASSERT_TRUE(updwriter::write_container(dir.file("fw.upd"), {header(arm_part), header(logger_part)}));
    Sim sim;
    ASSERT_TRUE(sim.start({"--mode", "logger", "--baud", "19200", "--signature", "M9TEST,A,0,0xFFF,1,0x02,0x100",
                           "--port-number", "5", "--comports", dir.file("COMPORTS.INI"), "--memory-out",
                           dir.file("flash.bin"), "--arm-memory-out", dir.file("arm.bin"), "--wire-log",
                           dir.file("wire.json"), "--max-seconds", "200"},
                          dir.path));
    RunOptions opt;
    opt.cwd = dir.path;
    opt.timeout_s = 120;
    RunResult r = run_vtrelw({"-C5", "-Nfw.upd", "-QX", "-^"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "3| Successful Upload")) << r.out;
    sim.stop();
    std::string wire = read_text(dir.file("wire.json"));
    std::vector<std::string> words = wire_commands(wire);
    ASSERT_GE(words.size(), 2u) << wire;
    EXPECT_EQ(std::vector<std::string>(words.end() - 2, words.end()),
              (std::vector<std::string>{"...BOOTU", "...LSOJJC"}));
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
    EXPECT_TRUE(contains(wire, "\"command\":\"end-run\"")) << "the ARM part was not told to restart";
    EXPECT_EQ(bytes_differing(dir.file("flash.bin"), 0, logger_part), 0u) << "logger flash bytes differing";
    EXPECT_EQ(bytes_differing(dir.file("arm.bin"), 0, arm_part), 0u) << "ARM memory bytes differing";
}

}  // namespace
