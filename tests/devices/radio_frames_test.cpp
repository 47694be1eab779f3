// SYN and STX frames of the radio transceiver link, on the wire and received.
#include <gtest/gtest.h>

#include "devices/radio_frames.h"
#include "support/scripted_peer.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace {

// Each test gets a reset process state, an opened scripted peer and a zeroed receive buffer.
class RadioFrames : public ::testing::Test {
protected:
    ScriptedPeer peer{false};
    uint8_t buffer[RADIO_BUFFER_SIZE] = {};
    void SetUp() override
    {
        reset_process_state();
        peer.open();
    }
};

TEST_F(RadioFrames, SentFramesOnTheWire)
{
    const uint8_t b42 = 0x42, b04 = 0x04;
    radio_send(0x123456, &b42, 1);
    // A SYN frame is 0x16, a length counting itself, the three address bytes and the payload (1 +
    // 3 + 1 = 5), then the byte 0x04 to close it.
    EXPECT_EQ(peer.written, bytes_of({0x16, 0x05, 0x12, 0x34, 0x56, 0x42, 0x04}));
    peer.written.clear();
    // The length goes plainly; address and payload bytes 0x04, 0x10, 0x16 are escaped.
    radio_send(0x100416, &b04, 1);
    // Each escaped byte becomes 0x10 followed by the byte plus 0x20, so 0x16 goes out as 0x10
    // 0x36.
    EXPECT_EQ(peer.written, bytes_of({0x16, 0x05, 0x10, 0x30, 0x10, 0x24, 0x10, 0x36, 0x10, 0x24, 0x04}));
    peer.written.clear();
    radio_send_stx(0, &b42, 1, false);
    // The STX checksum is 0xFF XORed with the length, address and payload bytes: 0xFF ^ 0x05 ^
    // 0x42 = 0xB8.
    EXPECT_EQ(peer.written, bytes_of({0x02, 0x05, 0x00, 0x00, 0x00, 0x42, 0xB8, 0x03, 0x03}));
    peer.written.clear();
    radio_send_stx(0x010203, &b04, 1, true);   // no escaping; checksum, zero byte, ends
    EXPECT_EQ(peer.written, bytes_of({0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0xFF ^ 0x05 ^ 0x01 ^ 0x02 ^ 0x03 ^ 0x04,
                                      0x00, 0x03, 0x03}));
}

TEST_F(RadioFrames, SynReceive)
{
    // Each case gives the bytes on the wire, what radio_receive should return and what it should
    // store: the length byte and the unescaped payload, without the start and end bytes.
    struct Case {
        const char* name;
        std::string wire;
        uint32_t gap_ms;        // silence before the last byte
        uint16_t count;
        std::string stored;
    } cases[] = {
        {"plain", bytes_of({0x99, 0x16, 0x05, 0x00, 0x00, 0x01, 0x52, 0x04}), 0, 5, bytes_of({0x05, 0x00, 0x00, 0x01, 0x52})},
        {"escaped", bytes_of({0x16, 0x05, 0x10, 0x30, 0x00, 0x01, 0x10, 0x24, 0x04}), 0, 5,
         bytes_of({0x05, 0x10, 0x00, 0x01, 0x04})},
        {"cut off by silence", bytes_of({0x16, 0x05, 0x00, 0x00, 0x01, 0x52}), 0, 0, ""},
        {"stalled sender", bytes_of({0x16, 0x05, 0x00, 0x00, 0x01, 0x52, 0x04}), 150, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops bytes a failed case left unread, so they cannot leak into the next case.
        peer.clear_pending();
        peer.send(c.wire.substr(0, c.wire.size() - 1));
        // Only the closing byte waits out the gap, so a 150 ms stall makes the receive fail even
        // though the 1000 ms timeout has not run out.
        peer.send_after(c.gap_ms, c.wire.substr(c.wire.size() - 1));
        const uint16_t n = radio_receive(buffer, 1000);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.stored);
    }
    // A zero timeout returns 0.
    EXPECT_EQ(radio_receive(buffer, 0), 0);
}

TEST_F(RadioFrames, SynReceiveGivesUpOnAnEndlessFrame)
{
    peer.send("\x16");
    peer.send(std::string(2 * RADIO_BUFFER_SIZE, 'x'));
    peer.send("\x04");
    // A run of bytes twice the buffer's size makes the receive give up, even though the end byte
    // does follow.
    EXPECT_EQ(radio_receive(buffer, 1000), 0);
}

TEST_F(RadioFrames, StxReceiveWaitsForItsReplyCode)
{
    peer.send(bytes_of({0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x86, 0x7C, 0x03, 0x03}));
    peer.send(bytes_of({0x02, 0x06, 0x00, 0x00, 0x00, 0x85, 0x11, 0x99, 0x03, 0x03}));
    // The first frame carries reply code 0x86 at offset 5, so it is skipped, along with the stray
    // 0x00 in front of it.
    ASSERT_TRUE(radio_receive_stx(buffer, 0x85, 1000));
    EXPECT_EQ(buffer[1], 0x06);
    EXPECT_EQ(buffer[6], 0x11);
    EXPECT_EQ(buffer[9], 0x03);   // the whole frame, closing bytes included, is stored

    // A frame too short to hold a reply code never matches, whatever the buffer held.
    peer.send(bytes_of({0x02, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(radio_receive_stx(buffer, 0x85, 200));

    const uint32_t t0 = clock_ms();
    peer.send(bytes_of({0x02, 0x05, 0x00, 0x00, 0x00, 0x86, 0x7C, 0x03, 0x03}));
    // A frame with the wrong code does not end the wait, so the whole 500 ms passes, give or take
    // 20 ms.
    EXPECT_FALSE(radio_receive_stx(buffer, 0x85, 500));
    EXPECT_GE(clock_ms() - t0, 500u);
    EXPECT_LT(clock_ms() - t0, 520u);
}

TEST_F(RadioFrames, TransceiverTypeDecidesForTheTarget)
{
    struct Case {
        uint16_t wanted;
        std::string reply;
        bool ok;
    } cases[] = {
        {TRANSCEIVER_VIGILOREX, bytes_of({0x02, 0x06, 0, 0, 0, 0x85, 0x00, 0x00, 0x03, 0x03}), false},   // short: 0x225
        {TRANSCEIVER_USB, bytes_of({0x02, 0x06, 0, 0, 0, 0x85, 0x00, 0x00, 0x03, 0x03}), true},
        {TRANSCEIVER_VIGILOREX, bytes_of({0x02, 0x0B, 0, 0, 0, 0x85, 1, 2, 3, 0x00, 0x9A, 5, 6, 0x00, 0x03, 0x03}), true},
        {TRANSCEIVER_USB, bytes_of({0x02, 0x0B, 0, 0, 0, 0x85, 1, 2, 3, 0x00, 0x9A, 5, 6, 0x00, 0x03, 0x03}), false},
        {TRANSCEIVER_ANY, bytes_of({0x02, 0x0B, 0, 0, 0, 0x85, 1, 2, 3, 0x00, 0x9A, 5, 6, 0x00, 0x03, 0x03}), true},
        {TRANSCEIVER_ANY, "", false},   // no answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        // The transceiver answers only the STX probe (the SYN one is for older models).
        peer.on_byte = [&](ScriptedPeer& p, uint8_t b) {
            // The bytes 0x42 0xB8 0x03 0x03 end the STX probe frame shown in SentFramesOnTheWire.
            // Requiring at least 9 written bytes means a whole frame has gone out.
            if (p.written.size() >= 9 && p.written_ends_with(bytes_of({0x42, 0xB8, 0x03, 0x03})))
                p.send(c.reply);
        };
        EXPECT_EQ(find_transceiver(c.wanted), c.ok);
    }
}

}  // namespace
