// Reading the logger's code or RAM back into an Intel HEX file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "load/fake_logger.h"
#include "session/options.h"
#include "session/session.h"
#include "support/test_support.h"

namespace {

// Tests read_back() against a FakeLogger. The fixture records every page the logger is asked to
// read into `pages`. Each test runs read_back under exit_code_of, so its exit unwinds back into
// the test, then checks the console status row and the HEX file it left in a fresh temporary
// folder. lines_of splits a whole file into lines, so the record count and single records can be
// checked. Some tests replace on_read to end the read at a chosen page, either by a key press or
// by a logger that stops answering.
std::vector<std::string> lines_of(const char* path)
{
    std::istringstream f(read_text(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    return lines;
}

class ReadBack : public ::testing::Test {
protected:
    FakeLogger logger;
    std::vector<uint16_t> pages;
    void SetUp() override
    {
        reset_process_state();
        enter_temp_cwd();
        logger.open();
        // The hook runs once per page request, so pages.size() counts read steps; tests that
        // replace on_read still push the page to keep that count.
        logger.on_read = [this](FakeLogger&, uint16_t page) { pages.push_back(page); };
    }
    void TearDown() override { leave_temp_cwd(); }
};

TEST_F(ReadBack, WholeCodeMemory)
{
    logger.memory_byte = [](uint32_t a, char memory) {
        // Bytes below 0x10 read as 0xFF, so the first record is all FF. Elsewhere, code memory
        // ('P') gives a % 253 and any other memory gives 0, so a record's data bytes show which
        // address it came from.
        return static_cast<uint8_t>(a < 0x10 ? 0xFF : (memory == 'P' ? a % 253 : 0));
    };
    EXPECT_EQ(exit_code_of([] { read_back(); }), 1);
    EXPECT_EQ(console_row_trimmed(3), "Read Successful");
    auto lines = lines_of("fw-code.hex");
    // Each 64 KiB half is one extended address record plus 65536 / 16 = 4096 sixteen-byte data
    // records.
    ASSERT_EQ(lines.size(), 1u + 4096u + 1u + 4096u);
    EXPECT_EQ(lines[0], ":020000040000FA");
    EXPECT_EQ(lines[1], ":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00");
    EXPECT_EQ(lines[4097], ":020000040001F9");
    EXPECT_EQ(lines[4098].substr(0, 9), ":10000000");
    EXPECT_EQ(lines.back().substr(0, 9), ":10FFF000");
    // Every data record's bytes add up to 0 with its checksum, and carry the logger's bytes.
    for (size_t i : {size_t{2}, size_t{3000}, size_t{5000}}) {
        const std::string& r = lines[i];
        // 43 characters are the colon plus 21 bytes in hex: the length, two address bytes, the
        // type, 16 data bytes and the checksum.
        ASSERT_EQ(r.size(), 43u);
        uint8_t sum = 0;
        for (size_t k = 1; k < r.size(); k += 2)
            sum = static_cast<uint8_t>(sum + std::stoul(r.substr(k, 2), nullptr, 16));
        EXPECT_EQ(sum, 0) << r;
    }
    const uint32_t address = 0x10000 + 0x1230;   // a record of the second half
    // lines[4097] is the second half's extended record, so index 4098 + 0x123 is the record at
    // 0x1230 of that half; characters 9-10 are its first data byte.
    const std::string& r = lines[4098 + 0x123];
    EXPECT_EQ(std::stoul(r.substr(9, 2), nullptr, 16), address % 253);
    // Pages step by 8 from 0 to 0x1F8, which gives 64 page reads of 128 records each for the 128
    // KiB.
    EXPECT_EQ(pages.size(), 64u);
    EXPECT_EQ(pages.back(), 0x1F8);
}

TEST_F(ReadBack, RamIsReadFromItsOwnPagesIntoFileAddressesFromZero)
{
    options.read_ram = true;
    EXPECT_EQ(exit_code_of([] { read_back(); }), 1);
    EXPECT_EQ(console_row_trimmed(3), "Read Successful");
    ASSERT_EQ(pages.size(), 64u);
    EXPECT_EQ(pages.front(), 0x600);
    EXPECT_EQ(pages[1], 0x608);
    EXPECT_EQ(pages.back(), 0x7F8);
    EXPECT_EQ(logger.commands.front(), "...600PDAD7");
    auto lines = lines_of("fw-ram.hex");
    EXPECT_EQ(lines.size(), 8194u);
    EXPECT_EQ(lines[1].substr(0, 9), ":10000000");
}

TEST_F(ReadBack, AFileThatCannotBeWrittenIsAFailedRead)
{
    ASSERT_EQ(::symlink("/dev/full", "fw-code.hex"), 0);   // every write: no space left
    EXPECT_EQ(exit_code_of([] { read_back(); }), 1);
    EXPECT_EQ(console_row_trimmed(3), "Read Failed!!!");
    // A file that cannot be written still gets every page read; only the final status reports the
    // failure.
    EXPECT_EQ(pages.size(), 64u);
}

TEST_F(ReadBack, KeyPressCutsTheFileAtAStep)
{
    logger.on_read = [this](FakeLogger&, uint16_t page) {
        pages.push_back(page);
        if (pages.size() == 3)
            push_key('x');
    };
    EXPECT_EQ(exit_code_of([] { read_back(); }), 1);
    EXPECT_EQ(console_row_trimmed(3), "Read Failed!!!");
    // The key is seen after the third page, so the file holds the extended record and three pages
    // of 128 records each.
    EXPECT_EQ(lines_of("fw-code.hex").size(), 1u + 3u * 128u);
    EXPECT_EQ(pages.size(), 3u);
}

TEST_F(ReadBack, FailedBlockReadEndsTheRead)
{
    logger.on_read = [this](FakeLogger& l, uint16_t page) {
        pages.push_back(page);
        if (pages.size() == 2)
            l.monitor_silent = true;
    };
    EXPECT_EQ(exit_code_of([] { read_back(); }), 1);
    EXPECT_EQ(console_row_trimmed(3), "Read Failed!!!");
    EXPECT_EQ(lines_of("fw-code.hex").size(), 1u + 2u * 128u);
}

}  // namespace
