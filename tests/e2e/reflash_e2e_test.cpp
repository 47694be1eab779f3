// Reflash an older logger end to end: the real loader against the simulated logger on a
// pseudo-terminal or on TCP, checked against the logger's memory and the wire log.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {
constexpr uint32_t CODE_END = 0x7FFF;
constexpr uint32_t SIG_AT = 0x100;
constexpr int PORT = 5;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A signed image of 32 KiB: signature pointer at 4, the signature at 0x100, code to 0x7FDF.
std::vector<uint8_t> signed_image(const char* name, uint8_t options)
{
    std::vector<uint8_t> img(CODE_END + 1, 0xFF);
    for (uint32_t i = 0; i < 0x7FE0; ++i)
        img[i] = static_cast<uint8_t>((i * 7 + (i >> 8) * 3) & 0xFF);
    for (uint32_t i = 0x4000; i < 0x4100; ++i)
        img[i] = 0xFF;   // a gap that must stay blank
    img[4] = SIG_AT & 0xFF;
    img[5] = SIG_AT >> 8;
    img[6] = img[7] = 0;
    uint8_t* s = &img[SIG_AT];
    for (int i = 0; i < 16; ++i)
        s[i] = 0;
    for (int i = 0; name[i] && i < 8; ++i)
        s[i] = static_cast<uint8_t>(name[i]);
    s[8] = 'A';
    s[16] = s[17] = s[18] = 0;      // code_start 0
    s[19] = 0x01;                   // remote-upgradable
    s[20] = CODE_END & 0xFF;
    s[21] = CODE_END >> 8;
    s[22] = 0;
    s[23] = options;
    return img;
}

struct Bench {
    TempDir dir;
    Sim sim;
    std::vector<uint8_t> image;

    bool start(const std::vector<std::string>& extra, const char* logger_name = "M9TEST", uint8_t options = 0x02)
    {
        image = signed_image("M9TEST", options);
        write_text(dir.file("fw.hex"), hex_from_image(image));
        std::vector<std::string> args{"--port-number", std::to_string(PORT), "--comports", dir.file("COMPORTS.INI"),
                                      "--memory-out", dir.file("flash.bin"), "--ram-out", dir.file("ram.bin"),
                                      "--wire-log", dir.file("wire.json"), "--max-seconds", "200"};
        char sig[96];
        std::snprintf(sig, sizeof sig, "%s,A,0,0x%X,1,0x%X,0x%X", logger_name, CODE_END, options, SIG_AT);
        args.push_back("--signature");
        args.push_back(sig);
        bool has_mode = false;
        for (const auto& a : extra)
            has_mode = has_mode || a == "--mode";
        if (!has_mode) {
            args.push_back("--mode");
            args.push_back("logger");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args, dir.path);
    }

    RunResult load(const std::vector<std::string>& args, RunOptions opt = {})
    {
        opt.cwd = dir.path;
        if (opt.timeout_s == 60)
            opt.timeout_s = 120;
        return run_vtrelw(args, opt);
    }

    std::string wire()
    {
        sim.stop();
        return read_text(dir.file("wire.json"));
    }

    // The logger's flash holds the image over its code range.
    void expect_flash_holds_image()
    {
        std::string flash = read_text(dir.file("flash.bin"));
        ASSERT_GE(flash.size(), image.size());
        size_t bad = 0;
        for (uint32_t i = 0; i < 0x7FF0; ++i)
            if (static_cast<uint8_t>(flash[i]) != image[i] && i != SIG_AT + 19)
                ++bad;
        EXPECT_EQ(bad, 0u) << "bytes differing from the image";
    }
};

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
    ASSERT_TRUE(b.start({"--fault", "drop-ack:3", "--fault", "corrupt-ack:40"}));
    RunResult r = b.load({"-C5", "-Nfw.hex", "-QX"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Successful Upload"));
    std::string wire = b.wire();
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
    b.expect_flash_holds_image();
}

TEST(ReflashE2E, SilentLoggerEndsInBoundedTimeWithFailure)
{
    Bench b;
    ASSERT_TRUE(b.start({"--fault", "silent-after:20"}));
    RunResult r = b.load({"-C5", "-Nfw.hex", "-QX", "-^"});   // -^: one attempt, no retries
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(contains(r.out, "TIMEOUT !!!")) << r.out;
    EXPECT_EQ(read_text(b.dir.file("vtrelw.err")), "Update Failure");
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
    ASSERT_TRUE(b.start({"--fault", "wrong-count:2"}));
    RunResult r = b.load({"-C5", "-Rfw.hex", "-QX", "-B19200"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Successful RAM Load")) << r.out;
    std::string wire = b.wire();
    EXPECT_TRUE(contains(wire, "...PSTNRM"));
    EXPECT_GT(json_number(wire, "data_records"), 200);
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
