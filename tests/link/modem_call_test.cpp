#include <sys/stat.h>
#include <unistd.h>

#include "console/keys.h"
#include "support/scripted_peer.h"
#include "link/modem_fixture.h"
#include "platform/clock.h"

namespace {

const std::string HAYES_RESET = "+++\rATZH0\r";
const std::string HAYES_INIT = "ATX0E0S0=1S7=60\r";

class ModemCallTest : public ModemTest {
protected:
    ScriptedPeer peer;
    uint32_t dial_ms = 0;   // clock time of the first dial

    // A Hayes modem on the default profile: answers the reset and set-up with "OK" after
    // reply_ms, and a dial with CONNECT after connect_ms (never when negative).
    void hayes_modem(uint32_t reply_ms, int connect_ms)
    {
        peer.responder = [this, reply_ms, connect_ms](ScriptedPeer& p, const std::vector<uint8_t>&) {
            if (p.written_ends_with("ATZH0\r") || p.written_ends_with("S7=60\r"))
                p.send_after(reply_ms, "\r\nOK\r\n");
            else if (p.written_ends_with("ATDT0123456789\r")) {
                if (!dial_ms)
                    dial_ms = clock_ms();
                if (connect_ms >= 0)
                    p.send_after(static_cast<uint32_t>(connect_ms), "\r\nCONNECT 9600\r\n");
            }
        };
    }

    int call(const char* target, bool from_list = false)
    {
        set_call_target(target);
        EXPECT_EQ(open_modem_link(), 0);
        return modem_connect(&record_status, from_list);
    }
};

TEST_F(ModemCallTest, HayesCallWithTheDefaultProfile)
{
    hayes_modem(200, 50000);   // CONNECT 50 s after the dial: inside the 60 s the dial allows
    EXPECT_EQ(call("R0123456789"), CALL_CONNECTED);
    EXPECT_EQ(peer.written_text(), HAYES_RESET + HAYES_INIT + "ATDT0123456789\r");
    EXPECT_EQ(link_state.char_delay_ms, 30);
    EXPECT_TRUE(call_connected);
    EXPECT_EQ(statuses.front(), "Initialising Modem");
    EXPECT_EQ(statuses.back(), "Waiting For Logger");
    EXPECT_NE(trace_text().find("HAYES Modem\n"), std::string::npos);
    EXPECT_NE(trace_text().find("Tarnex Logger Connected\n"), std::string::npos);
    // The logger answers the call itself: 2 s after CONNECT the call counts as connected.
    EXPECT_GE(clock_ms(), dial_ms + 50000 + 2000);
    EXPECT_LE(clock_ms(), dial_ms + 50000 + 2000 + 1000);

    // The end of a telephone call is the hang-up command only: no logger frame.
    peer.written.clear();
    modem_hangup();
    EXPECT_EQ(peer.written_text(), HAYES_RESET);
}

TEST_F(ModemCallTest, ASlowModemWithinTheTimeOutsStillConnects)
{
    hayes_modem(1900, 59000);   // "OK" just inside 36 ticks, CONNECT just inside 1092
    EXPECT_EQ(call("R0123456789"), CALL_CONNECTED);
    EXPECT_EQ(peer.written_text(), HAYES_RESET + HAYES_INIT + "ATDT0123456789\r");
}

TEST_F(ModemCallTest, ALoggerThatNeverAnswersUsesUpTheSetUpCycles)
{
    hayes_modem(200, -1);
    EXPECT_EQ(call("R0123456789"), CALL_LOGGER_NOT_RESPONDING);
    EXPECT_EQ(peer.count("ATDT0123456789\r"), 3u);
    EXPECT_EQ(statuses.back(), "Logger Not Responding");
    // Each dial is given up about 60 s (1092 ticks) after it was sent.
    size_t first_dial = peer.written_text().find("ATDT");
    size_t next_reset = peer.written_text().find("+++", first_dial);
    ASSERT_NE(next_reset, std::string::npos);
    uint32_t gap = peer.write_ms[next_reset] - peer.write_ms[first_dial + 14];
    EXPECT_GE(gap, HAYES_DIAL_TICKS * TICK_MS - TICK_MS + 1500);
    EXPECT_LE(gap, HAYES_DIAL_TICKS * TICK_MS + 2 * TICK_MS + 1500);
}

TEST_F(ModemCallTest, AModemThatNeverAnswersTheReset)
{
    EXPECT_EQ(call("R0123456789"), CALL_MODEM_NOT_RESPONDING);
    EXPECT_EQ(statuses.back(), "Modem Not Responding");
    EXPECT_EQ(peer.count("ATZH0"), 3u);
    EXPECT_EQ(peer.count("ATD"), 0u);
    // Three attempts of about 2 s (36 ticks) each after the command's own 3.5 s.
    size_t second = peer.written_text().find("+++", 1);
    uint32_t gap = peer.write_ms[second] - peer.write_ms[0];
    EXPECT_GE(gap, 3500u + RESET_REPLY_TICKS * TICK_MS - TICK_MS);
    EXPECT_LE(gap, 3500u + RESET_REPLY_TICKS * TICK_MS + 2 * TICK_MS);
}

TEST_F(ModemCallTest, FromAListOneFailedSetUpEndsTheCall)
{
    peer.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("ATZH0\r"))
            p.send("OK");   // the reset works, the set-up never does
    };
    EXPECT_EQ(call("R0123456789", true), CALL_MODEM_NOT_RESPONDING);
    EXPECT_EQ(peer.count(HAYES_INIT), 1u);
}

TEST_F(ModemCallTest, EscWhileRingingStillHangsUp)
{
    hayes_modem(200, -1);
    auto dial_answer = peer.responder;
    peer.responder = [dial_answer](ScriptedPeer& p, const std::vector<uint8_t>& chunk) {
        dial_answer(p, chunk);
        if (p.written_ends_with("ATDT0123456789\r"))
            p.send_after(3000, "\r\nRING\r\n");
    };
    uint32_t esc_at = 0;
    // The key arrives once the phone is ringing, from the status row's ringing display.
    static uint32_t* esc_at_p;
    esc_at_p = &esc_at;
    set_call_target("R0123456789");
    ASSERT_EQ(open_modem_link(), 0);
    int result = modem_connect(
        [](const char* text) {
            ModemTest::record_status(text);
            if (std::string(text).rfind("Dialing - 0123", 0) == 0 && !*esc_at_p) {
                *esc_at_p = clock_ms();
                push_key(KEY_ESC);
            }
        },
        false);
    EXPECT_EQ(result, CALL_ABORTED);
    std::string w = peer.written_text();
    size_t dial = w.find("ATDT0123456789\r");
    ASSERT_NE(dial, std::string::npos);
    EXPECT_EQ(w.substr(dial + 15), HAYES_RESET);
    EXPECT_EQ(statuses.back(), "Modem Reset");
    EXPECT_LT(clock_ms(), esc_at + 5000);
}

struct RadioCase {
    bool logger_sends_dot;
    const char* last_status;
    bool frame_sent;
};

class RadioCallTest : public ModemCallTest, public ::testing::WithParamInterface<RadioCase> {};

TEST_P(RadioCallTest, RadioCallOnChannel12)
{
    const RadioCase& c = GetParam();
    peer.responder = [&c](ScriptedPeer& p, const std::vector<uint8_t>& chunk) {
        if (p.written_ends_with("$\x1b") || p.written_ends_with("NBNENNY1201$NF"))
            p.send_after(100, "Y/N ");
        else if (chunk.size() == 1 && chunk[0] == 0x81 && count_in(p.written_text(), "\x81") == 9) {
            p.send("\x8c");   // the logger's radio answers on the third burst
            if (c.logger_sends_dot)
                p.send_after(1000, ".");
        } else if (chunk.size() == 27) {
            p.send("\x06\x06");   // whatever the logger says to the end frame is let go by
        }
    };
    EXPECT_EQ(call("R12"), CALL_CONNECTED);
    std::string w = peer.written_text();
    EXPECT_EQ(w.substr(0, 18), "$\x1bNBNENNY1201$NFY\r");
    EXPECT_EQ(w.substr(18), std::string(9, '\x81'));
    // The radio is woken by dropping and raising RTS and DTR before its reset command.
    EXPECT_NE(peer.lines.find("R0 D0 R1 D1 "), std::string::npos);
    // One burst of three a tick.
    EXPECT_EQ(peer.write_ms[18], peer.write_ms[20]);
    EXPECT_EQ(peer.write_ms[21] / TICK_MS, peer.write_ms[18] / TICK_MS + 1);
    EXPECT_EQ(statuses.back(), c.last_status);
    EXPECT_EQ(link_state.char_delay_ms, 0);
    EXPECT_EQ(modem_call.logger_answers, !c.logger_sends_dot);

    peer.written.clear();
    peer.write_sizes.clear();
    modem_hangup();
    if (c.frame_sent) {
        std::vector<uint8_t> frame(27, 0);
        frame[0] = 0x0D;
        frame[2] = 0x1D;
        frame.push_back(0xD6);   // 0xF3 - 0x1D
        EXPECT_EQ(peer.written, std::string(frame.begin(), frame.end()));
        EXPECT_EQ(peer.write_sizes, (std::vector<size_t>{27, 1}));
    } else {
        EXPECT_TRUE(peer.written.empty());   // the radio profile's hang-up is a pause only
    }
}

INSTANTIATE_TEST_SUITE_P(Logger, RadioCallTest,
                         ::testing::Values(RadioCase{true, "QUENDORIAN", true},
                                           RadioCase{false, "Waiting For Logger", false}));

TEST_F(ModemCallTest, BtPagerIsCalledFirstThenTheLogger)
{
    options.port = 1;
    peer.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("ATZH0\r") || p.written_ends_with("S7=60\r"))
            p.send("OK\r\n");
        else if (p.written_ends_with("ATDT0987654321\r"))
            p.send_after(8000, "3");
        else if (p.written_ends_with("ATDT0123456789\r"))
            p.send("CONNECT\r\n");
    };
    EXPECT_EQ(call("R0123456789*0987654321@2"), CALL_CONNECTED);
    EXPECT_EQ(peer.written_text(), HAYES_RESET + HAYES_INIT + "ATDT0987654321\r" + HAYES_RESET + HAYES_INIT +
                                       "ATDT0123456789\r");
    EXPECT_EQ(link_state.port, 1);   // the logger is called through the modem's port
}

TEST_F(ModemCallTest, MotorolaPagerGetsItsPageMessage)
{
    peer.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("ATZH0\r") || p.written_ends_with("S7=60\r") || p.written_ends_with("1#1;\r") ||
            p.written_ends_with("ATDT555;\r"))
            p.send("OK\r\n");
        else if (p.written_ends_with("ATDT0123456789\r"))
            p.send("CONNECT\r\n");
    };
    EXPECT_EQ(call("R0123456789*M555"), CALL_CONNECTED);
    std::string w = peer.written_text();
    size_t page = w.find("ATDT555;\r");
    ASSERT_NE(page, std::string::npos);
    EXPECT_GE(peer.count("ATDT1#1;\r"), 2u);
    // The page message waits the profile's pause (5 s) after the pager's answer.
    size_t msg = w.find("ATDT1#1;\r");
    EXPECT_GE(peer.write_ms[msg] - peer.write_ms[page + 8], 5000u);
    EXPECT_LT(msg, w.find("ATDT0123456789\r"));
}

TEST_F(ModemCallTest, MissingProfileSendsNothing)
{
    set_call_target("R0123456789");
    ASSERT_EQ(open_modem_link(), 0);
    ASSERT_EQ(::unlink("MODEM.DAT"), 0);
    EXPECT_EQ(modem_connect(&record_status, false), CALL_NO_PROFILE);
    EXPECT_TRUE(peer.written.empty());
}

}  // namespace
