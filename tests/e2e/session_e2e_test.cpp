// The binary's start, command line, prompts and end, without a device.
#include <algorithm>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SessionE2E, UsageForQuestionMarkAndHelp)
{
    TempDir dir;
    for (const char* arg : {"?x", "--help"}) {
        RunResult r = run_vtrelw({arg}, {dir.path});
        EXPECT_EQ(r.exit_code, 0) << arg;
        EXPECT_TRUE(contains(r.out, "Usage : vtrel [<options>]")) << r.out;
        EXPECT_TRUE(contains(r.out, "-T<Tile all open windows")) << r.out;
    }
    RunResult v = run_vtrelw({"--version"}, {dir.path});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_TRUE(contains(v.out, "V4.14"));
}

TEST(SessionE2E, CommandLineLimitsAreRefusedWithExitCode1)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {std::vector<std::string>(20, "-Q"), "too many arguments"},
        {{"-N" + std::string(260, 'f')}, "at most 259"},
        {{"@" + dir.file("no-such-args.txt")}, "no-such-args.txt"},
        {{"-Q", std::string(1000, 'x')}, "argument text too long"},
    };
    for (const auto& c : cases) {
        RunResult r = run_vtrelw(c.args, {dir.path});
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST(SessionE2E, IndirectionFileSuppliesTheArguments)
{
    TempDir dir;
    write_text(dir.file("args.txt"), "-C7 -QX -Nnothere.hex\n");
    RunResult r = run_vtrelw({"@args.txt"}, {dir.path});
    EXPECT_EQ(r.exit_code, 1);
    // The line end stays part of the last argument, as the file held it.
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "Cannot Open nothere.hex\n");
}

TEST(SessionE2E, PortPromptFromStandardInput)
{
    TempDir dir;
    RunResult r = run_vtrelw({"-QX"}, {dir.path, {}, "12\b5\r"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "2| Please Enter Com Port Number: _")) << r.out;
    EXPECT_TRUE(contains(r.out, "2| Please Enter Com Port Number: 15_")) << r.out;
    EXPECT_TRUE(contains(r.err, "use -N<file>")) << r.err;

    RunResult none = run_vtrelw({}, {dir.path});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(contains(none.err, "use -C<n>")) << none.err;
}

TEST(SessionE2E, UnusablePortInQuietModes)
{
    TempDir dir;
    std::vector<uint8_t> img(0x40, 0);
    img[4] = 0x10;                 // the signature follows at 0x10
    for (int i = 0; i < 6; ++i)
        img[0x10 + i] = static_cast<uint8_t>("M9TEST"[i]);
    write_text(dir.file("fw.hex"), hex_from_image(img));
    RunResult qx = run_vtrelw({"-C7", "-QX", "-Nfw.hex"}, {dir.path});
    EXPECT_EQ(qx.exit_code, 1);
    EXPECT_FALSE(qx.timed_out);
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "Com Port 7 Not Available");

    // -Q asks for 'R' to retry; with standard input at its end no key can come: exit 1, no wait.
    std::remove(dir.file("vtrelw.err").c_str());
    RunResult q = run_vtrelw({"-C7", "-Q", "-Nfw.hex"}, {dir.path});
    EXPECT_EQ(q.exit_code, 1);
    EXPECT_TRUE(contains(q.out, "3| Port Not Available")) << q.out;
    EXPECT_TRUE(contains(q.out, "4| Press 'R' to Retry")) << q.out;
    EXPECT_FALSE(exists(dir.file("vtrelw.err")));
}

TEST(SessionE2E, FaultsEveryNumberWouldMeetEndAListRunAtOnce)
{
    TempDir dir;
    std::vector<uint8_t> img(0x40, 0);
    img[4] = 0x10;
    for (int i = 0; i < 6; ++i)
        img[0x10 + i] = static_cast<uint8_t>("M9TEST"[i]);
    write_text(dir.file("fw.hex"), hex_from_image(img));
    write_text(dir.file("damaged.hex"), ":10000000000102030405060708090A0B0C0D0E\n" + hex_from_image(img));
    write_text(dir.file("list.txt"), "G0123456\nG0123457\n");
    struct Case {
        const char* port;
        const char* image;
        const char* message;
    } cases[] = {
        {"-C77", "-Nfw.hex", "Com Port 77 Not Available"},
        {"-C5", "-Ndamaged.hex", "Bad Hex Record in damaged.hex line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::remove(dir.file("vtrelw.err").c_str());
        std::remove(dir.file("uploads.txt").c_str());
        RunOptions opt{dir.path};
        opt.stdin_open = true;   // a wait for a key would never end
        opt.timeout_s = 20;
        RunResult r = run_vtrelw({c.port, "-GLlist.txt", c.image, "-QX"}, opt);
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(read_text(dir.file("vtrelw.err")), c.message);
        EXPECT_FALSE(contains(read_text(dir.file("uploads.txt")), "0123457"));   // no further number tried
    }
}

TEST(SessionE2E, ControlBytesInShownTextsNeverReachTheTerminal)
{
    // A file name that would set the terminal's title and clear its screen.
    TempDir dir;
    const std::string name = "evil\x1b]0;OWNED\x07\x1b[2J.hex";
    std::vector<uint8_t> img(0x40, 0);
    img[4] = 0x10;
    for (int i = 0; i < 6; ++i)
        img[0x10 + i] = static_cast<uint8_t>("M9TEST"[i]);
    write_text(dir.file(name), hex_from_image(img));
    RunResult r = run_vtrelw({"-C7", "-N" + name, "-Q"}, {dir.path});
    EXPECT_TRUE(contains(r.out, "0| evil?]0;OWNED")) << r.out;
    for (const std::string* s : {&r.out, &r.err})
        EXPECT_EQ(std::count_if(s->begin(), s->end(), [](char c) { return c == 0x1b || c == 0x07; }), 0) << *s;
}

TEST(SessionE2E, DebugTraceFileInANewTempFolder)
{
    TempDir dir;
    std::string cfg(88, '\0');
    cfg[86] = 2;   // Debug Window at start
    write_text(dir.file("ZR517.CFG"), cfg);
    std::string temp = dir.file("deep/er/VELMORAX");
    RunResult r = run_vtrelw({"-C7", "-QX", "-Nfw.hex"}, {dir.path, {{"VTREL_TEMP_DIR", temp}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(exists(temp + "/DEBUG.TXT"));

    // A TEMP_DIR that cannot be created only loses the trace file; the run goes on.
    RunResult bad = run_vtrelw({"-C7", "-QX", "-Nfw.hex"}, {dir.path, {{"VTREL_TEMP_DIR", "/proc/no/such"}}});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_FALSE(bad.timed_out);
    EXPECT_TRUE(exists(dir.file("vtrelw.err")));
}
}  // namespace
