// Child processes, with real programs: what goes through the pipe arrives whole, the other
// streams are /dev/null, the exit status comes back, a child that stops reading costs no
// signal, and every child is reaped (detached ones at once).
#include <gtest/gtest.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/spawn.h"
#include "support/test_support.h"

namespace {

// Bytes of every value, more than a pipe holds, with distinct first and last bytes.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 7 + (i >> 9));
    s.front() = 'F';
    s.back() = 'L';
    return s;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, size_t(n));
    return out;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override { dir = enter_temp_cwd(); }
    void TearDown() override { leave_temp_cwd(); }
    std::string dir;
};

TEST_F(SpawnTest, WhatIsWrittenReachesTheChildWhole)
{
    const std::string data = pattern(300 * 1024);
    Child child = spawn_child({"/bin/sh", "-c", "cat > got; exit 5"}, ChildPipe::TO_STDIN);
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(write_to_child(child, data));
    EXPECT_EQ(wait_child(child), 5);
    EXPECT_TRUE(file_text("got") == data);
    EXPECT_EQ(child.pid, -1);
}

TEST_F(SpawnTest, OutputIsReadWholeAndOtherStreamsAreNull)
{
    // cat reads /dev/null (not our input) and ends at once; stderr does not reach us.
    Child child = spawn_child({"/bin/sh", "-c", "cat; echo first; echo hidden >&2; printf last"},
                              ChildPipe::FROM_STDOUT);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(read_all(child.fd), "first\nlast");
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(SpawnTest, ChildThatStopsReadingCostsNoSignal)
{
    Child child = spawn_child({"/bin/sh", "-c", "exit 0"}, ChildPipe::TO_STDIN);
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    while (::kill(pid, 0) == 0 && !::waitpid(pid, nullptr, WNOHANG | WNOWAIT))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(write_to_child(child, pattern(1 << 20)));
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(SpawnTest, AChildThatDoesNotEndIsKilledAtTheWaitsLimit)
{
    // A spooler that hangs must not hold the program: the wait ends and the child is reaped.
    Child stuck = spawn_child({"/bin/sh", "-c", "exec sleep 60"}, ChildPipe::TO_STDIN);
    ASSERT_GT(stuck.pid, 0);
    const pid_t pid = stuck.pid;
    EXPECT_EQ(wait_child(stuck, 100), 128 + SIGKILL);
    EXPECT_EQ(stuck.pid, -1);
    EXPECT_NE(::kill(pid, 0), 0) << "the child is still there";
}

TEST_F(SpawnTest, StatusOfAKilledChildAndOfOneNeverStarted)
{
    Child killed = spawn_child({"/bin/sh", "-c", "kill -9 $$"}, ChildPipe::FROM_STDOUT);
    EXPECT_EQ(wait_child(killed), 128 + 9);
    Child missing = spawn_child({"/nonexistent/program"}, ChildPipe::TO_STDIN);
    EXPECT_EQ(missing.pid, -1);
    EXPECT_EQ(missing.fd, -1);
    EXPECT_EQ(wait_child(missing), -1);
    EXPECT_FALSE(spawn_detached({"/nonexistent/program"}));
}

TEST_F(SpawnTest, AChildLeftInScopeIsReaped)
{
    pid_t pid;
    {
        Child child = spawn_child({"/bin/sh", "-c", "cat > /dev/null"}, ChildPipe::TO_STDIN);
        ASSERT_GT(child.pid, 0);
        pid = child.pid;
        Child moved(std::move(child));
        EXPECT_EQ(child.pid, -1);
        EXPECT_EQ(moved.pid, pid);
    }
    EXPECT_TRUE(reaped(pid));
}

TEST_F(SpawnTest, DetachedProgramRunsOnWithoutBeingOurChild)
{
    ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "sleep 0.2; echo ran > detached"}));
    // Nothing is left for us to reap, even before the program has ended.
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    for (int i = 0; i < 500 && file_text("detached") != "ran\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(file_text("detached"), "ran\n");
}

}  // namespace
