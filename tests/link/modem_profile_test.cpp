/*
 * Tests how opening a modem link handles its profile file and how the profile's lines drive a
 * call. A missing MODEM.DAT or RADIO.DAT is written with defaults that depend on the target kind.
 * The numbers after the nine text lines set the page pause. Overlong lines are cut without
 * shifting the lines after them. A written profile's commands and replies are what goes over the
 * wire, and a folder that cannot take files leaves the built-in defaults in use. Each test runs in
 * ModemTest's fresh folder, with a scripted peer standing in for the port.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/scripted_peer.h"
#include "link/modem_fixture.h"

namespace {

class ModemProfileTest : public ModemTest {
protected:
    ScriptedPeer peer;
};

TEST_F(ModemProfileTest, MissingProfilesAreCreatedWithTheDefaults)
{
    // Each case gives a call target, the profile file that target should create, and that file's
    // exact text.
    const struct {
        const char* target;
        const char* file;
        const char* text;
    } cases[] = {
        {"R0123", "MODEM.DAT",
         "HAYES Modem\n~~~+++~~~^MATZH0^M\nOK\nATX0E0S0=1S7=60^M\nOK\nATDT\n^M\nCONNECT\n~~~+++~~~^MATZH0^M\n"},
        {"R7", "RADIO.DAT", "RADIO modem\n$^[\nY/N \nNBNENNY0201$NF\nY/N \nY^M\n\n.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        set_call_target(c.target);
        // Set a value the default can never be, so the check below proves that opening reset the
        // pause rather than leaving it as it was.
        modem_call.page_pause_s = 99;
        EXPECT_EQ(open_modem_link(), 0);
        // The whole created file is compared byte for byte, line ends included.
        EXPECT_EQ(read_text(c.file), c.text);
        EXPECT_EQ(modem_call.page_pause_s, DEFAULT_PAGE_PAUSE_S);
    }
}

TEST_F(ModemProfileTest, NumbersAfterTheNineLines)
{
    const std::string lines = "A\nB\nC\nD\nE\nF\nG\nH\nI\n";
    // Each tail follows the nine text lines and gives the pause it should produce: no tail, or a
    // non-number in either field, keeps 5. The pause is the second number, and it may sit on the
    // next line after spaces ("9600\n  7\n" gives 7). An overlong value stops at 65535 instead of
    // wrapping.
    const struct {
        const char* tail;
        uint16_t pause;
    } cases[] = {
        {"", 5}, {"9600 12\n", 12}, {"9600\n  7\n", 7}, {"x 12\n", 5}, {"9600 x\n", 5},
        {"9600 99999999999999\n", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        write_text("MODEM.DAT", lines + c.tail);
        set_call_target("R0123");
        EXPECT_EQ(open_modem_link(), 0);
        EXPECT_EQ(modem_call.page_pause_s, c.pause);
    }
}

TEST_F(ModemProfileTest, LongLinesAreCutAndTheLinesAfterThemStayInPlace)
{
    // The 200-character name line is cut to PROFILE_LINE_MAX, "RESET\r\n" loses its CR, the
    // 30-character reply is cut to INIT_REPLY_MAX, and the 100-character hangup is cut to
    // HANGUP_COMMAND_MAX. The rest of a cut line must be dropped, not read as the next field, or
    // every later field would shift by one.
    std::string text = std::string(200, 'N') + "\nRESET\r\nOK\nINIT\n" + std::string(30, 'R') + "\nP\nS\nC\n" +
                       std::string(100, 'H') + "\n2400 3\n";
    // fmemopen lets read_modem_profile take the text as an ordinary FILE stream, with no file on
    // disk.
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    ModemProfile p;
    read_modem_profile(f, &p);
    std::fclose(f);
    EXPECT_EQ(p.modem_name, std::string(PROFILE_LINE_MAX, 'N'));
    EXPECT_EQ(p.reset_command, "RESET");
    EXPECT_EQ(p.reset_reply, "OK");
    EXPECT_EQ(p.init_command, "INIT");
    EXPECT_EQ(p.init_reply, std::string(INIT_REPLY_MAX, 'R'));
    EXPECT_EQ(p.connect_reply, "C");
    EXPECT_EQ(p.hangup_command, std::string(HANGUP_COMMAND_MAX, 'H'));
    // The tail "2400 3" puts 3 in the pause, so the second number of the tail is the one that
    // counts.
    EXPECT_EQ(p.page_pause_s, 3);
}

TEST_F(ModemProfileTest, TheCallUsesTheProfileLines)
{
    // In the profile, "^M" becomes a CR on the wire. The dial line "ATDP" is followed by the
    // number from the target and then the "^M" suffix line, which gives "ATDP123\r".
    write_text("MODEM.DAT", "Test modem\nATZ^M\nOK\nATE0^M\nOK\nATDP\n^M\nCONNECT\nATH^M\n");
    // The peer answers only the two commands and the full dial string. If the modem sent anything
    // else, the call would wait for a reply that never comes.
    peer.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("ATZ\r") || p.written_ends_with("ATE0\r"))
            p.send("OK\r\n");
        else if (p.written_ends_with("ATDP123\r"))
            p.send("CONNECT\r\n");
    };
    set_call_target("R123");
    ASSERT_EQ(open_modem_link(), 0);
    ASSERT_EQ(modem_connect(&record_status, false), CALL_CONNECTED);
    modem_hangup();
    // All four commands go out in order, each exactly once: reset, init, dial with number, then
    // hangup.
    EXPECT_EQ(peer.written_text(), "ATZ\rATE0\rATDP123\rATH\r");
    // The profile's first line, the modem name, is written to the trace when the link opens.
    EXPECT_NE(trace_text().find("Test modem\n"), std::string::npos);
}

TEST_F(ModemProfileTest, ReadOnlyFolderFallsBackToTheBuiltInDefaults)
{
    std::string ro = dir + "/ro";
    // Mode 0555 lets the test enter the folder but not create files in it.
    ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
    ASSERT_EQ(::chdir(ro.c_str()), 0);
    // Permission bits do not bind the super-user: a folder that is gone cannot take files either.
    if (::geteuid() == 0) {
        // The working directory stays on the removed folder, so creating MODEM.DAT there still
        // fails.
        ASSERT_EQ(::rmdir(ro.c_str()), 0);
    }

    set_call_target("R0123");
    EXPECT_EQ(open_modem_link(), 0);
    // A failed write leaves no profile file, yet opening still returns 0 and the built-in defaults
    // are used.
    EXPECT_FALSE(std::filesystem::exists("MODEM.DAT"));
    // No responder is set, so the peer never says OK and the call ends as not responding. The "~"
    // characters of the default reset line never reach the wire.
    EXPECT_EQ(modem_connect(&record_status, false), CALL_MODEM_NOT_RESPONDING);
    // The built-in Hayes reset went out, three times.
    EXPECT_EQ(peer.count("+++\rATZH0\r"), 3u);
}

}  // namespace
