// The serial backend on real pseudo-terminals: the link opens the slave through the port
// table, the test plays the device on the master.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/link.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the serial backend on a real pseudo-terminal and measures time by the wall clock. SetUp
// opens a pty master and clears VTREL_COMPORTS in a temporary directory. It then writes a
// COMPORTS.INI that maps port 7 to the pty slave, port 8 to a device that does not exist and port
// 9 to /dev/null. Each test opens a port through that table and plays the device with plain write
// and poll on the master. The tests cover the raw termios settings, the read grain, chunked
// receive buffering, purge's silence rule and its upper bound, exclusive opening across processes,
// handed-over descriptors, and detection of stalled or vanished devices. TearDown closes the link,
// then closes a handed-over descriptor itself, then closes the master.
long ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

constexpr uint16_t PTY_PORT = 7;

class SerialLinkTest : public ::testing::Test {
protected:
    int master = -1;
    std::string slave;

    void SetUp() override
    {
        reset_process_state();
        enter_temp_cwd();
        unsetenv("VTREL_COMPORTS");
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
        write_table("7 " + slave + " Bench pty\n8 /dev/vtrel-no-such-device\n9 /dev/null\n");
    }

    void TearDown() override
    {
        link_close();
        // The link never closes a handed-over descriptor, so TearDown closes it and resets both
        // fields; otherwise the next test would start with a stale handle.
        if (link_state.comms_handle_given && link_state.comms_handle >= 0)
            ::close(link_state.comms_handle);
        link_state.comms_handle = -1;
        link_state.comms_handle_given = false;
        if (master >= 0)
            ::close(master);
        leave_temp_cwd();
    }

    static void write_table(const std::string& text)
    {
        write_text("COMPORTS.INI", text);
    }

    // Everything the master receives within the time given.
    std::vector<uint8_t> master_read(size_t want, int timeout_ms = 1000)
    {
        std::vector<uint8_t> got;
        auto start = Clock::now();
        // Stops once `want` bytes are in or the time is up. Polling in 20 ms steps lets a silent
        // master end by timeout rather than block.
        while (got.size() < want && ms_since(start) < timeout_ms) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                uint8_t buf[256];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }
};

TEST_F(SerialLinkTest, RawModePassesEveryByteUnchangedBothWays)
{
    ASSERT_TRUE(link_open(PTY_PORT, 19200));
    // Besides ordinary data, the list holds CR, LF, XON, XOFF, Ctrl-C, Ctrl-Z, DEL and 0xFF. A
    // terminal left in cooked mode could translate each of these or act on it.
    const std::vector<uint8_t> bytes = {0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x1A, 0x7F, 0xFF, 0x0D};

    link_write_bytes(bytes.data(), bytes.size());
    // Asking for one byte more than was sent makes the read wait the full 200 ms, so any added or
    // translated byte would show up.
    EXPECT_EQ(master_read(bytes.size() + 1, 200), bytes) << "output must not be translated";

    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> got;
    uint8_t b;
    auto start = Clock::now();
    while (got.size() < bytes.size() && ms_since(start) < 1000)
        if (link_read_byte(&b))
            got.push_back(b);
    EXPECT_EQ(got, bytes) << "input must not be translated or eaten by XON/XOFF";
    EXPECT_TRUE(master_read(1, 50).empty()) << "nothing may be echoed back";

    struct termios tio;
    ASSERT_EQ(tcgetattr(link_state.comms_handle, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    // Expects 8 data bits, no parity, one stop bit, no hardware flow control, and the modem-status
    // and receiver flags set.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
    EXPECT_TRUE(link_has_modem_lines());
}

TEST_F(SerialLinkTest, SilentReadWaitsTenMilliseconds)
{
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    uint8_t b;
    auto start = Clock::now();
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(link_read_byte(&b));
    long spent = ms_since(start);
    // Five silent reads must take at least five grains each, with at most 100 ms of slack for
    // scheduling.
    EXPECT_GE(spent, 5 * LINK_READ_TIMEOUT_MS);
    EXPECT_LT(spent, 5 * LINK_READ_TIMEOUT_MS + 100);
    EXPECT_FALSE(link_peer_closed());
}

TEST_F(SerialLinkTest, ReadWaitingTakesOnlyBytesThatHaveArrived)
{
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    const std::vector<uint8_t> bytes = {0x0A, 0xA3, 0x5D, 0x0D};
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    uint8_t b = 0;
    auto start = Clock::now();
    // Waits until the first byte has arrived; the loop body is empty on purpose.
    while (!link_read_byte(&b) && ms_since(start) < 1000) {
    }
    std::vector<uint8_t> got = {b};
    // The rest came with the first byte: it is there to be taken without waiting.
    while (link_read_waiting(&b))
        got.push_back(b);
    EXPECT_EQ(got, bytes);
    start = Clock::now();
    // Fifty calls finishing in under five grains means link_read_waiting returns at once on a
    // silent line.
    for (int i = 0; i < 50; i++)
        EXPECT_FALSE(link_read_waiting(&b));
    EXPECT_LT(ms_since(start), 5 * LINK_READ_TIMEOUT_MS) << "a silent line is not waited for";
}

// A burst is taken from the device in one read and handed out byte by byte; what was taken
// but not handed out counts as received, is dropped by a purge and forgotten by a reopen.
TEST_F(SerialLinkTest, BurstIsReadAtOnceAndHandedOutInOrder)
{
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    // Sending 44 bytes more than one chunk makes the first read take a whole chunk. The i × 7 + 1
    // pattern makes any reordering or loss visible.
    std::vector<uint8_t> bytes(SERIAL_RX_CHUNK + 44);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The pause lets the whole burst reach the slave before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<uint8_t> got;
    uint8_t b = 0;
    ASSERT_TRUE(link_read_byte(&b));
    got.push_back(b);
    EXPECT_EQ(link_rx_pending(), SERIAL_RX_CHUNK - 1) << "one read took a whole chunk";
    while (got.size() < bytes.size() && link_read_byte(&b))
        got.push_back(b);
    EXPECT_EQ(got, bytes);

    ASSERT_EQ(write(master, "XYZ", 3), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(link_read_byte(&b));
    // Of "XYZ", one byte has been handed out and two are still held; the purge must drop those two
    // as well.
    EXPECT_EQ(link_rx_pending(), 2u);
    link_purge();
    EXPECT_EQ(link_rx_pending(), 0u);
    EXPECT_FALSE(link_read_byte(&b));

    ASSERT_EQ(write(master, "PQ", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(link_read_byte(&b));
    // "Q" is still held from "PQ" here, and the reopen must forget it.
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    EXPECT_EQ(link_rx_pending(), 0u) << "a reopened port starts with nothing taken";
}

TEST_F(SerialLinkTest, PurgeReturnsOnlyAfterTenMillisecondsOfSilence)
{
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    constexpr int BYTES = 25;
    std::atomic<long> written_at[BYTES];   // ms after start, -1 until written
    for (auto& t : written_at)
        t = -1;
    auto start = Clock::now();
    // A 4 ms gap is below the 10 ms grain, so the line never falls silent while the chatter runs.
    std::thread chatter([&] {   // a byte every 4 ms for about 100 ms
        for (int i = 0; i < BYTES; i++) {
            uint8_t c = static_cast<uint8_t>('a' + i);
            // Stamped after the write: a byte stamped before the purge returned was surely
            // written before it, even if this thread is descheduled in between.
            (void)!write(master, &c, 1);
            written_at[i] = ms_since(start);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    // The purge starts about 2 ms in, while bytes are still arriving.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    link_purge();
    long returned = ms_since(start);
    chatter.join();
    long last_before = 0;
    int after = 0;
    // last_before is the last byte written no later than the purge's return; after counts the
    // bytes written later.
    for (auto& t : written_at) {
        if (t <= returned)
            last_before = std::max(last_before, t.load());
        else
            after++;
    }
    // The 1 ms margin allows for the millisecond rounding of both timestamps.
    EXPECT_GE(returned - last_before, LINK_READ_TIMEOUT_MS - 1) << "purge must end only after 10 ms of silence";
    std::vector<uint8_t> rest;
    uint8_t b;
    while (link_read_byte(&b))
        rest.push_back(b);
    // Anything still readable must come from bytes written after the purge returned.
    EXPECT_LE(rest.size(), static_cast<size_t>(after)) << "only bytes sent after the purge may be left";
}

TEST_F(SerialLinkTest, OpenIsExclusiveUntilClosedAndReopenClosesFirst)
{
    // Another process (another copy of the loader) cannot open the port while it is ours.
    auto other_copy_opens = [] {
        pid_t pid = fork();
        if (pid == 0) {
            // Without this, the child's link_open would take the port as already open and close it
            // first.
            link_state.comms_handle = -1;   // forget the parent's descriptor without closing it
            _exit(link_open(PTY_PORT, 19200) ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Exit status 1 means the child managed to open the port.
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    };
    ASSERT_TRUE(link_open(PTY_PORT, 19200));
    EXPECT_FALSE(other_copy_opens());
    ASSERT_TRUE(link_open(PTY_PORT, 9600)) << "a reopen must close the port before opening it";
    EXPECT_FALSE(other_copy_opens());
    link_close();
    EXPECT_FALSE(link_is_open());
    // Once the parent has closed the port, another process can open it.
    EXPECT_TRUE(other_copy_opens());
}

TEST_F(SerialLinkTest, OpenFailsWithoutAUsableDevice)
{
    struct Case {
        uint16_t port;
        uint32_t baud;
        const char* why;
    };
    const Case cases[] = {
        {8, 19200, "table names a device that does not exist"},
        {9, 19200, "table names something that is not a serial device"},
        {199, 19200, "default number of an absent USB adapter"},
        {PTY_PORT, 12345, "unsupported speed"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(link_open(c.port, c.baud)) << c.why;
        EXPECT_FALSE(link_is_open()) << c.why;
    }
    uint8_t b;
    // After only failed opens there is no channel, so a read fails.
    EXPECT_FALSE(link_read_byte(&b));
    ASSERT_TRUE(link_open(PTY_PORT, 19200)) << "a failed open leaves the port free";
}

TEST_F(SerialLinkTest, HandedOverDeviceIsConfiguredButNeverClosed)
{
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    link_state.comms_handle = fd;
    link_state.comms_handle_given = true;

    // The given descriptor is used as it is: link_open only applies settings, here non-canonical
    // input at 2400 baud.
    ASSERT_TRUE(link_open(PTY_PORT, 2400));
    EXPECT_EQ(link_state.comms_handle, fd);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);
    EXPECT_EQ(cfgetispeed(&tio), B2400);

    link_close();
    // F_GETFD succeeding shows the descriptor is still open after each close call.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(link_is_open()) << "the handed-over device stays the channel";
    link_hangup_close();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(link_state.comms_handle, fd);

    ASSERT_TRUE(link_open(PTY_PORT, 9600)) << "reconfigured without reopening";
    link_write_text("hi");
    EXPECT_EQ(master_read(2), (std::vector<uint8_t>{'h', 'i'}));
}

TEST_F(SerialLinkTest, PurgeOfALineThatNeverFallsSilentEnds)
{
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    std::atomic<bool> stop{false};
    // The 10 s bound ends the thread even if the purge never returns; the 2 ms gap keeps the line
    // from ever going quiet for a grain.
    std::thread chatter([&] {   // a byte every 2 ms until the purge has returned (10 s at most)
        auto start = Clock::now();
        while (!stop && ms_since(start) < 10000) {
            (void)!write(master, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto start = Clock::now();
    link_purge();
    long returned = ms_since(start);
    stop = true;
    chatter.join();
    // (It may end sooner when this busy machine leaves the chatter silent for 10 ms.)
    EXPECT_LT(returned, LINK_PURGE_MAX_MS + 1000);
}

TEST_F(SerialLinkTest, DeviceThatStopsTakingBytesCountsAsGone)
{
    constexpr int STALL_MS = 400;
    // The stall limit is set before opening. The 1 MiB write cannot fit the pty buffer.
    link_state.write_stall_ms = STALL_MS;
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    // Nobody reads the master: the pty fills up and the write stalls.
    std::vector<uint8_t> lots(1 << 20, 'A');
    auto start = Clock::now();
    link_write_bytes(lots.data(), lots.size());
    // The write gives up after about the stall limit, with up to 2 s of slack, and the device is
    // then reported gone.
    EXPECT_GE(ms_since(start), STALL_MS - 1);
    EXPECT_LT(ms_since(start), STALL_MS + 2000);
    EXPECT_TRUE(link_peer_closed());
    auto again = Clock::now();
    link_write_text("next record");   // no second stall
    link_flush();
    // Once the device is marked gone, later writes and the flush return at once instead of
    // stalling again.
    EXPECT_LT(ms_since(again), STALL_MS / 2);
    // Opening the port again starts afresh.
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    EXPECT_FALSE(link_peer_closed());
}

TEST_F(SerialLinkTest, DeviceThatGoesAwayIsSeenAsGone)
{
    ASSERT_TRUE(link_open(PTY_PORT, 9600));
    // Closing the master hangs up the slave that the link holds open.
    close(master);
    master = -1;
    uint8_t b;
    auto start = Clock::now();
    EXPECT_FALSE(link_read_byte(&b));
    EXPECT_GE(ms_since(start), LINK_READ_TIMEOUT_MS - 1) << "the read grain holds on a dead device";
    EXPECT_TRUE(link_peer_closed());
    auto w = Clock::now();
    link_write_text("lost");   // must not hang or raise a signal
    link_flush();
    EXPECT_LT(ms_since(w), 1000);
}

}  // namespace
