// The memory monitor's read and the boot signature read, against a scripted logger.
#include <gtest/gtest.h>

#include <cstring>

#include "console/keys.h"
#include "image/image.h"
#include "load/fake_logger.h"
#include "load/load.h"
#include "platform/clock.h"
#include "session/options.h"
#include "support/test_support.h"

namespace {

uint8_t pattern(uint32_t address) { return static_cast<uint8_t>(address * 13 + (address >> 8)); }

class MemoryRead : public ::testing::Test {
protected:
    FakeLogger logger;
    uint8_t buffer[8 * 256];
    void SetUp() override
    {
        reset_process_state();
        std::memset(buffer, 0, sizeof buffer);
        logger.memory_byte = [](uint32_t a, char) { return pattern(a); };
        logger.open();
    }
};

TEST_F(MemoryRead, OnePageOfProgramMemory)
{
    ASSERT_TRUE(read_memory(buffer, 0, 1));
    EXPECT_EQ(logger.peer.written, "...000PDAP0");
    for (uint32_t a = 0; a < 256; ++a)
        ASSERT_EQ(buffer[a], pattern(a)) << a;
    EXPECT_EQ(link_state.char_delay_ms, 0);
}

TEST_F(MemoryRead, EightPagesOfRamWithLowerCaseDigitsAndPrefixedAddresses)
{
    options.read_ram = true;
    // A monitor that writes lower-case hex and puts text before the address: the line
    // address (1A00 ... 21F0) is searched anywhere in the line.
    logger.peer.on_byte = nullptr;
    logger.peer.written.clear();
    const uint16_t first = 0x1A;
    std::string reply;
    for (uint32_t line = 0; line < 128; ++line) {
        const uint32_t address = first * 256 + line * 16;
        char text[100];
        int n = std::snprintf(text, sizeof text, "> %04X  ", address);
        for (int i = 0; i < 16; ++i)
            n += std::snprintf(text + n, sizeof text - n, "%02x%c", pattern(address + i), i == 7 ? '-' : ' ');
        reply += std::string(text, n) + "\r\n";
    }
    logger.peer.send(reply);
    ASSERT_TRUE(read_memory(buffer, first, 8));
    EXPECT_EQ(logger.peer.written, "...01APDAD7");
    for (uint32_t i = 0; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], pattern(first * 256 + i)) << i;
}

TEST_F(MemoryRead, LinesOfOtherAddressesAreIgnoredAndTheReadTimesOut)
{
    logger.peer.on_byte = nullptr;
    std::string reply;
    reply += "0000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n";
    reply += "0020 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n";   // 0010 was lost
    logger.peer.send(reply);
    const uint32_t t0 = tick_count();
    EXPECT_FALSE(read_memory(buffer, 0, 1));
    // The command (11 characters at 100 ms), then 2 s after the last byte.
    EXPECT_GE(tick_count() - t0, 36u + 1100 / 55);
    EXPECT_LE(tick_count() - t0, 36u + 1100 / 55 + 2);
}

TEST_F(MemoryRead, ALineThatNeverStopsTalkingStillEndsTheRead)
{
    logger.peer.on_byte = nullptr;
    // Output of some other mode, a line every half second for ten minutes: no expected line.
    for (uint32_t after = 1000; after < 600'000; after += 500)
        logger.peer.send_after(after, "T=21.5 H=40\r\n");
    const uint32_t t0 = tick_count();
    EXPECT_FALSE(read_memory(buffer, 0, 1));
    // The command, then at most the first wait plus 2 s for each of the 16 lines.
    EXPECT_LE(tick_count() - t0, 1100 / 55 + 18u + 36u * 16 + 1);
}

TEST_F(MemoryRead, SilenceEndsTheReadAfterOneSecondOrFiveWhenDialled)
{
    logger.monitor_silent = true;
    for (bool dial : {false, true}) {
        options.dial_mode = dial;
        const uint32_t t0 = tick_count();
        EXPECT_FALSE(read_memory(buffer, 0, 1));
        const uint32_t waited = tick_count() - t0 - 1100 / 55;
        EXPECT_GE(waited, dial ? 91u - 1 : 18u - 1);
        EXPECT_LE(waited, dial ? 91u + 1 : 18u + 1);
    }
}

TEST_F(MemoryRead, OverlongAndShortLinesDoNotCorruptTheBuffer)
{
    logger.peer.on_byte = nullptr;
    std::string reply = std::string(150, '0') + "\n";              // no line end within 99
    reply += "0000 00 01 02\n";                                    // cut short
    reply += "0000 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n";
    logger.peer.send(reply);
    EXPECT_FALSE(read_memory(buffer, 0, 1));
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[15], 0x1F);
    EXPECT_EQ(buffer[16], 0);
}

// A logger whose signature pointer (page 0, bytes 4..6) names page 0x0123, offset off.
void place_signature(FakeLogger& logger, uint8_t off, const FirmwareSignature& signature)
{
    logger.memory_byte = [off, signature](uint32_t a, char) -> uint8_t {
        if (a == 4) return off;
        if (a == 5) return 0x23;
        if (a == 6) return 0x01;
        const uint32_t start = 0x12300 + off;
        if (a >= start && a < start + 24)
            return reinterpret_cast<const uint8_t*>(&signature)[a - start];
        return 0x00;
    };
}

FirmwareSignature sample_signature() { return make_signature("M6012", "B ", 0x1000, 0x1FFFF, 1, 0x06); }

TEST_F(MemoryRead, SignatureAcrossAPageBoundary)
{
    const FirmwareSignature s = sample_signature();
    image_info.file_signature = s;
    place_signature(logger, 0xF0, s);
    ASSERT_TRUE(read_logger_signature());
    EXPECT_EQ(std::memcmp(&image_info.logger_signature, &s, sizeof s), 0);
    EXPECT_EQ(logger.commands, (std::vector<std::string>{"...000PDAP0", "...123PDAP0", "...124PDAP0"}));
    // The "M6012" boards are woken with "...UIPIC" before the read.
    EXPECT_EQ(logger.peer.written.substr(0, 9), "....UIPIC");
}

TEST_F(MemoryRead, SignatureWithinOnePageAndAFailedRead)
{
    FirmwareSignature s = sample_signature();
    std::memcpy(s.hw_name, "M6010", 5);
    image_info.file_signature = s;
    place_signature(logger, 0x10, s);
    ASSERT_TRUE(read_logger_signature());
    EXPECT_EQ(logger.commands.size(), 2u);
    EXPECT_EQ(logger.peer.written.substr(0, 10), "....PODSEL");

    // A logger that stops answering leaves no signature behind.
    logger.monitor_silent = true;
    EXPECT_FALSE(read_logger_signature());
    const FirmwareSignature zero{};
    EXPECT_EQ(std::memcmp(&image_info.logger_signature, &zero, sizeof zero), 0);
}

}  // namespace
