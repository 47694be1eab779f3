// The hex-record boot-loader protocol against a scripted logger in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "load/fake_logger.h"
#include "load/load.h"
#include "platform/clock.h"
#include "session/options.h"
#include "support/test_support.h"

namespace {

// Fills [from, to] with a byte pattern that is never 0xFF.
void fill(uint32_t from, uint32_t to)
{
    for (uint32_t a = from; a <= to; ++a)
        primary_image.bytes[a] = static_cast<uint8_t>((a * 7 + (a >> 8)) % 0xFF);
}

// The logger's flash over [from, to], byte for byte against the image: a byte never written
// reads as erased (0xFF).
void expect_logger_flash(const FakeLogger& logger, uint32_t from, uint32_t to)
{
    for (uint32_t a = from; a <= to; ++a) {
        auto it = logger.flash.find(a);
        const uint8_t flash = it == logger.flash.end() ? 0xFF : it->second;
        ASSERT_EQ(flash, primary_image.bytes[a]) << std::hex << a;
    }
}

class HexRecord : public ::testing::Test {
protected:
    FakeLogger logger;
    void SetUp() override
    {
        reset_process_state();
        std::memset(primary_image.bytes, 0xFF, IMAGE_SIZE);
        primary_image.lowest = 0xFFFFFFFF;
        primary_image.highest = 0;
        logger.open();
    }
    void counted()
    {
        options.dial_mode = true;
        logger.counted = true;
    }
    void expect_flash_matches(uint32_t from, uint32_t to) { expect_logger_flash(logger, from, to); }
};

TEST_F(HexRecord, DataRecordTextAndChecksum)
{
    for (int i = 0; i < 16; ++i)
        primary_image.bytes[0x11230 + i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(send_data_record(0x11230));
    // 0x10 + 0x12 + 0x30 + (0 + 1 + ... + 15) = 0xCA; 0x100 - 0xCA = 0x36. Only the low
    // 16 bits of the offset appear.
    EXPECT_EQ(logger.peer.written, ":10123000000102030405060708090A0B0C0D0E0F36\r");
}

TEST_F(HexRecord, DirectRecordIsTriedFiveTimesTwoSecondsEach)
{
    logger.ack_failures = 2;
    const uint32_t t0 = clock_ms();
    EXPECT_TRUE(send_record(":0100000055AA"));
    EXPECT_EQ(logger.records.size(), 3u);
    const uint32_t waited = clock_ms() - t0;
    EXPECT_GE(waited, 2 * 35 * 55u);   // two waits of 2 s (36 ticks, the first one partial)
    EXPECT_LT(waited, 2 * 18 * 2 * 55u + 2 * 55 + 1000);

    logger.records.clear();
    logger.ack_failures = 5;
    EXPECT_FALSE(send_record(":0100000055AA\n"));
    EXPECT_EQ(logger.peer.written.substr(0, 14), ":0100000055AA\r");
    EXPECT_EQ(logger.records.size(), 5u);
}

TEST_F(HexRecord, WaitForByteDropsOtherBytesAndEndsAtItsDeadline)
{
    logger.peer.send("xyzW");
    EXPECT_EQ(wait_for_byte('W', 1), 1);
    logger.peer.send("A");
    EXPECT_EQ(wait_for_byte(0, 1), 'A');

    const uint32_t t0 = tick_count();
    logger.peer.send_after(1200, "W");   // 1.2 s: after a wait of one second (18 ticks)
    EXPECT_EQ(wait_for_byte('W', 1), 0);
    EXPECT_EQ(tick_count() - t0, 18u);
}

TEST_F(HexRecord, RecordCountAnswers)
{
    struct Case {
        const char* answer;
        uint32_t delay_ms;
        int expected;
        bool ok;
    } cases[] = {
        {"#005", 0, 5, true},
        {"#004", 0, 5, false},
        {"xx#200", 0, 200, true},        // only what follows '#' counts
        {"", 0, 5, false},               // no '#' within 10 s
        {"#01", 0, 1, false},            // a digit that never comes spoils the count
    };
    options.dial_mode = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        logger.peer.clear_pending();
        logger.peer.written.clear();
        // 'Q' purges the line first, so the answer is queued as the 'Q' goes out.
        std::string answer = c.answer;
        logger.peer.on_byte = [&](ScriptedPeer& p, uint8_t b) {
            if (b == 'Q')
                p.send(answer);
        };
        EXPECT_EQ(check_record_count(c.expected), c.ok);
        EXPECT_EQ(logger.peer.written, "Q");
    }

    options.dial_mode = false;   // direct mode never asks
    logger.peer.written.clear();
    EXPECT_TRUE(check_record_count(7));
    EXPECT_EQ(logger.peer.written, "");
}

TEST_F(HexRecord, EraseInItsThreeModes)
{
    struct Case {
        bool ram, dial;
        const char* command;
        const char* row2;
        uint32_t wait_s;
    } cases[] = {
        {false, false, "...BOOTU", "Erasing Logger ..", 5},
        {false, true, "...PSTNFW", "Clearing RAM ..", 30},
        {true, false, "...PSTNRM", "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        console_reset();
        options.ram_load = c.ram;
        options.dial_mode = c.dial;
        logger.answers_w = true;
        logger.peer.written.clear();
        uint32_t t0 = clock_ms();
        EXPECT_TRUE(erase_logger());
        EXPECT_EQ(logger.peer.written, c.command);
        EXPECT_EQ(clock_ms() - t0, 100u * std::strlen(c.command));   // 100 ms per character
        EXPECT_EQ(console_row_trimmed(3), "Success");
        EXPECT_EQ(console_row_trimmed(2), c.row2);

        logger.answers_w = false;
        t0 = tick_count();
        EXPECT_FALSE(erase_logger());
        EXPECT_EQ(console_row_trimmed(3), "Failure");
        const uint32_t waited = tick_count() - t0;
        EXPECT_GE(waited, 18 * c.wait_s);
        EXPECT_LE(waited, 18 * c.wait_s + 2 + std::strlen(c.command) * 2);
    }
}

TEST_F(HexRecord, EraseOfSmsReceiverSendsAnExtraReturn)
{
    std::memcpy(image_info.file_signature.hw_name, "SMS_RX", 6);
    EXPECT_TRUE(erase_logger());
    EXPECT_EQ(logger.peer.written, "...BOOTU\r");
}

TEST_F(HexRecord, DirectTransferSkipsBlankRowsAndEndsWithP)
{
    set_code_range(image_info.file_signature, 0x100, 0x2FF);
    fill(0x100, 0x1FF);
    fill(0x240, 0x26F);   // 0x200..0x23F blank, and everything after 0x26F
    ASSERT_TRUE(send_image(false));
    EXPECT_EQ(primary_image.lowest, 0x100u);
    EXPECT_EQ(primary_image.highest, 0x26Fu);
    // One extended address record, 16 + 3 data rows, the end record.
    ASSERT_EQ(logger.records.size(), 1u + 19u + 1u);
    EXPECT_EQ(logger.records.front(), ":020000040000FA");
    EXPECT_EQ(logger.records.back(), ":00000001FF");
    EXPECT_EQ(logger.records[17].substr(0, 9), ":10024000");
    expect_flash_matches(0x100, 0x2FF);
    EXPECT_EQ(console_row_trimmed(2), "Code = 000100 -> 00026F");
}

TEST_F(HexRecord, EveryUsedByteOfTheRangeIsSentItsLastRowIncluded)
{
    // Data in the first and the last byte of the range sent, and in the whole last row.
    struct Case {
        const char* name;
        bool dialled, boot_pass;
        uint32_t code_end, first, last;
        bool last_row_full;
    } cases[] = {
        {"direct, last row full", false, false, 0x2FF, 0x100, 0x2FF, true},
        {"direct, only the last byte", false, false, 0x2FF, 0x100, 0x2FF, false},
        {"dialled, past a block of 200", true, false, 0xDFF, 0x100, 0xDFF, true},
        {"boot pass", false, true, 0x2FF, 0x300, 0x7FFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_state();
        std::memset(primary_image.bytes, 0xFF, IMAGE_SIZE);
        FakeLogger fresh;
        fresh.open();
        options.dial_mode = c.dialled;
        fresh.counted = c.dialled || c.boot_pass;
        set_code_range(image_info.file_signature, 0x100, c.code_end);
        fill(c.first, c.first + 0x3F);
        fill(c.last_row_full ? c.last - 15 : c.last, c.last);
        ASSERT_TRUE(send_image(c.boot_pass));
        EXPECT_EQ(primary_image.highest, c.last);
        expect_logger_flash(fresh, c.first, c.last);
        EXPECT_EQ(fresh.records.back(), ":00000001FF");
    }
}

TEST_F(HexRecord, DirectTransferFailsWhenARecordIsNeverAcknowledged)
{
    set_code_range(image_info.file_signature, 0x0, 0xFF);
    fill(0x0, 0xFF);
    logger.peer.on_byte = [&](ScriptedPeer& p, uint8_t b) {};   // the logger has gone silent
    EXPECT_FALSE(send_image(false));
    EXPECT_EQ(std::count(logger.peer.written.begin(), logger.peer.written.end(), '\r'), 5);
}

TEST_F(HexRecord, TransferEndsAtOnceWhenTheFarEndHasGone)
{
    set_code_range(image_info.file_signature, 0x0, 0xFFF);
    fill(0x0, 0xFFF);
    logger.peer.on_byte = [&, inner = logger.peer.on_byte](ScriptedPeer& p, uint8_t b) {
        inner(p, b);
        if (logger.records.size() == 3)
            p.hang_up();
    };
    const uint32_t t0 = clock_ms();
    EXPECT_FALSE(send_image(false));
    EXPECT_LT(clock_ms() - t0, 1000u);   // not five attempts of 2 s each
    EXPECT_EQ(logger.records.size(), 3u);   // nothing more is sent once the far end is gone
}

TEST_F(HexRecord, RefusedBlocksAreResentSmaller)
{
    counted();
    set_code_range(image_info.file_signature, 0x0, 450 * 16 - 1);
    fill(0x0, 450 * 16 - 1);
    // The first block of 200 is answered 199, the first resend (100) is refused too.
    logger.count_answers = {1, 199, 99};
    ASSERT_TRUE(send_image(false));
    // Extended address, then blocks: 200 refused, 100 refused, then blocks of 50.
    std::vector<int> expected = {1, 200, 100};
    for (int sent = 0; sent < 450; sent += 50)
        expected.push_back(50);
    expected.push_back(1);   // the end record
    EXPECT_EQ(logger.counts_asked, expected);
    expect_flash_matches(0x0, 450 * 16 - 1);
}

TEST_F(HexRecord, FiveRefusalsInARowEndTheTransfer)
{
    counted();
    set_code_range(image_info.file_signature, 0x0, 0x10FF);
    fill(0x0, 0x10FF);
    logger.count_answers = {1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(send_image(false));
    EXPECT_EQ(logger.counts_asked.size(), 6u);   // the address record, then five refused blocks
    EXPECT_EQ(std::count(logger.records.begin(), logger.records.end(), ":00000001FF"), 0);
}

TEST_F(HexRecord, RefusalsAfterASegmentRecordStillEndTheTransfer)
{
    counted();
    // A full block of 200 rows ends segment 0, blank rows follow up to the boundary; the
    // logger then refuses every block of segment 1.
    set_code_range(image_info.file_signature, 0x0, 0x1001F);
    fill(0x0, 200 * 16 - 1);
    fill(0x10000, 0x1001F);
    logger.count_answers = {1, 200, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(send_image(false));
    EXPECT_EQ(logger.counts_asked, (std::vector<int>{1, 200, 1, 2, 2, 2, 2, 2}));
    EXPECT_EQ(std::count(logger.records.begin(), logger.records.end(), ":020000040000FA"), 1);
}

TEST_F(HexRecord, SegmentBoundaryClosesTheBlockAndSendsTheAddressRecord)
{
    counted();
    set_code_range(image_info.file_signature, 0xFF00, 0x100FF);
    fill(0xFF00, 0x100FF);
    logger.count_answers = {1, 16, 5};   // the record for segment 1 is refused once
    ASSERT_TRUE(send_image(false));
    EXPECT_EQ(logger.counts_asked, (std::vector<int>{1, 16, 1, 1, 16, 1}));
    auto at = std::find(logger.records.begin(), logger.records.end(), ":020000040001F9");
    ASSERT_NE(at, logger.records.end());
    EXPECT_EQ(at[-1].substr(0, 9), ":10FFF000");
    EXPECT_EQ(at[1], ":020000040001F9");   // sent again after the refusal
    EXPECT_EQ(at[2].substr(0, 9), ":10000000");
    expect_flash_matches(0xFF00, 0x100FF);
}

TEST_F(HexRecord, BlankRowsBeforeABoundaryStillCloseTheBlock)
{
    counted();
    set_code_range(image_info.file_signature, 0xFF00, 0x1001F);
    fill(0xFF00, 0xFF1F);   // two rows, then blank up to the boundary
    fill(0x10000, 0x1001F);
    ASSERT_TRUE(send_image(false));
    EXPECT_EQ(logger.counts_asked, (std::vector<int>{1, 2, 1, 2, 1}));
}

TEST_F(HexRecord, IdentificationRowGoesFirstForTheFamiliesThatCarryIt)
{
    update_header.fw_family = 103;
    update_header.fw_variant = 0x0102;
    update_header.version_major = 4;
    update_header.version_minor = 14;
    set_code_range(image_info.file_signature, 0x20000, 0x2001F);
    fill(0x20000, 0x2001F);
    ASSERT_TRUE(send_image(false));
    ASSERT_GE(logger.records.size(), 3u);
    EXPECT_EQ(logger.records[0], ":020000040001F9");
    EXPECT_EQ(logger.records[1].substr(0, 9), ":10F7E000");
    EXPECT_EQ(logger.flash[0x1F7EC], 103);
    EXPECT_EQ(logger.flash[0x1F7ED], 0x02);
    EXPECT_EQ(logger.flash[0x1F7EE], 4);
    EXPECT_EQ(logger.flash[0x1F7EF], 14);
    EXPECT_EQ(logger.records[2], ":020000040002F8");
}

TEST_F(HexRecord, BootPassReflashesTheBootRegionCounted)
{
    set_code_range(image_info.file_signature, 0x0, 0x7FF);
    fill(0x0, 0x7FF);        // application (not sent on this pass)
    fill(0x800, 0x85F);      // boot region
    logger.counted = true;
    const uint32_t t0 = clock_ms();
    ASSERT_TRUE(send_image(true));
    EXPECT_GE(clock_ms() - t0, 3000u);
    EXPECT_EQ(logger.commands.front(), "...BOOTB");
    EXPECT_EQ(primary_image.lowest, 0x800u);
    EXPECT_EQ(primary_image.highest, 0x85Fu);
    EXPECT_FALSE(options.ram_load);              // restored after the pass
    EXPECT_EQ(link_state.char_delay_ms, 0);
    EXPECT_EQ(console_row_trimmed(2), "Boot Code = 000800 -> 00085F");
    EXPECT_TRUE(logger.peer.written.find(":10000000") == std::string::npos);
    expect_flash_matches(0x800, 0x85F);
}

TEST_F(HexRecord, BootPassEndsAtTheFirstRefusedBlock)
{
    set_code_range(image_info.file_signature, 0x0, 0x7FF);
    fill(0x800, 0x85F);
    logger.counted = true;
    logger.count_answers = {1, 0};
    EXPECT_FALSE(send_image(true));
    EXPECT_EQ(logger.counts_asked.size(), 2u);
    EXPECT_FALSE(options.ram_load);
    EXPECT_EQ(link_state.char_delay_ms, 0);

    logger.answers_w = false;   // no 'W' after "...BOOTB"
    EXPECT_FALSE(send_image(true));
    EXPECT_EQ(console_row_trimmed(3), "Failure");
    EXPECT_FALSE(options.ram_load);
}

TEST_F(HexRecord, EndRecordRefusedOrNoPFails)
{
    counted();
    set_code_range(image_info.file_signature, 0x0, 0x1F);
    fill(0x0, 0xF);
    logger.count_answers = {1, 1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(send_image(false));
    EXPECT_EQ(std::count(logger.records.begin(), logger.records.end(), ":00000001FF"), 5);

    logger.records.clear();
    logger.count_answers.clear();
    logger.answers_p = false;
    const uint32_t t0 = tick_count();
    EXPECT_FALSE(send_image(false));
    EXPECT_GE(tick_count() - t0, 15 * 18u);
}

TEST_F(HexRecord, EscEndsTheTransferAtTheNextRecord)
{
    set_code_range(image_info.file_signature, 0x0, 0xFFF);
    fill(0x0, 0xFFF);
    logger.peer.on_byte = [&, inner = logger.peer.on_byte](ScriptedPeer& p, uint8_t b) {
        inner(p, b);
        if (logger.records.size() == 10)
            push_key(KEY_ESC);
    };
    EXPECT_FALSE(send_image(false));
    EXPECT_LE(logger.records.size(), 11u);
}

TEST_F(HexRecord, RamLoadSendsWhatTheReaderReadAndResendsAfterTheLastConfirmedRecord)
{
    // 64-byte records and lone CR line ends; data at 0x60000 (first byte included) and on both
    // sides of the 64 KiB boundary up to its last byte at 0x7003F.
    std::string dir = enter_temp_cwd();
    std::map<uint32_t, uint8_t> data;
    auto record = [&](uint32_t address, int count) {
        char text[160];
        int n = std::snprintf(text, sizeof text, ":%02X%04X00", count, address & 0xFFFF);
        unsigned sum = count + ((address >> 8) & 0xFF) + (address & 0xFF);
        for (int i = 0; i < count; ++i) {
            const uint8_t b = static_cast<uint8_t>((address + i) * 13 % 0xFF);
            data[address + i] = b;
            sum += b;
            n += std::snprintf(text + n, sizeof text - n, "%02X", b);
        }
        std::snprintf(text + n, sizeof text - n, "%02X\r", (0x100 - (sum & 0xFF)) & 0xFF);
        return std::string(text);
    };
    {
        std::ofstream f("ram.hex", std::ios::binary);
        f << ":020000040006F4\r";
        for (uint32_t a = 0x60000; a < 0x60100; a += 64)
            f << record(a, 64);
        f << record(0x6FFC0, 64) << ":020000040007F3\r" << record(0x70000, 64);
        f << ":00000001FF\r";
    }
    read_hex_file("ram.hex", &primary_image);
    options.image_file = "ram.hex";
    options.ram_load = true;
    logger.counted = true;
    // The 20 data rows of segment 6 are refused once, then everything is confirmed.
    logger.count_answers = {1, 19};
    EXPECT_TRUE(send_hex_file());
    EXPECT_EQ(logger.counts_asked, (std::vector<int>{1, 20, 20, 1, 4, 1}));
    ASSERT_EQ(logger.records.size(), 1u + 20u + 20u + 1u + 4u + 1u);
    EXPECT_EQ(logger.records[0], ":020000040006F4");
    EXPECT_EQ(logger.records[1], logger.records[21]);   // resent from the record after the address
    EXPECT_EQ(logger.records[41], ":020000040007F3");
    EXPECT_EQ(logger.records.back(), ":00000001FF");
    EXPECT_EQ(logger.flash, data);   // every byte of the file, at its address, and nothing else
    leave_temp_cwd();
}

}  // namespace
