// The ARM loggers' boot-loader frames, identity, memory write and read on the scripted peer in
// virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/arm_frames.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "support/files.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace {

// The text the loader writes before a request frame. The first frame test expects it in front of
// every frame from arm_send_frame, and the pacing test times its six characters.
const std::string WAKE_UP = "..\r\r\n\n";

// The logger's side of a frame: 0x0A, the payload with its checksum, escaped, 0x0D.
std::string frame(const std::vector<uint8_t>& payload)
{
    std::string out = "\x0A";
    // Each 0x0A, 0x0D or 0x1B, the checksum included, goes out as 0x1B followed by the byte XOR
    // 0xFF. For example, 0x0D becomes 0x1B 0xF2, so only the real start and end bytes appear bare.
    auto put = [&out](uint8_t b) {
        if (b == 0x0A || b == 0x0D || b == 0x1B) {
            out += '\x1B';
            b ^= 0xFF;
        }
        out += static_cast<char>(b);
    };
    // The checksum is the negated byte sum, so payload plus checksum sums to 0 mod 256. For
    // example, {0x20} gives 0xE0.
    uint8_t sum = 0;
    for (uint8_t b : payload) {
        sum = static_cast<uint8_t>(sum + b);
        put(b);
    }
    put(static_cast<uint8_t>(-sum));
    return out + "\x0D";
}

// The requests the loader wrote, unescaped, each checked for its checksum (0x0A ... 0x0D).
std::vector<std::vector<uint8_t>> requests(const std::string& wire)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = wire.find('\x0A'); i != std::string::npos; i = wire.find('\x0A', i + 1)) {
        // Every request code here is 0x20 or more, so a 0x0A followed by a control byte, or by
        // nothing, cannot start a request.
        if (i + 1 >= wire.size() || static_cast<uint8_t>(wire[i + 1]) < 0x20 || wire[i + 1] == '\n')
            continue;   // the wake-up text's line feeds
        std::vector<uint8_t> p;
        size_t j = i + 1;
        // Undoes the escape: a 0x1B is dropped and the next byte is XORed with 0xFF, which is why
        // j can advance twice in one step.
        for (; j < wire.size() && wire[j] != '\x0D'; ++j)
            p.push_back(wire[j] == '\x1B' ? static_cast<uint8_t>(wire[++j] ^ 0xFF) : static_cast<uint8_t>(wire[j]));
        uint8_t sum = 0;
        for (uint8_t b : p)
            sum = static_cast<uint8_t>(sum + b);
        // A request whose bytes, checksum included, do not sum to 0 fails the test. The checksum
        // is then dropped so that only the payload is compared.
        EXPECT_EQ(sum, 0) << "request " << out.size();
        p.pop_back();
        out.push_back(p);
        // The search for the next start resumes after this request's end byte.
        i = j;
    }
    return out;
}

class ArmFrames : public ::testing::Test {
protected:
    ScriptedPeer peer{false};
    std::string dir;
    void SetUp() override
    {
        reset_process_state();
        dir = enter_temp_cwd();
        ::setenv("VTREL_TEMP_DIR", dir.c_str(), 1);
        peer.open();
        // Target 2 is the default here; cases that need another target set it themselves.
        options.arm_target = 2;
    }
    void TearDown() override
    {
        debug_window_close();
        ::unsetenv("VTREL_TEMP_DIR");
        leave_temp_cwd();
        std::filesystem::remove_all(dir);
    }
    std::string traced() const
    {
        // Flushes the open trace file so that its buffered text is on disk before it is read.
        if (trace.file)
            std::fflush(trace.file);
        return read_text(dir + "/DEBUG.TXT");
    }
    // The logger answers every request frame that ends with `request_tail` with `reply`,
    // from the `from`th such request on.
    void answer(std::string request_tail, std::string reply, int from = 1)
    {
        // on_byte runs after every byte the loader writes. seen is this handler's own count, so
        // installing a new handler starts it again at 0. With from = 3, the first two matching
        // requests go unanswered.
        peer.on_byte = [=, seen = 0](ScriptedPeer& p, uint8_t) mutable {
            if (p.written_ends_with(request_tail) && ++seen >= from)
                p.send(reply);
        };
    }
};

TEST_F(ArmFrames, SentFramesOnTheWire)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        std::string wire;
    } cases[] = {
        {"identity request", {0x20}, bytes_of({0x0A, 0x20, 0xE0, 0x0D})},
        {"payload 0x0D escaped", {0x2E, 0x0D}, bytes_of({0x0A, 0x2E, 0x1B, 0xF2, 0xC5, 0x0D})},
        {"checksum 0x0A escaped", {0xF6}, bytes_of({0x0A, 0xF6, 0x1B, 0xF5, 0x0D})},
        {"0x0A and 0x1B escaped", {0x34, 0x0A, 0x1B}, bytes_of({0x0A, 0x34, 0x1B, 0xF5, 0x1B, 0xE4, 0xA7, 0x0D})},
    };
    // The last case: 0x34 0x0A 0x1B sums to 0x59, giving checksum 0xA7. Its 0x0A and 0x1B go out
    // as 0x1B 0xF5 and 0x1B 0xE4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear_written();
        EXPECT_TRUE(arm_send_frame(c.payload.data(), static_cast<uint16_t>(c.payload.size()), nullptr, 0));
        EXPECT_EQ(peer.written, WAKE_UP + c.wire);
    }
}

TEST_F(ArmFrames, WakeUpTextIsPacedAndTheFrameIsNot)
{
    const uint8_t b = 0x20;
    peer.write_ms.clear();
    arm_send_frame(&b, 1, nullptr, 0);
    // Ten writes are recorded: the six wake-up characters and the four bytes of the frame 0x0A
    // 0x20 0xE0 0x0D.
    ASSERT_EQ(peer.write_ms.size(), 10u);
    const uint32_t t0 = peer.write_ms[0];
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(peer.write_ms[i], t0 + 100 * i) << i;   // each wake-up character 100 ms after the last
    // All four frame bytes go 100 ms after the last wake-up character, at t0 + 600.
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(peer.write_ms[i], t0 + 600) << i;       // the frame goes at full speed
    // The per-character delay used for the wake-up text is back at 0 afterwards, so later writes
    // are not paced.
    EXPECT_EQ(link_state.char_delay_ms, 0);
}

TEST_F(ArmFrames, ReceivedFrames)
{
    // What is stored is the frame unescaped, from its 0x0A to its 0x0D, and the count is the
    // number of those bytes.
    struct Case {
        const char* name;
        std::string wire;
        uint16_t count;
        std::string stored;
        bool ends_at_once = true;   // else the wait lasts the whole 700 ms
    } cases[] = {
        {"identity reply", bytes_of({0x0A, 0xA0, 0x8A, 0x02, 0x03, 0x2A, 0xA7, 0x0D}), 8,
         bytes_of({0x0A, 0xA0, 0x8A, 0x02, 0x03, 0x2A, 0xA7, 0x0D})},
        {"escaped 0x0D stored and summed", bytes_of({0x0A, 0xA3, 0x1B, 0xF2, 0x50, 0x0D}), 5,
         bytes_of({0x0A, 0xA3, 0x0D, 0x50, 0x0D})},
        {"noise and line feeds before", bytes_of({0x55, 0x0A, 0x0A, 0xA3, 0x5D, 0x0D}), 4,
         bytes_of({0x0A, 0xA3, 0x5D, 0x0D})},
        {"a code below 0x80 starts nothing", bytes_of({0x0A, 0x55, 0xA3, 0x5D, 0x0D}), 0, "", false},
        {"bad checksum dropped, next frame taken",
         bytes_of({0x0A, 0xA3, 0x00, 0x0D, 0x0A, 0xA3, 0x5D, 0x0D}), 4, bytes_of({0x0A, 0xA3, 0x5D, 0x0D})},
        {"line feed restarts the frame", bytes_of({0x0A, 0xA3, 0x12, 0x0A, 0xA3, 0x5D, 0x0D}), 4,
         bytes_of({0x0A, 0xA3, 0x5D, 0x0D})},
        {"a second frame at once replaces the first",
         bytes_of({0x0A, 0xA3, 0x5D, 0x0D, 0x0A, 0xA3, 0x01, 0x5C, 0x0D}), 5, bytes_of({0x0A, 0xA3, 0x01, 0x5C, 0x0D})},
        {"stray bytes after the frame", bytes_of({0x0A, 0xA3, 0x5D, 0x0D, 0x55}), 0, ""},
        {"stray bytes that sum to 0 and end with 0x0D", bytes_of({0x0A, 0xA3, 0x5D, 0x0D, 0x55, 0xAB, 0x0D}), 0, ""},
        {"a second end after the frame", bytes_of({0x0A, 0xA3, 0x5D, 0x0D, 0x0D}), 0, ""},
        {"bad checksum only", bytes_of({0x0A, 0xA3, 0x00, 0x0D}), 0, "", false},
    };
    // Worked case: 0x0A 0xA3 0x1B 0xF2 0x50 0x0D unescapes to A3 0D 50, which sums to 0x100, so 5
    // bytes are stored. In the noise case, 0x55 is skipped and the second 0x0A restarts the frame.
    // In the below-0x80 case, no frame starts, and the A3 5D 0D that follow have no start byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops any bytes left from the last case so that each wire is read on its own.
        peer.clear_pending();
        peer.send(c.wire);
        uint8_t buffer[ARM_REPLY_SIZE] = {};
        const uint32_t t0 = clock_ms();
        const uint16_t n = arm_receive_frame(buffer, sizeof buffer);
        EXPECT_EQ(n, c.count);
        if (n)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.stored);
        // A complete frame ends the wait at once, without a read that waits for one more byte;
        // otherwise it lasts the whole 700 ms.
        if (c.ends_at_once)
            EXPECT_EQ(clock_ms() - t0, 0u);
        else
            EXPECT_EQ(clock_ms() - t0, 700u);
    }
}

TEST_F(ArmFrames, AFrameLongerThanTheBufferIsNotReceivedNorStored)
{
    struct Guarded {
        uint8_t buffer[ARM_REPLY_SIZE];
        uint8_t guard[64];
    } g;
    struct Case {
        size_t payload;
        uint16_t count;
    } cases[] = {{ARM_REPLY_SIZE - 3, ARM_REPLY_SIZE}, {ARM_REPLY_SIZE - 2, 0}, {50, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::vector<uint8_t> payload(c.payload, 0x0D);   // every byte escaped on the wire
        payload[0] = 0xA2;
        payload.back() = 0x77;
        // The 0xEE fill of buffer and guard shows that no byte is written past the buffer, even
        // for a refused frame.
        std::memset(&g, 0xEE, sizeof g);
        peer.clear_pending();
        peer.send(frame(payload));
        // The wire is almost twice as long as what is stored. Because the exact fit still
        // succeeds, the limit applies to the unescaped bytes.
        EXPECT_EQ(arm_receive_frame(g.buffer, sizeof g.buffer), c.count);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(g.guard), sizeof g.guard), std::string(sizeof g.guard, '\xEE'));
        uint8_t checksum = 0;
        for (uint8_t b : payload)
            checksum = static_cast<uint8_t>(checksum - b);
        // The stored frame holds the start byte, the payload, the negated-sum checksum and the end
        // byte.
        if (c.count)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(g.buffer), c.count),
                      "\x0A" + std::string(payload.begin(), payload.end()) + static_cast<char>(checksum) + "\x0D");
    }
}

TEST_F(ArmFrames, ABufferTooSmallForAnyFrameTakesNothing)
{
    // The shortest frame, 0x0A 0xA3 0x5D 0x0D, needs 4 bytes. So sizes 0, 1 and 3 take nothing and
    // leave every byte from that size on untouched.
    for (size_t size : {0, 1, 3}) {
        SCOPED_TRACE(size);
        uint8_t buffer[8];
        std::memset(buffer, 0xEE, sizeof buffer);
        peer.clear_pending();
        peer.send(frame({0xA3}));
        EXPECT_EQ(arm_receive_frame(buffer, size), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + size), sizeof buffer - size),
                  std::string(sizeof buffer - size, '\xEE'));
    }
}

TEST_F(ArmFrames, ALineThatNeverStopsTalkingStillEndsTheReceive)
{
    // A frame start followed by a payload without end, one byte per millisecond of line time
    // (the line only falls silent after 5 s, so that a receive without a bound still ends).
    peer.send(bytes_of({0x0A, 0xA2}));
    const uint32_t t0 = clock_ms();
    // Each poll advances the virtual clock by 1 ms and adds one more payload byte, so the frame
    // neither ends nor falls silent before 5 s.
    peer.on_poll = [t0](ScriptedPeer& p) {
        if (clock_ms() - t0 >= 5000)
            return;
        clock_advance(1);
        p.send(bytes_of({0x41}));
    };
    uint8_t buffer[FRAME_BUFFER_SIZE];
    EXPECT_EQ(arm_receive_frame(buffer, 100), 0);
    // The receive gives up with nothing long before the 5 s of talk end, within the bound checked
    // here.
    EXPECT_LE(clock_ms() - t0, 700u + 2 * 100 + 4);
}

TEST_F(ArmFrames, EscAndCloseEndEveryWait)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close);
        // Each pass starts from a clean state, since the first pass leaves an abort request
        // behind. The target is set again after the reset.
        reset_process_state();
        peer.open();
        peer.clear_written();
        options.arm_target = 2;
        const uint32_t t0 = clock_ms();
        // From 100 ms of virtual time on, every poll presses Esc or asks the window to close.
        peer.on_poll = [&](ScriptedPeer&) {
            if (clock_ms() - t0 >= 100) {
                if (close)
                    request_close();
                else
                    push_key(KEY_ESC);
            }
        };
        uint8_t buffer[ARM_REPLY_SIZE];
        EXPECT_EQ(arm_receive_frame(buffer, sizeof buffer), 0);
        // The receive stops within 30 ms of the abort, not after its 700 ms wait.
        EXPECT_LE(clock_ms() - t0, 130u);
        // The requests give up too, instead of running through all their attempts.
        EXPECT_FALSE(arm_get_info());
        // At most one wake-up text is sent: the identity request stops at once instead of
        // retrying.
        EXPECT_LE(peer.count(WAKE_UP), 1u);
        const uint8_t data[4] = {1, 2, 3, 4};
        peer.clear_written();
        EXPECT_FALSE(arm_write_memory(0x1000, data, 4));
        EXPECT_FALSE(arm_read_memory(0x1000, 4));
        // Only one request each goes out for the write and the read, with no retries.
        EXPECT_EQ(requests(peer.written).size(), 2u);
    }
}

TEST_F(ArmFrames, IdentityOfTheLogger)
{
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        LoggerInfo info;
    } cases[] = {
        {"Omnark", bytes_of({0x0A, 0xA0, 0x8A, 0x02, 0x03, 0x2A, 0xA7, 0x0D}), true, {138, 2, 3, 42}},
        {"hardware id bits 8-9", frame({0xA0, 0x8A, 0x45, 0x03, 0x2A}), true, {0x18A, 5, 3, 42}},
        {"longer reply", frame({0xA0, 0x01, 0xFF, 0x80, 0x81, 0x99, 0x98}), true, {0x301, 0x3F, 0x80, 0x81}},
        {"wrong reply code", frame({0xA2, 0x8A, 0x02, 0x03, 0x2A}), false, {}},
        {"no reply", "", false, {}},
    };
    // The reply is 0xA0, an id byte, then a byte whose low six bits are the variant and top two
    // bits are bits 8-9 of the hardware id, then major and minor. So 0x8A, 0x45 gives 0x100 + 0x8A
    // = 0x18A and variant 5, and 0x01, 0xFF gives 0x301 and 0x3F. Bytes after these four are
    // ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger_info = {1, 1, 1, 1};   // a failed read leaves nothing of the last one
        peer.clear_written();
        // Each identity request, 0x20 with checksum 0xE0, gets the case's reply; an empty reply
        // sends nothing.
        answer(bytes_of({0x0A, 0x20, 0xE0, 0x0D}), c.reply);
        EXPECT_EQ(arm_get_info(), c.ok);
        EXPECT_EQ(logger_info.hardware_id, c.info.hardware_id);
        EXPECT_EQ(logger_info.variant, c.info.variant);
        EXPECT_EQ(logger_info.version_major, c.info.version_major);
        EXPECT_EQ(logger_info.version_minor, c.info.version_minor);
        // Any valid frame ends the request; silence repeats it ten times, wake-up text and all.
        EXPECT_EQ(peer.count(WAKE_UP + bytes_of({0x0A, 0x20, 0xE0, 0x0D})), c.reply.empty() ? 10u : 1u);
    }
}

TEST_F(ArmFrames, SendRepeatsTheWholeRequestUntilAFrameComes)
{
    // Only the third identity request is answered, so the whole request, wake-up text included,
    // goes out three times.
    answer(bytes_of({0x0A, 0x20, 0xE0, 0x0D}), frame({0xA0, 0x8A, 0x02, 0x03, 0x2A}), 3);
    EXPECT_TRUE(arm_get_info());
    EXPECT_EQ(peer.count(WAKE_UP + bytes_of({0x0A, 0x20, 0xE0, 0x0D})), 3u);
    EXPECT_EQ(logger_info.hardware_id, 138);
}

TEST_F(ArmFrames, AddressesAsTheBootLoaderTakesThem)
{
    struct Case {
        uint16_t target;
        bool unbrick;
        uint32_t address, sent;
    } cases[] = {
        {1, false, 0x00400000, 0x80400000}, {1, false, 0x80000000, 0x00000000}, {1, true, 0x00400000, 0x00400000},
        {2, false, 0x00400000, 0x00400000}, {5, false, 0x80001000, 0x80001000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SCOPED_TRACE(c.target);
        // Target 1 without unbrick flips bit 31 of the address, so 0x00400000 becomes 0x80400000
        // and 0x80000000 becomes 0. With unbrick, and for targets 2 and 5, the address goes out
        // unchanged.
        options.arm_target = c.target;
        options.unbrick = c.unbrick;
        const uint8_t data[2] = {0x11, 0x22};
        // Addresses and lengths are little-endian.
        auto le = [](uint32_t a) {
            return std::vector<uint8_t>{uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)};
        };
        peer.clear_written();
        // Any written 0x0D, such as the end of the write request, is answered with an accepting
        // acknowledgement.
        answer(bytes_of({0x0D}), frame({0xA3, 0x00}));
        EXPECT_TRUE(arm_write_memory(c.address, data, 2));
        // Removes the handler so that nothing more is sent while the write's request is checked.
        peer.on_byte = nullptr;
        std::vector<uint8_t> pay = le(c.sent);
        // A write request is 0x23, the address, a two-byte length except for target 5, then the
        // data.
        if (c.target != 5)
            pay.insert(pay.end(), {0x02, 0x00});
        pay.insert(pay.end(), {0x11, 0x22});
        pay.insert(pay.begin(), 0x23);
        EXPECT_EQ(requests(peer.written), std::vector<std::vector<uint8_t>>{pay});

        peer.clear_written();
        // A read reply is 0xA2, status 0, four more bytes, then the two data bytes.
        std::vector<uint8_t> reply = {0xA2, 0x00, 0, 0, 0, 0, 0x33, 0x44};
        answer(bytes_of({0x0D}), frame(reply));
        EXPECT_TRUE(arm_read_memory(c.address, 2));
        std::vector<uint8_t> read = le(c.sent);
        // A read request is 0x22, the address and a two-byte length, with no data.
        read.insert(read.begin(), 0x22);
        read.insert(read.end(), {0x02, 0x00});
        EXPECT_EQ(requests(peer.written), std::vector<std::vector<uint8_t>>{read});
    }
}

TEST_F(ArmFrames, WriteFrameGoesInOneWriteWithoutWakeUp)
{
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);   // every byte value, 0x0A, 0x0D and 0x1B among them
    answer(bytes_of({0x0D}), frame({0xA3}));
    const uint32_t t0 = clock_ms();
    ASSERT_TRUE(arm_write_memory(0x00100000, data.data(), 256));
    // The purge's silent read and the pause after an acknowledged write; nothing waits for a
    // byte after the reply.
    EXPECT_EQ(clock_ms() - t0, LINK_READ_TIMEOUT_MS + 100u);
    // The whole frame, 263 payload bytes plus escapes, is a single write call with no wake-up text
    // before it.
    EXPECT_EQ(peer.write_sizes.size(), 1u);
    EXPECT_FALSE(peer.wrote(WAKE_UP));
    const auto sent = requests(peer.written);
    ASSERT_EQ(sent.size(), 1u);
    // The expected payload is 0x23, then address 0x00100000 little-endian as 00 00 10 00, then
    // length 256 as 00 01, then the data. Target 2 leaves the address as it is.
    std::vector<uint8_t> want = {0x23, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(sent[0], want);
}

TEST_F(ArmFrames, ErasedBytesAreLeftOutOnlyForTarget5)
{
    const std::vector<uint8_t> erased(512, 0xFF);
    struct Case {
        uint16_t target;
        size_t length;
        size_t frames;
    } cases[] = {{5, 512, 0}, {5, 0, 0}, {2, 512, 1}, {1, 512, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        options.arm_target = c.target;
        peer.clear_written();
        answer(bytes_of({0x0D}), frame({0xA3}));
        // With target 5, a block of only 0xFF, or an empty one, is accepted without any request;
        // targets 1 and 2 send it.
        EXPECT_TRUE(arm_write_memory(0x2000, erased.data(), static_cast<uint16_t>(c.length)));
        EXPECT_EQ(requests(peer.written).size(), c.frames);
    }
    // One byte that is not erased: the whole block goes, without the length field.
    std::vector<uint8_t> last = erased;
    last.back() = 0x00;
    options.arm_target = 5;
    // The handler installed in the loop's last pass still answers, so this write is acknowledged.
    peer.clear_written();
    EXPECT_TRUE(arm_write_memory(0x2000, last.data(), 512));
    const auto sent = requests(peer.written);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 1u + 4 + 512);
    EXPECT_EQ(sent[0].back(), 0x00);
}

TEST_F(ArmFrames, WriteAcknowledgementsAndRetries)
{
    struct Case {
        const char* name;
        std::string reply;
        LoggerInfo info;
        uint32_t baud;
        size_t frames;
        bool ok;
    } cases[] = {
        {"A3", frame({0xA3}), {}, 115200, 1, true},
        {"A3 00", frame({0xA3, 0x00}), {}, 115200, 1, true},
        {"A3 01", frame({0xA3, 0x01}), {}, 115200, 10, false},
        {"A2 00", frame({0xA2, 0x00}), {}, 115200, 10, false},
        {"A3 00 00", frame({0xA3, 0x00, 0x00}), {}, 115200, 10, false},
        {"silent", "", {}, 115200, 10, false},
        {"early Omnark at 9600", "", {138, 7, 3, 88}, 9600, 20, false},
        {"early Omnark variant 2", "", {138, 2, 3, 10}, 9600, 20, false},
        {"early Omnark at 115200", "", {138, 7, 3, 88}, 115200, 10, false},
        {"later Omnark", "", {138, 7, 3, 89}, 9600, 10, false},
        {"other variant", "", {138, 5, 3, 88}, 9600, 10, false},
    };
    // Two of the three data bytes have to be escaped on the wire.
    const uint8_t data[3] = {0x0A, 0x00, 0x0D};
    // Only 0xA3 alone or 0xA3 0x00 acknowledges a write; any other code, status or length means
    // the request is sent again, ten times in all. Silence gives 20 attempts only for hardware id
    // 138 with variant 7 or 2, minor 88 or 10, at 9600. Minor 89, variant 5, or a rate of 115200
    // gives 10.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the write, because the attempt count depends on the identity and the baud
        // rate.
        logger_info = c.info;
        options.baud_rate = c.baud;
        peer.clear_written();
        peer.write_ms.clear();
        answer(bytes_of({0x0D}), c.reply);
        EXPECT_EQ(arm_write_memory(0x1000, data, 3), c.ok);
        EXPECT_EQ(peer.write_sizes.size(), c.frames);
        EXPECT_EQ(requests(peer.written).size(), c.frames);
    }
}

TEST_F(ArmFrames, FailedWriteIsFollowedByAPurgeOf300ms)
{
    // The logger is silent at the first attempt and answers late, while the line is purged;
    // the second attempt is answered.
    const uint8_t data[1] = {0x42};
    std::vector<size_t> frame_ends;
    int writes = 0;
    peer.responder = [&](ScriptedPeer& p, const std::vector<uint8_t>&) {
        // responder runs once per request frame; the index of its last write marks when that frame
        // ended.
        frame_ends.push_back(p.write_ms.size() - 1);
        if (++writes == 1)
            p.send_after(700 + 150, frame({0xA3, 0x01}));   // too late for the first attempt
        else
            p.send(frame({0xA3}));
    };
    ASSERT_TRUE(arm_write_memory(0x1000, data, 1));
    ASSERT_EQ(frame_ends.size(), 2u);
    // Between the two frame ends come the 700 ms wait for a reply, then 300 ms of purge that
    // swallows the late reply, then the resend.
    const uint32_t gap = peer.write_ms[frame_ends[1]] - peer.write_ms[frame_ends[0]];
    EXPECT_GE(gap, 700u + 300u);
    EXPECT_LE(gap, 700u + 300u + 20u);
}

TEST_F(ArmFrames, ReadMemory)
{
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 0x0A);
    // 0x0D first and 0x1B last put escaped bytes at both ends of the data.
    data.front() = 0x0D;
    data.back() = 0x1B;
    // The reply is 0xA2, status 0, four bytes, then the 300 data bytes.
    std::vector<uint8_t> good = {0xA2, 0x00, 1, 2, 3, 4};
    good.insert(good.end(), data.begin(), data.end());
    std::vector<uint8_t> short_reply(good.begin(), good.end() - 1);
    std::vector<uint8_t> refused = good;
    refused[1] = 0x01;
    struct Case {
        const char* name;
        std::string reply;
        size_t frames;
        bool ok;
    } cases[] = {
        {"data", frame(good), 1, true},
        {"one byte short", frame(short_reply), 10, false},
        {"status not 0", frame(refused), 10, false},
        {"silent", "", 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear_written();
        answer(bytes_of({0x0D}), c.reply);
        // Zeroes the buffer so that a successful case cannot match data left from an earlier read.
        std::memset(frame_buffer.bytes, 0, sizeof frame_buffer.bytes);
        EXPECT_EQ(arm_read_memory(0x00200000, 300), c.ok);
        EXPECT_EQ(requests(peer.written).size(), c.frames);
        if (c.ok)
            EXPECT_EQ(std::vector<uint8_t>(frame_buffer.bytes + ARM_READ_DATA_INDEX,
                                           frame_buffer.bytes + ARM_READ_DATA_INDEX + 300),
                      data);
    }
    // A length the buffer cannot take is refused before anything is sent.
    peer.clear_written();
    EXPECT_FALSE(arm_read_memory(0, FRAME_BUFFER_SIZE));
    EXPECT_TRUE(peer.written.empty());
}

TEST_F(ArmFrames, TracesHideTheBytesOutsideEngineeringMode)
{
    debug_window_open();
    answer(bytes_of({0x0A, 0x20, 0xE0, 0x0D}), frame({0xA0, 0x8A, 0x02, 0x03, 0x2A}));
    options.arm_target = 1;
    ASSERT_TRUE(arm_get_info());
    // Outside engineering mode, each frame is traced as its first and last bytes only, and no
    // wake-up text is traced. The target chooses the name in the header line.
    EXPECT_EQ(traced(), "\nGet Omnark Info\nTX 0A..hidden..0D\nRX 0A..hidden..0D\n");

    trace_clear();
    debug_window_close();
    // Removes the file so that the second part reads only what is traced after reopening.
    std::filesystem::remove(dir + "/DEBUG.TXT");
    debug_window_open();
    options.engineering_mode = true;
    options.arm_target = 3;
    ASSERT_TRUE(arm_get_info());
    // In engineering mode, the wake-up text is traced after the header and every frame byte
    // appears in upper-case hex.
    EXPECT_EQ(traced(), "\nGet Calidrexon Info" + WAKE_UP + "\nTX 0A20E00D\nRX 0AA08A02032AA70D\n");
}

}  // namespace
