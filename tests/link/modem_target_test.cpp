/*
 * Tests how set_call_target splits an "R…" call text into the modem kind, dial number, radio
 * channel, pager kind and number, and ports. It also covers how overlong text and huge numbers are
 * bounded, how ports carry from call to call until modem_reset, and how open_modem_link settles
 * the ports and fails on a port that will not open. The last test covers read_phone_list_line,
 * which reads one bounded line at a time. Every case runs on ModemTest's clean state.
 */
#include <cstdio>

#include "support/scripted_peer.h"
#include "link/modem_fixture.h"

namespace {

// The expected result of one call text. The channel is checked only for radio targets, and a port
// of 0 means none was named.
struct TargetCase {
    const char* text;
    ModemKind kind;
    const char* dial_number;
    uint8_t channel;
    bool logger_answers;
    PagerKind pager;
    const char* pager_number;
    uint16_t modem_port;
    uint16_t pager_port;
};

class CallTargetTest : public ModemTest {};

TEST_F(CallTargetTest, ParsesTheCallTargetForms)
{
    // Two digits or fewer give a radio target whose number is padded to two digits: "R5" gives
    // "05" and channel 5. Non-digits give channel 0 with "00". Longer numbers are Hayes targets,
    // and only Hayes targets have logger_answers set. "*M" before a pager number gives a Motorola
    // pager, and "*" followed by a full number gives a BT pager. "@n" names a port.
    const TargetCase cases[] = {
        {"R5", MODEM_RADIO, "05", 5, false, PAGER_NONE, "", 0, 0},
        {"R05", MODEM_RADIO, "05", 5, false, PAGER_NONE, "", 0, 0},
        {"R123", MODEM_HAYES, "123", 0, true, PAGER_NONE, "", 0, 0},
        {"RAB", MODEM_RADIO, "00", 0, false, PAGER_NONE, "", 0, 0},
        {"R@3", MODEM_RADIO, "00", 0, false, PAGER_NONE, "", 3, 0},
        {"R0123*5", MODEM_HAYES, "0123*5", 0, true, PAGER_NONE, "", 0, 0},
        {"R0123456789*M0987654321@3", MODEM_HAYES, "0123456789", 0, true, PAGER_MOTOROLA, "0987654321", 0, 3},
        {"R0123456789*0987654321", MODEM_HAYES, "0123456789", 0, true, PAGER_BT, "0987654321", 0, 0},
        {"R0123456789@2", MODEM_HAYES, "0123456789", 0, true, PAGER_NONE, "", 2, 0},
        {"R", MODEM_HAYES, "", 0, true, PAGER_NONE, "", 0, 0},
        // A "*" or "@" beyond the first 19 characters of the number is not seen.
        {"R01234567890123456789*55@4", MODEM_HAYES, "0123456789012345678", 0, true, PAGER_NONE, "", 0, 0},
        {"R99", MODEM_RADIO, "99", 99, false, PAGER_NONE, "", 0, 0},
        {"RF9600", MODEM_HAYES, "F9600", 0, true, PAGER_NONE, "", 0, 0},
        // Command escapes and control bytes never reach the dial command.
        {"R12^MAT&F&W", MODEM_HAYES, "12MAT&F&W", 0, true, PAGER_NONE, "", 0, 0},
        {"R01~23\r\x1b" "4*0987^[6", MODEM_HAYES, "01234", 0, true, PAGER_BT, "0987[6", 0, 0},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Ports carry over from one call to the next, so each case starts from a reset or an
        // earlier case's "@" would leak in.
        modem_reset();
        set_call_target(c.text);
        const ModemCall& m = modem_call;
        // The text is kept both in the call record and in the global call_text, and the two must
        // match.
        EXPECT_EQ(m.call_text, c.text);
        EXPECT_EQ(call_text, c.text);
        EXPECT_EQ(m.modem_kind, c.kind);
        EXPECT_EQ(m.dial_number, c.dial_number);
        EXPECT_EQ(m.logger_answers, c.logger_answers);
        EXPECT_EQ(m.pager_kind, c.pager);
        EXPECT_EQ(m.pager_number, c.pager_number);
        EXPECT_EQ(m.modem_port, c.modem_port);
        EXPECT_EQ(m.pager_port, c.pager_port);
        if (c.kind == MODEM_RADIO) {
            EXPECT_EQ(m.radio_channel, c.channel);
            // Every radio case gives unit 1, whatever the channel.
            EXPECT_EQ(m.radio_unit, 1);
        }
    }
}

TEST_F(CallTargetTest, OverlongTextIsCutAndNumbersDoNotOverflow)
{
    // 200 sevens push the "@" far past the cut, and the port digits would overflow any integer.
    std::string text = "R" + std::string(200, '7') + "@99999999999999999999";
    set_call_target(text.c_str());
    // The call text is cut to CALL_TEXT_MAX, and the number keeps 19 digits, so the "@" is never
    // reached.
    EXPECT_EQ(modem_call.call_text.size(), CALL_TEXT_MAX);
    EXPECT_EQ(modem_call.dial_number, std::string(19, '7'));

    // Here the "@" is seen but its value is too large. Only "1" must be taken as the number, and
    // the port digits must not leak into it.
    set_call_target("R1@99999999999999999999999");   // 26 characters: a Hayes number with a port
    EXPECT_EQ(modem_call.dial_number, "1");
}

TEST_F(CallTargetTest, PortsCarryOverFromCallToCallAndSettleOnOpen)
{
    ScriptedPeer peer;
    // Port 4 is the session's own port, used only when no call text and no earlier call has named
    // one.
    options.port = 4;
    // A single "@2" on a Hayes number without a pager sets both the modem port and the pager port.
    set_call_target("R0123456789@2");
    ASSERT_EQ(open_modem_link(), 0);
    EXPECT_EQ(modem_call.modem_port, 2);
    EXPECT_EQ(modem_call.pager_port, 2);
    // The link itself is opened on the modem port named in the call, not on the session's port.
    EXPECT_EQ(link_state.port, 2);
    EXPECT_NE(trace_text().find("Modem on Hayes COM2 at 9600 baud\n"), std::string::npos);

    // The next list line names no port: it goes through the port of the line before.
    set_call_target("R0987654321*M555@3");
    ASSERT_EQ(open_modem_link(), 0);
    EXPECT_EQ(modem_call.modem_port, 2);
    EXPECT_EQ(modem_call.pager_port, 3);
    EXPECT_NE(trace_text().find("Pager on Motorola COM3 at 9600 baud\n"), std::string::npos);

    // Nothing named at all: the session's port.
    modem_reset();
    set_call_target("R12");
    ASSERT_EQ(open_modem_link(), 0);
    EXPECT_EQ(modem_call.modem_port, 4);
    EXPECT_EQ(modem_call.pager_port, 4);
    EXPECT_NE(trace_text().find("Modem on Radio COM4 at 9600 baud\n"), std::string::npos);
}

TEST_F(CallTargetTest, OpenFailsWhenTheModemPortCannotBeOpened)
{
    ScriptedPeer peer;
    set_call_target("R0123");
    // With open refused, open_modem_link returns 1 instead of 0.
    peer.refuse_open = true;   // no device behind the port
    EXPECT_EQ(open_modem_link(), 1);
}

TEST_F(CallTargetTest, PhoneListLinesAreBoundedAndKeepTheirOrder)
{
    // The text covers a CRLF line end, a line longer than the limit, an ordinary line, and a last
    // line with no line end.
    std::string text = "G0123456789\r\n" + std::string(60, '5') + "\nP987\nX";
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    std::string line;
    ASSERT_TRUE(read_phone_list_line(f, &line));
    EXPECT_EQ(line, "G0123456789");
    ASSERT_TRUE(read_phone_list_line(f, &line));
    // The 60 fives are cut to PHONE_LIST_LINE_MAX. The next read must give "P987", so the cut-off
    // rest of the line is skipped, not returned as a line of its own.
    EXPECT_EQ(line, std::string(PHONE_LIST_LINE_MAX, '5'));
    ASSERT_TRUE(read_phone_list_line(f, &line));
    EXPECT_EQ(line, "P987");
    ASSERT_TRUE(read_phone_list_line(f, &line));
    // The last line is returned even without a line end. Only the read after it returns false.
    EXPECT_EQ(line, "X");
    EXPECT_FALSE(read_phone_list_line(f, &line));
    std::fclose(f);
}

}  // namespace
