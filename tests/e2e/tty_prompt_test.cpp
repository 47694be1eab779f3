// The terminal screen end to end: vtrelw runs in a detached tmux pane, the test reads the pane
// and types into it. The port prompt is answered, the file picker is cancelled, and the
// program must end with exit code 1; a forced or early end leaves the terminal's mode as it was.
// Keys as a terminal sends them: Alt and unknown sequences are no Esc, a dumb terminal's line
// ends, Backspace and cursor keys work at the plain prompts, and an unattended run never
// waits at a box.
#include <iterator>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/logger_bench.h"
#include "tools/updwriter.h"

namespace {

struct CmdResult {
    int status = -1;   // exit code, or -1 when it could not run or was killed
    std::string out;
};

// Runs a program with argv (no shell) and collects its standard output.
CmdResult run(const std::vector<std::string>& args)
{
    CmdResult r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0)
            ::dup2(null, 2);   // "no server running" and the like
        ::close(fds[0]);
        ::close(fds[1]);
        ::unsetenv("TMUX");   // the test may itself run inside tmux
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
}

bool have_tmux() { return run({"sh", "-c", "command -v tmux >/dev/null 2>&1"}).status == 0; }

std::vector<std::string> split_lines(const std::string& s)
{
    std::vector<std::string> lines;
    std::stringstream ss(s);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// One entry per terminal column (UTF-8 sequences kept whole), so a border drawn as a line
// character counts as one column like any other.
std::vector<std::string> columns(const std::string& line)
{
    std::vector<std::string> cols;
    for (size_t i = 0; i < line.size();) {
        size_t len = 1;
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        cols.push_back(line.substr(i, len));
        i += len;
    }
    return cols;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class TtyPromptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tmux())
            GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/vtrel-tty-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        run_dir_ = dir_;
        socket_ = dir_ + "/tmux.sock";   // a server of our own, gone with the folder
        started_ = true;
    }
    void TearDown() override
    {
        if (!started_)
            return;
        tmux({"kill-server"});
        std::filesystem::remove_all(dir_);
    }

    CmdResult tmux(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return run(args);
    }
    std::string pane() { return tmux({"capture-pane", "-p", "-t", "vt"}).out; }
    void keys(const std::vector<std::string>& k)
    {
        std::vector<std::string> args = {"send-keys", "-t", "vt"};
        args.insert(args.end(), k.begin(), k.end());
        ASSERT_EQ(tmux(args).status, 0);
    }
    std::string exit_record()
    {
        std::ifstream f(run_dir_ + "/exit.txt");
        std::string s;
        std::getline(f, s);
        return s;
    }

    // The status row on which the text appears, as the 54 cells between the frame's borders,
    // checked to sit on the given row of the frame. Empty when the text is not on screen.
    std::string status_row_with(const std::string& text, int frame_row)
    {
        std::vector<std::string> lines = split_lines(pane());
        for (size_t l = 0; l < lines.size(); ++l) {
            if (lines[l].find(text) == std::string::npos)
                continue;
            int top = static_cast<int>(l) - 1 - frame_row;
            if (top < 0)
                return "";
            std::vector<std::string> top_cols = columns(lines[static_cast<size_t>(top)]);
            std::vector<std::string> cols = columns(lines[l]);
            size_t left = 0;
            while (left < top_cols.size() && top_cols[left] == " ")
                ++left;
            if (left + 55 >= cols.size() || cols[left] == " " || cols[left + 55] == " ")
                return "";
            std::string row;
            for (size_t c = left + 1; c <= left + 54; ++c)
                row += cols[c];
            return row;
        }
        return "";
    }

    // Starts vtrelw in a new pane; once it has ended, the pane's terminal mode is written to
    // stty.txt and then the exit record to exit.txt. The shell execs vtrelw, so the pid in
    // vt.pid is vtrelw's.
    // (In run_dir_: the test's folder unless a test names another.)
    void start_then_record_terminal_mode(const std::string& ui, const std::string& args)
    {
        std::filesystem::remove(run_dir_ + "/exit.txt");
        std::filesystem::remove(run_dir_ + "/stty.txt");
        std::string command = ui + "; cd '" + run_dir_ + "' && VTREL_TEMP_DIR='" + dir_ +
                              "/temp' sh -c 'echo $$ > vt.pid; exec \"$0\" " + args + "' '" VTRELW_BIN
                              "'; echo EXIT=$? > exit.tmp; stty -a > stty.txt; mv exit.tmp exit.txt";
        ASSERT_EQ(tmux({"new-session", "-d", "-s", "vt", "-x", "100", "-y", "40", command}).status, 0);
    }
    void expect_ended_with_terminal_as_it_was(const std::string& exit = "EXIT=1")
    {
        ASSERT_TRUE(wait_until([&] { return !exit_record().empty(); })) << "still running; pane:\n" << pane();
        EXPECT_EQ(exit_record(), exit);
        std::ifstream f(run_dir_ + "/stty.txt");
        std::string mode((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
        EXPECT_NE(mode.find(" echo "), std::string::npos) << mode;
        tmux({"kill-session", "-t", "vt"});
    }

    std::string dir_, run_dir_, socket_;
    bool started_ = false;
};

std::string centred(const std::string& text)
{
    int margin = (54 - static_cast<int>(text.size()) + 1) / 2;
    std::string row(static_cast<size_t>(margin), ' ');
    row += text;
    row.resize(54, ' ');
    return row;
}

TEST_F(TtyPromptTest, PortPromptThenCancelledFilePickerEndsWithExitCode1)
{
    { std::ofstream(dir_ + "/firmware.hex") << ":00000001FF\n"; }
    std::string command = "unset VTREL_UI; cd '" + dir_ + "' && VTREL_TEMP_DIR='" + dir_ + "/temp' '" VTRELW_BIN
                          "'; echo EXIT=$? > '" + dir_ + "/exit.txt'";
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "vt", "-x", "100", "-y", "40", command}).status, 0);

    const std::string prompt = "Please Enter Com Port Number: _";
    std::string row;
    ASSERT_TRUE(wait_until([&] { return !(row = status_row_with(prompt, 2)).empty(); }))
        << "no framed port prompt on status row 2; pane:\n" << pane();
    EXPECT_EQ(row, centred(prompt));
    EXPECT_NE(pane().find("KVX Vantrel"), std::string::npos) << "the frame carries the window title";

    keys({"1", "2", "BSpace", "5"});
    const std::string fifteen = "Please Enter Com Port Number: 15_";
    ASSERT_TRUE(wait_until([&] { return !(row = status_row_with(fifteen, 2)).empty(); }))
        << "port 15 not shown; pane:\n" << pane();
    EXPECT_EQ(row, centred(fifteen));

    keys({"Enter"});
    ASSERT_TRUE(wait_until([&] {
        std::string p = pane();
        return p.find("F/W File") != std::string::npos && p.find("firmware.hex") != std::string::npos;
    })) << "no file picker; pane:\n" << pane();
    EXPECT_EQ(pane().find("Please Enter Com Port Number"), std::string::npos);

    keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return !exit_record().empty(); })) << "still running; pane:\n" << pane();
    EXPECT_EQ(exit_record(), "EXIT=1");
    EXPECT_TRUE(wait_until([&] { return tmux({"has-session", "-t", "vt"}).status != 0; }));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/temp/DEBUG.TXT")) << "the Debug Window was never opened";
}

TEST_F(TtyPromptTest, ThreeCloseSignalsEndAtOnceAndLeaveTheTerminalAsItWas)
{
    for (const char* ui : {"unset VTREL_UI", "export VTREL_UI=plain"}) {
        SCOPED_TRACE(ui);
        start_then_record_terminal_mode(ui, "");
        ASSERT_TRUE(wait_until([&] { return pane().find("Com Port Number") != std::string::npos; }))
            << "no port prompt; pane:\n" << pane();
        pid_t pid = 0;
        std::ifstream(run_dir_ + "/vt.pid") >> pid;
        ASSERT_GT(pid, 0);
        // Three different signals: none can merge with another while pending.
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            ::kill(pid, sig);
        expect_ended_with_terminal_as_it_was();
    }
}

// Ctrl+P hands the status screen to the printer spooler: lp found on PATH gets the rows as
// text on its input, and what lp says never reaches the screen.
TEST_F(TtyPromptTest, CtrlPPrintsTheScreenThroughLp)
{
    {
        std::ofstream lp(dir_ + "/lp");
        lp << "#!/bin/sh\necho request id is fake-1\ncat > printed.tmp && mv printed.tmp printed.txt\n";
    }
    std::filesystem::permissions(dir_ + "/lp", std::filesystem::perms::owner_all);
    start_then_record_terminal_mode("unset VTREL_UI; export PATH='" + dir_ + "':\"$PATH\"", "");
    ASSERT_TRUE(wait_until([&] { return pane().find("Com Port Number") != std::string::npos; }))
        << "no port prompt; pane:\n" << pane();
    keys({"C-p"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_ + "/printed.txt"); })) << "lp got nothing";
    std::ifstream f(dir_ + "/printed.txt");
    std::string printed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(printed.find("Please Enter Com Port Number: _"), std::string::npos) << printed;
    EXPECT_EQ(pane().find("request id"), std::string::npos) << pane();
    keys({"Escape"});
    expect_ended_with_terminal_as_it_was();
}

TEST_F(TtyPromptTest, PlainRendererGivesTheTerminalBackOnAnEarlyExit)
{
    // Esc at the file prompt ends the process from inside the prompt.
    start_then_record_terminal_mode("export VTREL_UI=plain", "-CU");
    ASSERT_TRUE(wait_until([&] { return pane().find("file?") != std::string::npos; })) << "pane:\n" << pane();
    keys({"Escape"});
    expect_ended_with_terminal_as_it_was();
}

TEST_F(TtyPromptTest, TerminalTooSmallSaysSoAndStillTakesKeys)
{
    std::string command = "unset VTREL_UI; cd '" + dir_ + "' && VTREL_TEMP_DIR='" + dir_ + "/temp' '" VTRELW_BIN
                          "'; echo EXIT=$? > '" + dir_ + "/exit.txt'";
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "vt", "-x", "40", "-y", "6", command}).status, 0);
    ASSERT_TRUE(wait_until([&] { return pane().find("terminal too small") != std::string::npos; }))
        << "no note; pane:\n" << pane();
    // The prompt still works in whatever fits: Esc ends the run as at full size.
    keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return !exit_record().empty(); })) << "still running; pane:\n" << pane();
    EXPECT_EQ(exit_record(), "EXIT=1");
}

TEST_F(TtyPromptTest, UnattendedRunNeverWaitsForABox)
{
    // A container of a newer format: a warning box, then the end. Its text is still there once
    // the screen has gone.
    std::vector<uint8_t> image(0x100, 0x11);
    updwriter::Header h = updwriter::simple_header(549, 3, updwriter::section_from_bytes(image.data(), 0, 0xFF));
    h.format_version = 3;
    ASSERT_TRUE(updwriter::write_container(dir_ + "/new.upd", {h}));
    for (const char* ui : {"unset VTREL_UI", "export VTREL_UI=plain"}) {
        SCOPED_TRACE(ui);
        start_then_record_terminal_mode(ui, "-CF -Nnew.upd -QX 2>err.txt");
        expect_ended_with_terminal_as_it_was();
        const std::string err = read_text(dir_ + "/err.txt");
        EXPECT_NE(err.find("The selected file (new.upd) is in a newer format not supported"), std::string::npos) << err;
        const std::string final_message = read_text(dir_ + "/vtrelw.err");
        EXPECT_EQ(final_message.rfind("The selected file (new.upd) is in a newer format", 0), 0u) << final_message;
        std::remove((dir_ + "/vtrelw.err").c_str());
    }
}

TEST_F(TtyPromptTest, DumbTerminalPromptsTakeTheKeysOfATerminal)
{
    // TERM=dumb: the plain renderer on a terminal. Backspace is DEL and Enter a line feed there;
    // cursor and function keys and Alt send escape sequences, which are no Esc.
    start_then_record_terminal_mode("unset VTREL_UI; export TERM=dumb", "");
    ASSERT_TRUE(wait_until([&] { return pane().find("Com Port Number: _") != std::string::npos; })) << pane();
    keys({"7", "BSpace", "5", "Up", "F1", "M-a", "Left"});
    keys({"Enter"});
    ASSERT_TRUE(wait_until([&] { return pane().find("file?") != std::string::npos; })) << pane();
    EXPECT_NE(pane().find("Com Port Number: 5_"), std::string::npos) << pane();
    EXPECT_EQ(pane().find("Com Port Number: 75_"), std::string::npos) << pane();
    // The typed name is echoed, Backspace taking back a character.
    keys({"a", "b", "BSpace", "F1", "Down", "c"});
    EXPECT_TRUE(wait_until([&] { return pane().find("file? ac") != std::string::npos; })) << pane();
    keys({"Escape"});
    expect_ended_with_terminal_as_it_was();
}

TEST_F(TtyPromptTest, AltKeysAndUnknownSequencesDoNotAbortATransfer)
{
    e2e::Bench b;
    ASSERT_TRUE(b.start({}));
    run_dir_ = b.dir.path;
    start_then_record_terminal_mode("unset VTREL_UI", "-C5 -Nfw.hex");
    ASSERT_TRUE(wait_until([&] { return pane().find("Code = ") != std::string::npos; }, 30000)) << pane();
    // Alt+a, Alt+x, and the start of a bracketed paste that no terminal description names.
    keys({"M-a", "M-x"});
    keys({"-H", "1b", "5b", "32", "30", "30", "7e"});
    ASSERT_TRUE(wait_until([&] { return pane().find("Successful Upload") != std::string::npos; }, 60000)) << pane();
    EXPECT_EQ(pane().find("User Aborted"), std::string::npos) << pane();
    keys({"Escape"});   // the session menu: the Esc key itself ends the run
    expect_ended_with_terminal_as_it_was("EXIT=0");
    b.wire();
    b.expect_flash_holds_image();
}

}  // namespace
