// Reflash an older logger end to end: the real loader against the simulated logger on a
// pseudo-terminal or on TCP, checked against the logger's memory and the wire log.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/logger_bench.h"

namespace {
using namespace e2e;

TEST(ReflashE2E, DirectReflashOverPtyAndTcp)
{
    for (bool tcp : {false, true}) {
        Bench b;
        std::vector<std::string> extra;
        if (tcp)
            extra = {"--tcp", "0"};
        ASSERT_TRUE(b.start(extra)) << read_text(b.sim.log_path);
        RunResult r = b.load({"-C5", "-Nfw.hex", "-QX"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "3| Successful Upload")) << r.out;
        std::string wire = b.wire();
        EXPECT_EQ(json_number(wire, "final_p_sent"), 1) << (tcp ? "tcp" : "pty");
        EXPECT_EQ(json_number(wire, "records_rejected"), 0);
        EXPECT_TRUE(contains(wire, "...BOOTU"));
        b.expect_flash_holds_image();
    }
}

TEST(ReflashE2E, LostOrCorruptedAcknowledgementsAreResent)
{
    Bench b;
    // A lost ACK, a damaged ACK and a record lost on its way: each is sent again.
    ASSERT_TRUE(b.start({"--fault", "drop-ack:3", "--fault", "corrupt-ack:40", "--fault", "lose-record:100"}));
    RunResult r = b.load({"-C5", "-Nfw.hex", "-QX"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Successful Upload"));
    std::string wire = b.wire();
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
    EXPECT_TRUE(contains(wire, "\"kind\":\"lose-record\"")) << "the record was never lost";
    b.expect_flash_holds_image();
}

TEST(ReflashE2E, SilentLoggerEndsInBoundedTimeWithFailure)
{
    for (bool tcp : {false, true}) {
        Bench b;
        std::vector<std::string> extra{"--fault", "silent-after:20"};
        if (tcp)
            extra.insert(extra.end(), {"--tcp", "0"});
        ASSERT_TRUE(b.start(extra));
        RunResult r = b.load({"-C5", "-Nfw.hex", "-QX", "-^"});   // -^: one attempt, no retries
        const char* via = tcp ? "tcp" : "pty";
        EXPECT_EQ(r.exit_code, 1) << via;
        EXPECT_FALSE(r.timed_out) << via;
        EXPECT_TRUE(contains(r.out, "TIMEOUT !!!")) << via << r.out;
        EXPECT_EQ(read_text(b.dir.file("vtrelw.err")), "Update Failure") << via;
        // Waiting for the logger costs no CPU: the loader sleeps in its reads.
        EXPECT_LT(r.cpu_seconds, 0.2 * r.seconds) << via << ": " << r.cpu_seconds << " s of CPU in " << r.seconds << " s";
    }
}

TEST(ReflashE2E, SignatureMismatchErasesNothing)
{
    Bench b;
    ASSERT_TRUE(b.start({}, "OTHERHW"));
    RunResult r = b.load({"-C5", "-Nfw.hex", "-QX", "-^"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "SIGNATURE ERROR!!")) << r.out;
    std::string wire = b.wire();
    EXPECT_FALSE(contains(wire, "BOOTU"));
    EXPECT_EQ(json_number(wire, "data_records"), 0);
}

TEST(ReflashE2E, TcpDisconnectMidTransferFailsInBoundedTime)
{
    Bench b;
    ASSERT_TRUE(b.start({"--tcp", "0", "--fault", "disconnect-after:30"}));
    RunResult r = b.load({"-C5", "-Nfw.hex", "-QX", "-^"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 60);
    EXPECT_FALSE(contains(r.out, "Successful Upload"));
}

TEST(ReflashE2E, RamLoadInCountedBlocks)
{
    Bench b;
    // A refused count, and a record lost in the third block: both blocks are sent again.
    ASSERT_TRUE(b.start({"--fault", "wrong-count:2", "--fault", "lose-record:450"}));
    RunResult r = b.load({"-C5", "-Rfw.hex", "-QX", "-B19200"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Successful RAM Load")) << r.out;
    std::string wire = b.wire();
    EXPECT_TRUE(contains(wire, "...PSTNRM"));
    EXPECT_GT(json_number(wire, "data_records"), 200);
    EXPECT_TRUE(contains(wire, "\"kind\":\"lose-record\"")) << "the record was never lost";
    b.expect_ram_holds_image();
}

TEST(ReflashE2E, RamLoadOfLongRecordsWithLoneCrLineEnds)
{
    // What the reader takes is what reaches the logger: 64-byte records and lone CR line ends,
    // at 0x60000 and on into the next 64 KiB segment, data in the first and last bytes.
    Bench b;
    ASSERT_TRUE(b.start({}));
    std::vector<uint8_t> ram_image(0x10040);
    for (uint32_t i = 0; i < ram_image.size(); ++i)
        ram_image[i] = static_cast<uint8_t>((i * 29 + (i >> 8)) % 0xFF);
    ram_image.front() = 0x11;
    ram_image.back() = 0x22;
    write_text(b.dir.file("ram.hex"), hex_from_image(ram_image, 0x60000, 64, "\r"));
    RunResult r = b.load({"-C5", "-Rram.hex", "-QX", "-B19200", "-^"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Successful RAM Load")) << r.out;
    std::string wire = b.wire();
    EXPECT_EQ(json_number(wire, "records_rejected"), 0);
    EXPECT_EQ(wire_commands(wire), (std::vector<std::string>{"...PSTNRM"})) << "RAM is cleared once";
    std::string ram = read_text(b.dir.file("ram.bin"));
    ASSERT_GE(ram.size(), 0x60000 + ram_image.size());
    size_t bad = 0;
    for (uint32_t i = 0; i < ram_image.size(); ++i)
        bad += static_cast<uint8_t>(ram[0x60000 + i]) != ram_image[i];
    EXPECT_EQ(bad, 0u) << "RAM bytes differing from the file";
}

TEST(ReflashE2E, ProbeDetectionOutcomes)
{
    struct Case {
        const char* mode;
        std::vector<std::string> faults;
        const char* expect;
        int code;
    } cases[] = {
        {"tarnex", {}, "Successful Upload", 0},
        {"irwand", {}, "No Tarnex IR Probe Connected", 1},
        {"tarnex", {"--fault", "no-probe"}, "No Infra-Red Wand Connected", 1},
    };
    for (const auto& c : cases) {
        Bench b;
        std::vector<std::string> extra{"--mode", c.mode};
        extra.insert(extra.end(), c.faults.begin(), c.faults.end());
        ASSERT_TRUE(b.start(extra, "M9TEST", 0x00));   // no speed in the signature: find the probe
        RunResult r = b.load({"-C5", "-Nfw.hex", "-QX", "-^"});
        EXPECT_EQ(r.exit_code, c.code) << c.mode << r.out;
        EXPECT_TRUE(contains(r.out, c.expect)) << c.mode << r.out;
    }
}

TEST(ReflashE2E, EraseFromTheSessionMenu)
{
    Bench b;
    ASSERT_TRUE(b.start({}));
    RunOptions opt;
    opt.replies = {{"[F3]", "E"}};   // then standard input ends: the next menu ends the run
    RunResult r = b.load({"-C5", "-Nfw.hex"}, opt);
    EXPECT_TRUE(contains(r.out, "2| Erasing Logger ..")) << r.out;
    std::string wire = b.wire();
    size_t first = wire.find("...BOOTU");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(wire.find("...BOOTU", first + 1), std::string::npos) << "the menu's Erase sends BOOTU again";
}
}  // namespace
