// The binary-mode clock frame, the link speed choice, infra-red probe detection and the
// line drain.
#include <gtest/gtest.h>

#include <cstring>

#include "console/screen.h"
#include "devices/clock_probe.h"
#include "image/image.h"
#include "load/load.h"
#include "support/scripted_peer.h"
#include "platform/clock.h"
#include "session/options.h"
#include "support/test_support.h"

namespace {

// The frames (start byte to end bytes) in what was written, unescaped, without 0x16 and 04 0D.
std::vector<std::string> binary_frames(const std::string& wire)
{
    std::vector<std::string> frames;
    size_t at = 0;
    while ((at = wire.find('\x16', at)) != std::string::npos) {
        size_t end = wire.find("\x04\x0D", at);
        if (end == std::string::npos)
            break;
        std::string frame;
        for (size_t i = at + 1; i < end; ++i)
            frame += wire[i] == 0x10 ? static_cast<char>(wire[++i] - 0x20) : wire[i];
        frames.push_back(frame);
        at = end + 2;
    }
    return frames;
}

class ClockProbe : public ::testing::Test {
protected:
    ScriptedPeer peer{false};
    void SetUp() override
    {
        reset_process_state();
        options.port = 3;
        enter_temp_cwd();
        peer.open();
    }
    void TearDown() override
    {
        wall_time_pin(0);
        leave_temp_cwd();
    }
    // The image file of a container of the family, as set_logger_clock reads it again.
    void image_of_family(uint16_t family)
    {
        write_image_file("fw.upd", image_with_signature(make_signature("M7", "", 0, 0xFF), 0x100), family);
        options.image_file = "fw.upd";
    }
};

TEST_F(ClockProbe, BinaryFrameChecksumsAndEscapes)
{
    const uint8_t one = 0x01, cr = 0x0D;
    const uint32_t t0 = clock_ms();
    binary_send_frame(&one, 1);
    EXPECT_EQ(peer.written, bytes_of({0x16, 0x01, 0xFE, 0x01, 0x04, 0x0D}));
    EXPECT_GE(clock_ms() - t0, 100u);
    peer.written.clear();
    binary_send_frame(&cr, 1);
    EXPECT_EQ(peer.written, bytes_of({0x16, 0x10, 0x2D, 0xE6, 0x10, 0x2D, 0x04, 0x0D}));
}

TEST_F(ClockProbe, ClockFrameCarriesThePinnedUtcTime)
{
    image_of_family(103);
    wall_time_pin(1577836798);   // 2019-12-31 23:59:58 UTC
    int frames_seen = 0;
    peer.on_byte = [&](ScriptedPeer& p, uint8_t) {
        if (!p.written_ends_with("\x04\x0D"))
            return;
        // Replies: 04 .. 57 to enter binary mode, then 03 .. 06 for the write.
        if (++frames_seen == 1)
            p.send(bytes_of({0x16, 0x10, 0x24, 0x00, 0x00, 0x01, 0x00, 0x57, 0x00, 0x00, 0x04}));
        else
            p.send(bytes_of({0x16, 0x03, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x04}));
    };
    EXPECT_TRUE(set_logger_clock());
    ASSERT_EQ(peer.written.substr(0, 11), "....JXJKJO\r");
    auto frames = binary_frames(peer.written.substr(11));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 8), bytes_of({0x02, 0x00, 0x00, 0x00, 0x03, 0x02, 0x57, 0x00}));
    std::string expected = bytes_of({0x80, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00});
    const uint8_t values[] = {58, 59, 23, 31, 12, 19};
    for (int i = 0; i < 6; ++i)
        expected += bytes_of({0x83, 0x45, static_cast<uint8_t>(0x70 + i), 0x00, 0x00, values[i]});
    expected += '\x5F';
    ASSERT_EQ(frames[1].size(), 44u + 2u);
    EXPECT_EQ(frames[1].substr(0, 44), expected);
    // Both running sums over data and check bytes come out 0.
    uint8_t s1 = 0, s2 = 0;
    for (char c : frames[1]) {
        s1 = static_cast<uint8_t>(s1 + static_cast<uint8_t>(c));
        s2 = static_cast<uint8_t>(s2 + s1);
    }
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 0);
}

TEST_F(ClockProbe, ClockIsLeftAloneForOtherFamiliesAndUnexpectedReplies)
{
    image_of_family(101);
    EXPECT_TRUE(set_logger_clock());
    EXPECT_EQ(peer.written, "");

    image_of_family(125);
    peer.on_byte = [&](ScriptedPeer& p, uint8_t) {
        if (p.written_ends_with("\x04\x0D"))
            p.send(bytes_of({0x16, 0x05, 0x00, 0x00, 0x01, 0x00, 0x99, 0x00, 0x00, 0x04}));
    };
    EXPECT_TRUE(set_logger_clock());
    EXPECT_EQ(binary_frames(peer.written.substr(11)).size(), 1u);   // no EEPROM write
}

TEST_F(ClockProbe, LinkSpeedFromTheSignature)
{
    struct Case {
        const char* name;
        uint8_t options;
        bool dial;
        uint32_t preset;
        uint32_t baud;
        uint32_t fallback;
        bool opened;
    } cases[] = {
        {"W27X", 0x01, false, 0, 9600, 0, true},        // the index comes first
        {"X", 0x03, false, 0, 115200, 0, true},
        {"M7821", 0, false, 0, 115200, 0, true},        // M782 before M7
        {"M6010", 0, false, 0, 115200, 0, true},
        {"M7", 0, false, 0, 19200, 9600, true},
        {"RF44", 0, false, 0, 19200, 9600, true},
        {"W27", 0, false, 0, 9600, 0, true},
        {"W27", 0, false, 4800, 4800, 0, true},         // a speed already set is kept
        {"M7", 0, true, 0, 19200, 0, false},            // dialled: nothing is opened
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link_close();
        options.baud_rate = c.preset;
        options.dial_mode = c.dial;
        image_info.fallback_baud = 0;
        image_info.file_signature = FirmwareSignature{};
        std::memcpy(image_info.file_signature.hw_name, c.name, std::strlen(c.name));
        image_info.file_signature.options = c.options;
        peer.lines.clear();
        EXPECT_EQ(exit_code_of([] { prepare_target_link(); }), -1);
        EXPECT_EQ(options.baud_rate, c.baud);
        EXPECT_EQ(image_info.fallback_baud, c.fallback);
        EXPECT_EQ(link_is_open(), c.opened);
        if (c.opened)
            EXPECT_EQ(link_state.baud, c.baud);
        // At 115200 the interface gets its RTS/DTR pattern after the open (which raises both).
        const std::string open_lines = c.opened ? "R1 D1 " : "";
        EXPECT_EQ(peer.lines, c.baud == 115200
                                      ? open_lines + "R1 D1 R1 D0 R1 D1 R0 D1 R1 D1 R0 D1 R1 D1 R0 D1 R1 D1 "
                                      : open_lines);
    }
}

TEST_F(ClockProbe, InfraRedProbeDetection)
{
    struct Case {
        const char* name;
        const char* tarnex_reply;
        const char* version_reply;
        int exit_code;
        const char* row3;
        int kind;
    } cases[] = {
        {"tarnex", "TARNEX V2", nullptr, -1, "", PROBE_TARNEX},
        {"intelligent", nullptr, "V1.23 build 7", 1, "No Tarnex IR Probe Connected", PROBE_INTELLIGENT},
        {"nothing", nullptr, nullptr, 1, "No Infra-Red Wand Connected", PROBE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe_kind = PROBE_NONE;
        console_reset();
        link_close();
        options.baud_rate = 0;
        image_info.file_signature = FirmwareSignature{};
        std::memcpy(image_info.file_signature.hw_name, "Q100", 4);
        peer.on_byte = [&](ScriptedPeer& p, uint8_t) {
            if (c.tarnex_reply && p.written_ends_with("\rTARNEX"))
                p.send_after(20, c.tarnex_reply);
            if (c.version_reply && p.written_ends_with("\rV\r"))
                p.send_after(20, c.version_reply);
        };
        EXPECT_EQ(exit_code_of([] { prepare_target_link(); }), c.exit_code);
        EXPECT_EQ(probe_kind, c.kind);
        EXPECT_EQ(console_row_trimmed(3), c.row3);
        EXPECT_EQ(options.baud_rate, 0u);
    }
    // A Tarnex probe found earlier is still taken when it does not answer this time.
    probe_kind = PROBE_TARNEX;
    peer.on_byte = nullptr;
    EXPECT_EQ(exit_code_of([] { prepare_target_link(); }), -1);
    EXPECT_TRUE(link_is_open());
}

TEST_F(ClockProbe, DrainLine)
{
    drain_line();
    EXPECT_EQ(peer.written, "\r");

    // A device that answers each return a little later keeps the drain going, but not forever:
    // each answer (12 ms after the return) is waiting at the read 25 ms after it, so every round
    // finds one and the drain gives up after its 200 rounds.
    peer.written.clear();
    peer.on_byte = [](ScriptedPeer& p, uint8_t) { p.send_after(12, "?"); };
    drain_line();
    EXPECT_EQ(std::count(peer.written.begin(), peer.written.end(), '\r'), 200);
}

}  // namespace
