// The Omnark's unbrick routines, as the loader carries them (or their $VTREL_BLOBS
// replacement), run on an emulated Cortex-M3 with the logger's SPI controller and DataFlash
// behind it, called as the boot-loader calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "blobs/sam_dataflash.h"
#include "blobs/thumb_runner.h"
#include "devices/blobs.h"

namespace {

constexpr uint32_t RAM_BASE = 0x20000000;
constexpr uint32_t RAM_SIZE = 0x10000;
constexpr uint32_t STACK_TOP = 0x20008000;
constexpr uint32_t STACK_ROOM = 64;             // what the routines may use below STACK_TOP
constexpr uint32_t WRITE_PAGE = 0x2000108E;
constexpr uint32_t READ_PAGE = 0x20001148;
constexpr uint32_t FINISH = 0x200011D4;
constexpr uint32_t MAILBOX_PAGE = 0x20002000;
constexpr uint32_t MAILBOX_DATA = 0x20002002;
constexpr uint32_t SYSTEM_CONTROLLER = 0x400E1000;
constexpr uint32_t RSTC_CR_OFFSET = 0x400;      // RSTC_CR at 0x400E1400

// A page moves in some 12 000 instructions; a DataFlash that never gets ready is given up
// after about 9 million.
constexpr uint64_t PAGE_CALL_BOUND = 200'000;
constexpr uint64_t STUCK_CALL_BOUND = 20'000'000;

// What the DataFlash held before the test: every page different, no byte 0x00 or 0xFF.
uint8_t background(unsigned page, size_t i)
{
    return static_cast<uint8_t>((page * 31 + i * 7) % 251 + 2);
}

// The page the loader sends: its first and last bytes are neither 0x00 nor 0xFF, and differ
// from page to page and from what the DataFlash and its buffer held.
std::vector<uint8_t> page_data(unsigned page)
{
    std::vector<uint8_t> data(DATAFLASH_PAGE_SIZE);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + page + 1);
    data.front() = static_cast<uint8_t>(0xC3 + page % 61);
    data.back() = static_cast<uint8_t>(0x5E + page % 67);
    return data;
}

class UnbrickRoutines : public ::testing::Test {
protected:
    ThumbMachine machine;
    SamDataFlash flash;
    std::vector<uint32_t> reset_writes;
    std::vector<std::string> system_faults;

    void SetUp() override
    {
        std::vector<uint8_t> routines;
        std::string problem;
        ASSERT_TRUE(load_device_blob(BLOB_UNBRICK_ROUTINES, &routines, &problem)) << problem;
        thumb_map_ram(machine, RAM_BASE, RAM_SIZE);
        thumb_write(machine, RAM_BASE, std::vector<uint8_t>(RAM_SIZE, 0xE5));
        thumb_write(machine, UNBRICK_ROUTINES_ADDRESS, routines);
        for (unsigned page = 0; page < DATAFLASH_PAGES; ++page)
            for (size_t i = 0; i < DATAFLASH_PAGE_SIZE; ++i)
                flash.pages[page][i] = background(page, i);
        flash.buffer1 = flash.pages[1234];
        map_sam_dataflash(machine, flash);
        thumb_map_device(
            machine, SYSTEM_CONTROLLER, 0x1000,
            [this](uint32_t offset, unsigned) {
                system_faults.push_back("read at 0x" + std::to_string(offset));
                return 0u;
            },
            [this](uint32_t offset, unsigned size, uint32_t value) {
                if (offset == RSTC_CR_OFFSET && size == 4)
                    reset_writes.push_back(value);
                else
                    system_faults.push_back("write at 0x" + std::to_string(offset));
            });
    }

    void put_page_number(unsigned page)
    {
        thumb_write(machine, MAILBOX_PAGE, {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)});
    }

    // Calls the routine and checks that it came back as an AAPCS function, left the chip
    // select up, did nothing the controller or the DataFlash would refuse, and changed no RAM
    // but its stack and the `size` bytes from `address`.
    void call(uint32_t entry, uint32_t address = RAM_BASE, size_t size = 0)
    {
        std::vector<uint8_t> before = thumb_read(machine, RAM_BASE, RAM_SIZE);
        ThumbCall result = thumb_call(machine, entry, STACK_TOP, PAGE_CALL_BOUND);
        EXPECT_TRUE(result.returned) << result.problem;
        EXPECT_FALSE(flash.selected);
        for (const std::string& fault : flash.faults)
            ADD_FAILURE() << fault;
        flash.faults.clear();
        std::vector<uint8_t> after = thumb_read(machine, RAM_BASE, RAM_SIZE);
        auto may_change = [&](uint32_t from, size_t n) {
            std::copy_n(before.begin() + (from - RAM_BASE), n, after.begin() + (from - RAM_BASE));
        };
        may_change(address, size);
        may_change(STACK_TOP - STACK_ROOM, STACK_ROOM);
        EXPECT_TRUE(after == before) << "RAM changed outside the stack and the routine's output";
    }

    void write_page(unsigned page, const std::vector<uint8_t>& data)
    {
        put_page_number(page);
        thumb_write(machine, MAILBOX_DATA, data);
        call(WRITE_PAGE);
    }

    std::vector<uint8_t> read_page(unsigned page)
    {
        put_page_number(page);
        thumb_write(machine, MAILBOX_DATA, std::vector<uint8_t>(DATAFLASH_PAGE_SIZE, 0));
        call(READ_PAGE, MAILBOX_DATA, DATAFLASH_PAGE_SIZE);
        return thumb_read(machine, MAILBOX_DATA, DATAFLASH_PAGE_SIZE);
    }
};

TEST_F(UnbrickRoutines, PagesWrittenReadBackAndNoOtherPageChanges)
{
    const std::vector<unsigned> pages = {0, 1, 64, 4095};     // the page number's bits alone and together
    std::vector<unsigned> programmed;
    for (unsigned page : pages) {
        SCOPED_TRACE("page " + std::to_string(page));
        std::vector<std::vector<uint8_t>> expected = flash.pages;
        expected[page] = page_data(page);
        write_page(page, page_data(page));
        EXPECT_TRUE(flash.pages == expected);
        programmed.push_back(page);
        EXPECT_EQ(flash.programmed, programmed);
        EXPECT_EQ(flash.busy, 0) << "returned before the DataFlash had finished programming";
    }

    // Read back from the DataFlash's main memory, not from its buffer: the last page written
    // is read last, and a page never written reads as it was.
    for (unsigned page : {4095u, 0u, 64u, 1u}) {
        SCOPED_TRACE("read page " + std::to_string(page));
        EXPECT_EQ(read_page(page), page_data(page));
    }
    std::vector<uint8_t> untouched(DATAFLASH_PAGE_SIZE);
    for (size_t i = 0; i < untouched.size(); ++i)
        untouched[i] = background(2000, i);
    EXPECT_EQ(read_page(2000), untouched);
    EXPECT_EQ(flash.programmed, pages);
    EXPECT_TRUE(reset_writes.empty());
    EXPECT_TRUE(system_faults.empty());
}

TEST_F(UnbrickRoutines, FinishResetsProcessorAndPeripherals)
{
    ThumbCall result = thumb_call(machine, FINISH, STACK_TOP, PAGE_CALL_BOUND);
    EXPECT_TRUE(result.returned) << result.problem;
    ASSERT_EQ(reset_writes.size(), 1u);
    EXPECT_EQ(reset_writes[0] >> 24, 0xA5u) << "without the key the reset controller ignores it";
    EXPECT_EQ(reset_writes[0] & 0x5, 0x5u) << "PROCRST and PERRST";
    EXPECT_TRUE(system_faults.empty());
    EXPECT_TRUE(flash.programmed.empty());
}

// A DataFlash that stays busy or a controller that never ends a byte: the routine gives up
// and returns, with no page programmed that should not be.
TEST_F(UnbrickRoutines, EveryWaitGivesUp)
{
    struct Case {
        const char* what;
        uint32_t entry;
        bool never_ready;
        long busy_after_program;
        bool controller_stuck;
        size_t programmed;
    };
    const Case cases[] = {
        {"write, DataFlash never ready", WRITE_PAGE, true, 3, false, 0},
        {"write, DataFlash busy for ever after programming", WRITE_PAGE, false, 1L << 40, false, 1},
        {"write, controller stuck", WRITE_PAGE, false, 3, true, 0},
        {"read, DataFlash never ready", READ_PAGE, true, 3, false, 0},
        {"read, controller stuck", READ_PAGE, false, 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SamDataFlash fresh;
        fresh.never_ready = c.never_ready;
        fresh.busy_after_program = c.busy_after_program;
        fresh.controller_stuck = c.controller_stuck;
        flash = fresh;
        put_page_number(7);
        thumb_write(machine, MAILBOX_DATA, page_data(7));
        ThumbCall result = thumb_call(machine, c.entry, STACK_TOP, STUCK_CALL_BOUND);
        EXPECT_TRUE(result.returned) << result.problem;
        EXPECT_EQ(flash.programmed.size(), c.programmed);
        for (const std::string& fault : flash.faults)
            ADD_FAILURE() << fault;
        if (!c.controller_stuck)
            EXPECT_FALSE(flash.selected) << "left the DataFlash selected";
    }
}

} // namespace
