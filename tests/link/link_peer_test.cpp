// The link's pacing and write rules, run against the scripted peer in virtual time.
#include <gtest/gtest.h>

#include "link/link.h"
#include "platform/clock.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace {

// Runs the link against a ScriptedPeer and measures elapsed clock_ms to pin down its timing rules:
// text writes pause for the character delay after each byte, raw byte writes are never paced, a
// read that finds nothing costs LINK_READ_TIMEOUT_MS, and a purge costs one such read. SetUp
// resets the process state, and TearDown closes the link and detaches the peer, so no channel or
// peer carries over into the next test. In each test the ScriptedPeer is declared before link_open
// and records write sizes, written bytes, line changes and closes for the checks.
class PeerLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_process_state();
    }
    void TearDown() override
    {
        link_close();
        link_attach_peer(nullptr);
    }
};

TEST_F(PeerLinkTest, WriteByteWithNoChannelStillPauses)
{
    link_state.char_delay_ms = 7;
    // One byte at a 7 ms delay costs exactly 7 ms, and the byte is returned even though no channel
    // is open.
    uint32_t t0 = clock_ms();
    EXPECT_EQ(link_write_byte(0x41), 0x41);
    EXPECT_EQ(clock_ms() - t0, 7u);
    uint8_t b;
    EXPECT_FALSE(link_read_byte(&b));
    EXPECT_EQ(clock_ms() - t0, 7u + LINK_READ_TIMEOUT_MS)
        << "a read with no channel takes a silent line's read time, so a wait for a byte never spins";
}

TEST_F(PeerLinkTest, WriteTextAndBytesFollowTheCharacterDelay)
{
    ScriptedPeer dev;
    ASSERT_TRUE(link_open(3, 19200));
    link_state.char_delay_ms = 5;
    uint32_t t0 = clock_ms();

    const char* empty = "";
    // The same pointer comes back; nothing is written and no time passes.
    EXPECT_EQ(link_write_text(empty), empty);
    EXPECT_TRUE(dev.write_sizes.empty());
    EXPECT_EQ(clock_ms(), t0) << "an empty text must not pause";

    // At 5 ms a character, "AB" goes out as two single-byte writes costing 2 × 5 = 10 ms.
    link_write_text("AB");   // byte by byte, paced
    EXPECT_EQ(dev.write_sizes, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(clock_ms() - t0, 10u);

    link_write_bytes("\x00\xff\x0d", 3);   // one write, never paced
    EXPECT_EQ(dev.write_sizes.back(), 3u);
    EXPECT_EQ(clock_ms() - t0, 10u);

    link_state.char_delay_ms = 0;
    link_write_text("XYZ");   // one write without the NUL
    EXPECT_EQ(dev.write_sizes.back(), 3u);
    EXPECT_EQ(dev.written, bytes_of({'A', 'B', 0x00, 0xFF, 0x0D, 'X', 'Y', 'Z'}));
}

TEST_F(PeerLinkTest, SilentReadsCostTenMillisecondsAndTimedRepliesArriveOnTime)
{
    ScriptedPeer dev;
    ASSERT_TRUE(link_open(1, 9600));
    // "P" is waiting at once; 0x06 shows up 35 ms after this point.
    dev.send_after(35, std::vector<uint8_t>{0x06});
    dev.send("P");
    uint8_t b = 0;
    uint32_t t0 = clock_ms();
    ASSERT_TRUE(link_read_byte(&b));
    EXPECT_EQ(b, 'P');
    EXPECT_EQ(clock_ms(), t0) << "a waiting byte is read without delay";
    int misses = 0;
    // The bound of 100 stops a broken read from looping forever. Four silent reads cover 0–40 ms
    // (10 ms each), and the byte queued at 35 ms is then read at 40 ms with no further wait.
    while (!link_read_byte(&b))
        ASSERT_LT(++misses, 100);
    EXPECT_EQ(b, 0x06);
    EXPECT_EQ(misses, 4);
    EXPECT_EQ(clock_ms() - t0, 40u);
}

TEST_F(PeerLinkTest, PurgeDiscardsWhatIsWaitingAfterOneSilentRead)
{
    ScriptedPeer dev;
    ASSERT_TRUE(link_open(1, 9600));
    dev.send("stale reply");
    uint32_t t0 = clock_ms();
    link_purge();
    // The purge costs exactly one silent-read grain and leaves nothing pending on the peer.
    EXPECT_EQ(clock_ms() - t0, static_cast<uint32_t>(LINK_READ_TIMEOUT_MS));
    EXPECT_EQ(dev.pending(), 0u);
}

TEST_F(PeerLinkTest, ResponderAnswersACommandWhenItIsComplete)
{
    ScriptedPeer dev;
    // The responder is given the written data; it answers only once the full command is there, and
    // the 2 ms delay below makes that happen on the last byte.
    dev.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("BOOTU"))
            p.send("W");
    };
    ASSERT_TRUE(link_open(1, 9600));
    link_state.char_delay_ms = 2;   // the command arrives one byte per write
    link_write_text("...BOOT");
    uint8_t b;
    // Before the final "U" the command is incomplete, so no reply exists yet.
    EXPECT_FALSE(link_read_byte(&b));
    link_write_text("U");
    ASSERT_TRUE(link_read_byte(&b));
    EXPECT_EQ(b, 'W');
}

TEST_F(PeerLinkTest, OpenCloseAndModemLines)
{
    ScriptedPeer dev;
    dev.refuse_open = true;
    EXPECT_FALSE(link_open(4, 2400));
    EXPECT_FALSE(link_is_open());
    EXPECT_EQ(dev.last_port, 4);

    dev.refuse_open = false;
    ASSERT_TRUE(link_open(4, 115200));
    EXPECT_EQ(dev.last_baud, 115200u);
    EXPECT_TRUE(link_has_modem_lines());
    ASSERT_TRUE(link_open(5, 115200));   // reopening closes first
    EXPECT_EQ(dev.closes, 1);
    link_set_dtr(false);
    link_hangup_close();
    // The log shows both lines raised at the first open, then dropped and raised again by the
    // reopen. After that comes the DTR drop from link_set_dtr, followed by the drops of the
    // hang-up close.
    EXPECT_EQ(dev.lines, "R1 D1 R0 D0 R1 D1 D0 R0 D0 R0 D0 ");
    EXPECT_EQ(dev.closes, 2);
    EXPECT_FALSE(link_is_open());
    EXPECT_FALSE(link_has_modem_lines());
}

TEST_F(PeerLinkTest, PeerClosedOnlyOnceEverythingSentWasRead)
{
    ScriptedPeer dev;
    ASSERT_TRUE(link_open(1, 9600));
    dev.send("OK");
    dev.hang_up();
    uint8_t b;
    // Both sent bytes are still unread, so the hang-up is not yet reported.
    EXPECT_FALSE(link_peer_closed());
    ASSERT_TRUE(link_read_byte(&b));
    ASSERT_TRUE(link_read_byte(&b));
    EXPECT_TRUE(link_peer_closed());
}

}  // namespace
