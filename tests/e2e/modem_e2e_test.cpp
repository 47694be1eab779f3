// Reflash through a modem call: the loader dials the simulated Hayes or radio modem, which
// passes the call to the simulated logger behind it.
#include <csignal>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/logger_bench.h"

namespace e2e {
// Builds the simulator arguments for a modem bench: the mode, a 50 ms reply delay and a 300 ms
// connect delay, then `more`. Because the list holds "--mode", Bench::start adds neither "--mode
// logger" nor the 19200 bit/s cable speed.
inline std::vector<std::string> modem_args(const char* mode, std::vector<std::string> more = {})
{
    std::vector<std::string> a{"--mode", mode, "--reply-ms", "50", "--connect-ms", "300"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}
}  // namespace e2e

namespace {
using namespace e2e;

TEST(ModemE2E, HayesCallReflashesInCountedModeAndHangsUp)
{
    Bench b;
    ASSERT_TRUE(b.start(modem_args("hayes", {"--dial-number", "0123456"}))) << read_text(b.sim.log_path);
    // The 240 s timeout is kept as given, because load raises only a timeout left at 60 s, to 120
    // s.
    RunResult r = b.load({"-C5", "-G0123456", "-Nfw.hex", "-QX"}, {.timeout_s = 240});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "3| Successful Upload")) << r.out;
    // A Hayes call leaves MODEM.DAT in the bench directory, as the radio call below leaves
    // RADIO.DAT.
    EXPECT_TRUE(exists(b.dir.file("MODEM.DAT")));
    std::string wire = b.wire();
    // The counted mode shows on the wire as the ...PSTNFW command, where a direct reflash sends
    // ...BOOTU.
    EXPECT_TRUE(contains(wire, "...PSTNFW"));
    EXPECT_GE(json_number(wire, "logger_dials"), 1);
    EXPECT_GE(json_number(wire, "hangups"), 1) << wire.substr(0, 2000);
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
    b.expect_flash_holds_image();
}

TEST(ModemE2E, RadioModemCallOnChannel7)
{
    Bench b;
    ASSERT_TRUE(b.start(modem_args("radio", {"--channel", "7"})));
    RunResult r = b.load({"-C5", "-G7", "-Nfw.hex", "-QX"}, {.timeout_s = 240});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Successful Upload")) << r.out;
    EXPECT_TRUE(exists(b.dir.file("RADIO.DAT")));
    std::string wire = b.wire();
    // The channel the simulator saw is the 7 given to -G7.
    EXPECT_EQ(json_number(wire, "channel"), 7);
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
}

TEST(ModemE2E, BtPagedCallPagesFirstThenDialsTheLogger)
{
    Bench b;
    ASSERT_TRUE(b.start(modem_args("hayes", {"--dial-number", "0123456", "--pager", "bt", "--pager-number", "0999"})));
    RunResult r = b.load({"-C5", "-G0123456*0999", "-Nfw.hex", "-QX"}, {.timeout_s = 240});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string wire = b.wire();
    // The logger's number is searched for only from the pager's position on, so the order of the
    // two dials is checked. If the page is missing, the search starts at 0, and the expectation on
    // `page` fails anyway.
    size_t page = wire.find("0999");
    size_t logger = wire.find("0123456", page == std::string::npos ? 0 : page);
    EXPECT_NE(page, std::string::npos) << "the pager is dialled";
    EXPECT_NE(logger, std::string::npos) << "the logger is dialled after the page";
}

TEST(ModemE2E, ModemThatNeverAnswersDialsNothing)
{
    Bench b;
    // With the modem-silent fault the run fails on its own, not by the harness timeout, and the
    // logger is never dialled.
    ASSERT_TRUE(b.start(modem_args("hayes", {"--fault", "modem-silent"})));
    RunResult r = b.load({"-C5", "-G0123456", "-Nfw.hex", "-QX"}, {.timeout_s = 240});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(contains(r.out, "Modem Not Responding")) << r.out;
    EXPECT_EQ(read_text(b.dir.file("vtrelw.err")), "Cannot Connect!!");
    std::string wire = b.wire();
    EXPECT_EQ(json_number(wire, "logger_dials"), 0);
}

TEST(ModemE2E, PhoneListRecordsEveryCall)
{
    Bench b;
    ASSERT_TRUE(b.start(modem_args("hayes", {"--dial-number", "0123456"})));
    // The second number is not the logger's: that call fails, the run goes on.
    write_text(b.dir.file("list.txt"), "G0123456\nG0555\nG0123456\n");
    RunResult r = b.load({"-C5", "-GLlist.txt", "-Nfw.hex", "-QX"}, {.timeout_s = 400});
    EXPECT_FALSE(r.timed_out);
    std::string log = read_text(b.dir.file("uploads.txt"));
    std::vector<std::string> lines;
    // Only lines ended by '\n' are kept, so one result line per call is expected. A last line
    // without a newline would be dropped.
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(log.substr(at, nl - at));
    // Three calls give three lines, the failed call included.
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_TRUE(contains(lines[0], "0123456 - Successful Upload")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "0555 - ")) << lines[1];
    EXPECT_FALSE(contains(lines[1], "Successful")) << lines[1];
    EXPECT_TRUE(contains(lines[2], "0123456 - Successful Upload")) << lines[2];
}

TEST(ModemE2E, MissingListFile)
{
    TempDir dir;
    RunResult r = run_vtrelw({"-C5", "-GLnone.txt", "-QX"}, {dir.path});
    EXPECT_EQ(r.exit_code, 1);
    // vtrelw.err holds the reason, as in the other failing runs.
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "No Phone Number List File");
}
}  // namespace

namespace {
using namespace e2e;

TEST(ModemE2E, LoggerThatNeverConnects)
{
    Bench b;
    // The dials reach the logger's number, but no data record ever reaches the logger.
    ASSERT_TRUE(b.start(modem_args("hayes", {"--fault", "no-carrier:99"})));
    RunResult r = b.load({"-C5", "-G0123456", "-Nfw.hex", "-QX"}, {.timeout_s = 300});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(contains(r.out, "Logger Not Responding")) << r.out;
    EXPECT_EQ(read_text(b.dir.file("vtrelw.err")), "Cannot Connect!!");
    std::string wire = b.wire();
    EXPECT_GE(json_number(wire, "logger_dials"), 1);
    EXPECT_EQ(json_number(wire, "data_records"), 0);
}

TEST(ModemE2E, EscDuringTheRingWaitStillHangsUp)
{
    Bench b;
    // A 60 s connect delay keeps the call ringing long enough for the key. The check below that
    // the run took under 60 s shows the call was given up, not connected.
    ASSERT_TRUE(b.start(modem_args("hayes", {"--connect-ms", "60000"})));
    RunOptions opt;
    opt.timeout_s = 120;
    // Esc is typed once the output shows RINGING.
    opt.replies = {{"RINGING", "\x1b"}};
    RunResult r = b.load({"-C5", "-G0123456", "-Nfw.hex"}, opt);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 60) << "the call was not abandoned at the key";
    std::string wire = b.wire();
    EXPECT_GE(json_number(wire, "logger_dials"), 1);
    // The hang-up command (ATZH0 after the escape) follows the dial.
    size_t dial = wire.find("ATDT");
    ASSERT_NE(dial, std::string::npos);
    EXPECT_NE(wire.find("ATZH0", dial), std::string::npos) << "the hang-up command is sent after Esc";
}

TEST(ModemE2E, InterruptEndsAnUnattendedListRun)
{
    Bench b;
    ASSERT_TRUE(b.start(modem_args("hayes", {"--connect-ms", "60000"})));
    write_text(b.dir.file("list.txt"), "G0123456\nG0123457\nG0123458\n");
    RunOptions opt;
    opt.timeout_s = 120;
    // SIGINT is sent once the output shows RINGING on the first number of the list.
    opt.signals = {{"RINGING", SIGINT}};
    RunResult r = b.load({"-C5", "-GLlist.txt", "-Nfw.hex", "-QX"}, opt);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(r.timed_out);
    // Exactly one dial: the interrupt also stops the two numbers still left in the list.
    EXPECT_EQ(json_number(b.wire(), "logger_dials"), 1) << "no number after the interrupt is called";
    EXPECT_FALSE(contains(read_text(b.dir.file("uploads.txt")), "0123457"));
}
}  // namespace
