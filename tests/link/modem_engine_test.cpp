#include "console/keys.h"
#include "support/scripted_peer.h"
#include "link/modem_fixture.h"
#include "platform/clock.h"

namespace {

class ModemEngineTest : public ModemTest {
protected:
    // Polls until the wait ends (or a generous bound of polls passes); returns the step.
    uint32_t poll_until_done(uint32_t on_match = 100, uint32_t on_timeout = 200)
    {
        for (int i = 0; i < 100000 && call_state.call_step != on_match && call_state.call_step != on_timeout; i++)
            modem_poll_reply(on_match, on_timeout);
        return call_state.call_step;
    }
};

TEST_F(ModemEngineTest, CommandTextsBecomeTheseBytes)
{
    const struct {
        const char* command;
        std::string bytes;
    } cases[] = {
        {"~~~+++~~~^MATZH0^M", "+++\rATZH0\r"},
        {"$^[", "$\x1b"},
        {"AT\nZ", "ATZ"},
        {"AT^", std::string("AT\0", 3)},
        {"~", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScriptedPeer peer;
        ASSERT_TRUE(link_open(1, 9600));
        call_state.call_step = 4;
        modem_send_command(c.command, "OK", 36);
        EXPECT_EQ(peer.written_text(), c.bytes);
        EXPECT_EQ(call_state.call_step, 5u);
        EXPECT_EQ(call_state.match_pos, 0);
    }
}

TEST_F(ModemEngineTest, GuardTimesAroundThePlusSigns)
{
    ScriptedPeer peer;
    ASSERT_TRUE(link_open(1, 9600));
    clock_advance(1000);
    modem_send_command("~~~+++~~~^MATZH0^M", "OK", 36);
    ASSERT_EQ(peer.written_text(), "+++\rATZH0\r");
    const std::vector<uint32_t>& t = peer.write_ms;
    EXPECT_EQ(t[0], 1000u + 10 + 1500);            // the purge's empty read, then 1.5 s of silence
    EXPECT_EQ(t[1] - t[0], 50u);                   // 50 ms after every byte
    EXPECT_EQ(t[3] - t[2], 50u + 1500);            // and 1.5 s after the last "+"
    EXPECT_EQ(clock_ms(), t[9] + 50);
}

TEST_F(ModemEngineTest, ReplyMatching)
{
    const struct {
        const char* expect;
        const char* incoming;
        bool matched;
    } cases[] = {
        {"OK", "\r\nOK\r\n", true},
        {"OK", "OOK", false},            // the second O breaks the match and starts none
        {"OK", "O\r\nOK", true},
        {"Y/N ", "Y/N ", true},
        {"Y/N ", "Y/N\r\n", false},      // the trailing space is part of the reply
        {"OK^M", "OK\r", true},
        {"CONNECT", "NO CARRIER\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expect) + " <- " + c.incoming);
        ScriptedPeer peer;
        ASSERT_TRUE(link_open(1, 9600));
        call_state.call_step = 0;
        modem_send_command("AT", c.expect, 36);
        peer.send(c.incoming);
        EXPECT_EQ(poll_until_done(), c.matched ? 100u : 200u);
    }
}

TEST_F(ModemEngineTest, AStartedReplyShortensTheWaitToSixTicks)
{
    ScriptedPeer peer;
    ASSERT_TRUE(link_open(1, 9600));
    modem_send_command("ATDT1^M", "CONNECT", HAYES_DIAL_TICKS);
    uint32_t sent = tick_count();
    peer.send_after(5000, "\r\nNO CARRIER\r\n");
    EXPECT_EQ(poll_until_done(), 200u);
    uint32_t waited = tick_count() - sent;
    EXPECT_GE(waited, 5000 / TICK_MS + REPLY_TAIL_TICKS);
    EXPECT_LE(waited, 5000 / TICK_MS + REPLY_TAIL_TICKS + 2);

    // A completed reply: the rest of the result line is swallowed for six ticks.
    modem_send_command("AT^M", "OK", 36);
    peer.send("OK\r\n");
    peer.send_after(200, "junk");
    EXPECT_EQ(poll_until_done(), 100u);
    EXPECT_TRUE(peer.rx.empty() && peer.timed.empty());
}

TEST_F(ModemEngineTest, PartialMatchesDoNotExtendTheWaitForEver)
{
    ScriptedPeer peer;
    ASSERT_TRUE(link_open(1, 9600));
    modem_send_command("ATDT1^M", "CONNECT", 36);
    const uint32_t sent = tick_count();
    // A noisy line: a 'C' every 100 ms for a minute, each one the start of the reply.
    for (uint32_t after = 100; after < 60000; after += 100)
        peer.send_after(after, "C");
    EXPECT_EQ(poll_until_done(), 200u);
    EXPECT_LE(tick_count() - sent, 36u + REPLY_TAIL_TICKS + 1);
}

TEST_F(ModemEngineTest, ZeroTimeOutKeepsPendingInputAndIsDueAtOnce)
{
    ScriptedPeer peer;
    ASSERT_TRUE(link_open(1, 9600));
    peer.send("RING");
    modem_send_command("ATH^M", "", 0);
    EXPECT_EQ(peer.rx.size(), 4u);
    modem_poll_reply(100, 200);
    EXPECT_EQ(call_state.call_step, 200u);

    // With a time-out the pending input is discarded before the command goes out.
    modem_send_command("AT^M", "OK", 36);
    EXPECT_TRUE(peer.rx.empty());
}

TEST_F(ModemEngineTest, DialProgressShowsOneDigitEverySixTicks)
{
    clock_advance(100 * TICK_MS);
    call_state.dial_start_tick = tick_count();
    call_state.last_progress_tick = 0;
    const struct {
        uint32_t tick;
        std::string text;
    } steps[] = {
        {0, "Dialing - "}, {5, "Dialing - "}, {6, "Dialing - 0"}, {11, "Dialing - 0"},
        {12, "Dialing - 01"}, {24, "Dialing - 0123"}, {41, "Dialing - 0123"},
        // The spinner turns with the tick count itself: 142 & 3 is 2.
        {42, "/ RINGING - 0123 /"}, {43, "- RINGING - 0123 -"}, {44, "\\ RINGING - 0123 \\"},
    };
    uint32_t start = call_state.dial_start_tick;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.tick);
        statuses.clear();
        clock_advance((start + s.tick) * TICK_MS - clock_ms());
        show_dial_progress("RINGING", "0123");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], s.text);
        show_dial_progress("RINGING", "0123");   // same tick: no second update
        EXPECT_EQ(statuses.size(), 1u);
    }
}

}  // namespace
