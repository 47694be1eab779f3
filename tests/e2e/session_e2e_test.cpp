// The binary's start, command line, prompts and end, without a device.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small logger image that identifies (signature "M9TEST").
std::string small_image_hex()
{
    std::vector<uint8_t> img(0x40, 0);
    img[4] = 0x10;   // the signature follows at 0x10
    for (int i = 0; i < 6; ++i)
        img[0x10 + i] = static_cast<uint8_t>("M9TEST"[i]);
    return hex_from_image(img);
}

// Runs vtrelw on a pseudo-terminal as its standard input, output and error, with TERM=xterm and
// no VTREL_UI, so that it draws with the curses screen. Returns everything the terminal got;
// *exit_code is -1 when it had to be killed.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& cwd, int* exit_code)
{
    std::vector<std::string> argv_s{vtrelw_path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s{"TERM=xterm", "PATH=/usr/bin:/bin", "VTREL_TEMP_DIR=" + cwd + "/temp"};
    std::vector<char*> argv, env;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s)
        env.push_back(e.data());
    env.push_back(nullptr);
    struct winsize ws = {40, 100, 0, 0};
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
    }
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;   // the terminal's other side is closed: the program has ended
        out.append(buf, static_cast<size_t>(n));
    }
    // The terminal closes as the program ends; give it until the deadline to be gone.
    int status = 0;
    pid_t done = 0;
    while (pid > 0 && (done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        ::usleep(10000);
    if (pid > 0 && done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
    }
    *exit_code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (master >= 0)
        ::close(master);
    return out;
}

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

// Under -QX a refused command line is a final message like any other: it replaces an older
// vtrelw.err, word for word as standard error gives it.
TEST(SessionE2E, RefusalsUnderQuietXGoToTheErrorFile)
{
    TempDir dir;
    write_text(dir.file("fw.hex"), small_image_hex());
    std::vector<std::string> twenty(19, "-C7");
    twenty.push_back("-QX");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {twenty, "too many arguments"},
        {{"-N" + std::string(260, 'f'), "-QX"}, "at most 259"},
        {{"@" + dir.file("no-such-args.txt"), "-QX"}, "no-such-args.txt"},
        {{"-QX", std::string(1000, 'x')}, "argument text too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_text(dir.file("vtrelw.err"), "Successful Upload");
        RunResult r = run_vtrelw(c.args, {dir.path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ("vtrelw: " + read_text(dir.file("vtrelw.err")) + "\n", r.err);
    }
    // Without -QX an older error file is left as it was.
    write_text(dir.file("vtrelw.err"), "Successful Upload");
    RunResult r = run_vtrelw({"-N" + std::string(260, 'f')}, {dir.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "Successful Upload");
}

// The line as written names fw.hex.old; cut at 499 characters it would name fw.hex.
TEST(SessionE2E, OverlongIndirectionLineIsRefusedNotCut)
{
    TempDir dir;
    write_text(dir.file("fw.hex"), small_image_hex());
    write_text(dir.file("fw.hex.old"), small_image_hex());
    std::string head = "-CF -QX ";
    std::string padding(499 - head.size() - std::string(" -Nfw.hex").size(), 'p');
    write_text(dir.file("args.txt"), head + padding + " -Nfw.hex.old\n");
    RunResult r = run_vtrelw({"@args.txt"}, {dir.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "first line of indirection file args.txt is longer than 499 characters");
    EXPECT_FALSE(exists(dir.file("fw.bin")));
    EXPECT_FALSE(exists(dir.file("fw.hex.bin")));
}

// With the curses screen up, a refusal is written once the screen is given back (after the
// terminal leaves its full-screen mode), where it stays readable.
TEST(SessionE2E, RefusalIsShownAfterTheScreenEnds)
{
    TempDir dir;
    int code = -2;
    std::string out = run_on_terminal({"-N" + std::string(260, 'f'), "-QX"}, dir.path, &code);
    EXPECT_EQ(code, 1);
    const std::string leave_full_screen = "\x1b[?1049l";
    size_t screen_end = out.rfind(leave_full_screen);
    ASSERT_NE(out.find("\x1b[?1049h"), std::string::npos) << "the curses screen never started";
    ASSERT_NE(screen_end, std::string::npos) << "the curses screen never ended";
    size_t message = out.rfind("at most 259");
    ASSERT_NE(message, std::string::npos) << "no refusal on the terminal";
    EXPECT_GT(message, screen_end) << "the refusal was written while the screen was up";
    EXPECT_TRUE(contains(read_text(dir.file("vtrelw.err")), "at most 259"));
}

// A port-table line that cannot be used (a host name where an IPv4 address belongs) is
// refused by name, and its number opens nothing: port 7 is "Not Available".
TEST(SessionE2E, UnusablePortTableLineMakesItsNumberNotAvailable)
{
    TempDir dir;
    write_text(dir.file("fw.hex"), small_image_hex());
    write_text(dir.file("COMPORTS.INI"), "# bench\n7 tcp:localhost:4001 adapter\n");
    RunResult r = run_vtrelw({"-C7", "-QX", "-Nfw.hex"}, {dir.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "Com Port 7 Not Available");
    EXPECT_TRUE(contains(r.err, "vtrelw: COMPORTS.INI line 2: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "; port 7 is Not Available\n")) << r.err;

    RunResult list = run_vtrelw({"--list-ports"}, {dir.path});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_TRUE(contains(list.err, "COMPORTS.INI line 2: ")) << list.err;
    EXPECT_FALSE(contains("\n" + list.out, "\n7 ")) << list.out;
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
