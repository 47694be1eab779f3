// The TCP backend against a real listening socket on 127.0.0.1: TCP.INI handling with its
// traces, the receive thread and its ring, reopening, and the peer going away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "console/screen.h"
#include "link/link.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since t, measured on the steady clock so a change of the wall clock cannot
// stretch or cut short the tests' two-second bounds.
long ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Returns the CPU seconds used by the whole process, including the link's receive thread. The spin
// test compares this figure with the wall time that passed.
double process_cpu_s()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each test starts from a reset process state and a temporary working directory, where TCP.INI,
// COMPORTS.INI and DEBUG.TXT are written. It also gets a loopback listener that the link under
// test connects to.
class TcpLinkTest : public ::testing::Test {
protected:
    int listener = -1;
    uint16_t port = 0;
    std::string dir;

    void SetUp() override
    {
        reset_process_state();
        dir = enter_temp_cwd();
        setenv("VTREL_TEMP_DIR", dir.c_str(), 1);
        unsetenv("VTREL_COMPORTS");
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed sockaddr asks for port 0, so the kernel picks a free port. getsockname then
        // reads that port back, and address() and the '@' substitution are built from it.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // Connections that are not yet accepted complete against this backlog of 4. That is why
        // link_open can succeed before accept_peer is called.
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }

    void TearDown() override
    {
        // The link is closed first so that no receive thread outlives the test. The environment
        // and working directory are restored afterwards for the next test.
        link_close();
        debug_window_close();
        close(listener);
        unsetenv("VTREL_TEMP_DIR");
        leave_temp_cwd();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    int accept_peer()
    {
        // Waits up to 2 s for the link's pending connection. On timeout it returns -1, so the
        // caller's ASSERT_GE fails instead of the test blocking in accept.
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return -1;
        return accept(listener, nullptr, nullptr);
    }

    // Opens port 0 from TCP.INI with the Debug Window open; returns the trace it left.
    std::string traced_open(uint16_t link_port, bool* ok)
    {
        // The Debug Window is open only around link_open, so DEBUG.TXT holds just the trace of
        // this open. The caller compares that trace exactly.
        debug_window_open();
        *ok = link_open(link_port, 19200);
        debug_window_close();
        return read_text(dir + "/DEBUG.TXT");
    }

    // Reads until n bytes arrived or two seconds passed.
    static std::vector<uint8_t> read_bytes(size_t n)
    {
        std::vector<uint8_t> got;
        auto start = Clock::now();
        uint8_t b;
        // If the time runs out this returns fewer than n bytes, so the caller's comparison fails
        // and shows what did arrive.
        while (got.size() < n && ms_since(start) < 2000)
            if (link_read_byte(&b))
                got.push_back(b);
        return got;
    }
};

TEST_F(TcpLinkTest, TcpIniLinesAndTheirTraces)
{
    struct Case {
        const char* ini;   // nullptr: no TCP.INI; "@" stands for the listener's address
        bool opens;
        const char* trace;
    };
    // What the cases show: with no file the open fails and leaves no trace. An address without a
    // port fails after the address line alone. A non-numeric port, or a host name, still gets a
    // socket but fails to connect. Only a numeric address with a port opens, and any line after
    // the first is ignored.
    const Case cases[] = {
        {nullptr, false, ""},
        {"127.0.0.1\n", false, "TCP Address = 127.0.0.1"},
        {"127.0.0.1:abc\n", false, "TCP Address = 127.0.0.1:abc\nSocket OK\nConnected Failed!!\n"},
        {"localhost:@\n", false, "TCP Address = localhost:@\nSocket OK\nConnected Failed!!\n"},
        {"127.0.0.1:@\nignored second line\n", true, "TCP Address = 127.0.0.1:@\nSocket OK\nConnected OK\n"},
    };
    for (const Case& c : cases) {
        auto fill = [&](std::string s) {
            for (size_t at; (at = s.find('@')) != std::string::npos;)
                s.replace(at, 1, std::to_string(port));
            return s;
        };
        // The file is removed before each case so the previous case's TCP.INI cannot reach the
        // no-file case.
        std::remove("TCP.INI");
        if (c.ini)
            write_text("TCP.INI", fill(c.ini));
        bool ok = false;
        std::string trace = traced_open(0, &ok);
        SCOPED_TRACE(c.ini ? c.ini : "(no TCP.INI)");
        EXPECT_EQ(ok, c.opens);
        EXPECT_EQ(link_is_open(), c.opens);
        EXPECT_EQ(trace, fill(c.trace));
        // Closing after each case keeps link_is_open meaningful for the next case's open.
        link_close();
    }
}

TEST_F(TcpLinkTest, PortTableEntryConnectsLikeTcpIni)
{
    // The entry maps port 12 to a "tcp:" address. The text after the address is a description.
    write_text("COMPORTS.INI", "12 tcp:" + address() + " Network adapter\n");
    bool ok = false;
    std::string trace = traced_open(12, &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(link_has_modem_lines()) << "a TCP connection has no DTR or RTS";
    EXPECT_EQ(trace, "TCP Address = " + address() + "\nSocket OK\nConnected OK\n");
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "K", 1, 0), 1);
    EXPECT_EQ(read_bytes(1), std::vector<uint8_t>{'K'});
    close(peer);
}

TEST_F(TcpLinkTest, BytesTravelIntactBothWaysAcrossTheRingWrap)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);

    // Every byte value from 0 to 255 is sent, so any value the link altered or dropped would show
    // as a mismatch.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<uint8_t>(i);
    link_write_bytes(all.data(), all.size());
    std::vector<uint8_t> got(256);
    size_t have = 0;
    // TCP may deliver the 256 bytes in pieces, so recv is looped. A result of 0 or less means the
    // connection closed or failed.
    while (have < got.size()) {
        ssize_t n = recv(peer, got.data() + have, got.size() - have, 0);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, all);

    // Two bursts of 1000: the second crosses the end of the 1024-byte ring.
    for (int burst = 0; burst < 2; burst++) {
        std::vector<uint8_t> data(1000);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i * 7 + burst + (i >> 8));
        ASSERT_EQ(send(peer, data.data(), data.size(), 0), 1000);
        EXPECT_EQ(read_bytes(1000), data) << "burst " << burst;
    }
    uint8_t b;
    EXPECT_FALSE(link_read_byte(&b));
    close(peer);
}

TEST_F(TcpLinkTest, BurstLargerThanTheRingWaitsInsteadOfOverwriting)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    // A memory read answers with several KiB at once; nothing may be lost while the reader
    // is busy elsewhere.
    std::vector<uint8_t> data(7000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    // 7000 bytes is nearly seven times the ring. The pause lets the receive thread fill the ring
    // before any read, so it has to hold back the rest rather than overwrite bytes still unread.
    ASSERT_EQ(send(peer, data.data(), data.size(), 0), 7000);
    usleep(50000);
    EXPECT_EQ(read_bytes(7000), data);
    close(peer);
}

TEST_F(TcpLinkTest, ReopenStartsWithAnEmptyRingAndNoBytesOfTheOldConnection)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int old_peer = accept_peer();
    ASSERT_GE(old_peer, 0);
    std::atomic<bool> stop{false};
    // Sends 64 bytes of 0xAA about every millisecond. MSG_NOSIGNAL makes a send on a dead
    // connection return an error instead of raising SIGPIPE, and such an error ends the loop as
    // well as stop does.
    std::thread chatter([&] {   // the old device keeps talking through the reopen
        uint8_t junk[64];
        std::fill(std::begin(junk), std::end(junk), 0xAA);
        while (!stop && send(old_peer, junk, sizeof junk, MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto start = Clock::now();
    // Waits until the ring holds at least 100 unread old bytes, so the reopen really has stale
    // data to discard.
    while (link_rx_pending() < 100 && ms_since(start) < 2000)
        std::this_thread::yield();
    ASSERT_GE(link_rx_pending(), 100) << "unread bytes of the old connection";

    // The link is reopened without a link_close in between.
    ASSERT_TRUE(link_open(0, 19200));
    uint8_t b;
    EXPECT_FALSE(link_read_byte(&b)) << "the ring must be empty after a reopen";
    int new_peer = accept_peer();
    ASSERT_GE(new_peer, 0);
    // The pause gives any stray 0xAA byte time to reach the ring, so a leak would show up in the
    // reads below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<uint8_t> fresh(50, 0x55);
    ASSERT_EQ(send(new_peer, fresh.data(), fresh.size(), 0), 50);
    EXPECT_EQ(read_bytes(50), fresh);
    EXPECT_FALSE(link_read_byte(&b));

    stop = true;
    chatter.join();
    close(old_peer);
    close(new_peer);
}

TEST_F(TcpLinkTest, PeerDisconnectEndsTheReceiveThread)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "XY", 2, 0), 2);
    close(peer);

    auto start = Clock::now();
    // The receive thread raises tcp_peer_gone. The loop yields until then, bounded at 2 s.
    while (!link_state.tcp_peer_gone && ms_since(start) < 2000)
        std::this_thread::yield();
    ASSERT_TRUE(link_state.tcp_peer_gone);
    // link_peer_closed stays false while received bytes remain in the ring, and turns true once
    // they are read.
    EXPECT_FALSE(link_peer_closed()) << "bytes sent before the close are still to be read";
    EXPECT_EQ(read_bytes(2), (std::vector<uint8_t>{'X', 'Y'}));
    EXPECT_TRUE(link_peer_closed());
    link_write_text("after the peer left");   // must neither hang nor raise SIGPIPE

    start = Clock::now();
    // Closing after the peer has gone must still finish within 100 ms and clear the closed-peer
    // state.
    link_close();
    EXPECT_LT(ms_since(start), 100);
    EXPECT_FALSE(link_state.rx_thread_running);
    EXPECT_FALSE(link_peer_closed());
}

// Every wait loop polls the link, so a read with nothing to read must sleep out its grain
// rather than return at once: the process would otherwise burn a core for the whole wait.
TEST_F(TcpLinkTest, ReadsOfASilentOrClosedPeerWaitWithoutSpinning)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    // The same measurement runs twice. The second phase first closes the peer and waits until the
    // link reports it gone.
    for (const char* phase : {"silent peer", "closed peer"}) {
        if (std::string(phase) == "closed peer") {
            close(peer);
            auto start = Clock::now();
            while (!link_peer_closed() && ms_since(start) < 2000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(link_peer_closed()) << "the read must still see the peer go";
        }
        const double cpu0 = process_cpu_s();
        auto start = Clock::now();
        long reads = 0;
        uint8_t b;
        while (ms_since(start) < 500) {
            EXPECT_FALSE(link_read_byte(&b)) << phase;
            reads++;
        }
        const double wall = static_cast<double>(ms_since(start)) / 1000;
        const double cpu = process_cpu_s() - cpu0;
        // CPU time must stay under a fifth of wall time; for example, 500 ms of wall time allows
        // 100 ms of CPU.
        EXPECT_LT(cpu, 0.2 * wall) << phase << ": " << cpu << " s of CPU in " << wall << " s";
        // With a grain of g ms, 500 ms allows 500 / g reads, plus one for a read started just
        // before the deadline. A grain of 10 would allow 51.
        EXPECT_LE(reads, 500 / LINK_READ_TIMEOUT_MS + 1) << phase << ": each read waits its "
                                                         << LINK_READ_TIMEOUT_MS << " ms";
    }
}

// A waiting read ends as soon as a byte arrives: fifty exchanges of a byte with an echoing
// device take a few milliseconds, not fifty read grains.
TEST_F(TcpLinkTest, WaitingReadTakesAnArrivingByteAtOnce)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    // Echoes each byte back. The thread ends when recv stops returning 1, which happens after the
    // shutdown below.
    std::thread echo([peer] {
        uint8_t c;
        while (recv(peer, &c, 1, 0) == 1 && send(peer, &c, 1, MSG_NOSIGNAL) == 1) {
        }
    });
    constexpr int EXCHANGES = 50;
    auto start = Clock::now();
    int echoed = 0;
    for (int i = 0; i < EXCHANGES; i++) {
        link_write_byte(static_cast<uint8_t>(i));
        std::vector<uint8_t> got = read_bytes(1);
        // The comparison yields 0 or 1, so echoed counts the exchanges whose read got exactly byte
        // i.
        echoed += got == std::vector<uint8_t>{static_cast<uint8_t>(i)};
    }
    const long ms = ms_since(start);
    EXPECT_EQ(echoed, EXCHANGES);
    // If every read sat out its full grain before taking the byte, fifty exchanges would take
    // about fifty grains. The bound is half that.
    EXPECT_LT(ms, EXCHANGES * LINK_READ_TIMEOUT_MS / 2) << "a read waited out its grain with a byte there";
    // shutdown wakes the echo thread's blocked recv so join can return. close then releases the
    // descriptor.
    shutdown(peer, SHUT_RDWR);
    echo.join();
    close(peer);
}

TEST_F(TcpLinkTest, CloseStopsTheThreadWhileThePeerIsSilent)
{
    write_text("TCP.INI", address() + "\n");
    ASSERT_TRUE(link_open(0, 19200));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    auto start = Clock::now();
    // The peer sends nothing, so the thread must stop without waiting for a byte to arrive.
    link_close();
    EXPECT_LT(ms_since(start), 100);
    EXPECT_FALSE(link_state.rx_thread_running);
    EXPECT_FALSE(link_is_open());
    char c;
    // A recv result of 0 is an orderly end of stream, meaning the link closed its socket.
    EXPECT_EQ(recv(peer, &c, 1, 0), 0) << "the device sees the connection closed";
    close(peer);
}

}  // namespace
