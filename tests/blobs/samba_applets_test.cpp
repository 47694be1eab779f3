// The applets for the ROM monitor of the Omnark's two chips, as the loader carries them (or
// their $VTREL_BLOBS replacements), run on an emulated Cortex-M with the chip's flash
// controller behind it: loaded at the row's address, the mailbox filled as the loader fills
// it, and the entry called as the monitor's go command calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "blobs/sam_eefc.h"
#include "blobs/thumb_runner.h"
#include "devices/blobs.h"

namespace {

constexpr uint32_t INIT = 0x00, WRITE = 0x02, GPNVM = 0x06;
constexpr uint32_t OK = 0, UNKNOWN_COMMAND = 1, BAD_ARGUMENT = 2, LOCKED = 3, FLASH_ERROR = 4, COMMAND_ERROR = 5,
                   TIMEOUT = 6;
constexpr uint32_t STACK_ROOM = 256;        // what an applet may use below its stack top
constexpr uint32_t SCRATCH_SIZE = 0x2000;
constexpr uint64_t CALL_BOUND = 20'000'000;
constexpr uint64_t HUNG_CALL_BOUND = 200'000'000;  // the wait for a hung controller gives up within
constexpr uint8_t RAM_FILL = 0xE5;

struct Row {
    const char* name;
    DeviceBlob init, flash;
    size_t max_size;
    uint32_t ram_base, ram_size;
    uint32_t applet_address;
    uint32_t flash_buffer;      // where the loader sends the image's bytes
    uint32_t window;            // the loader's largest WRITE
    uint32_t scratch;           // the 8 KiB the flash applet may use beyond the buffer
    uint32_t eefc_base, wdt_mr;
    uint32_t flash_size, lock_region_size;
    unsigned gpnvm_count;
};

const Row rows[] = {
    {"samv7", BLOB_SAMV7_INIT, BLOB_SAMV7_FLASH, SAMV7_APPLET_MAX, 0x20400000, 0x40000, 0x20401000, 0x20402980,
     0x20000, 0x20424000, 0x400E0C00, 0x400E1854, 0x80000, 0x4000, 9},
    {"sam4", BLOB_SAM4_INIT, BLOB_SAM4_FLASH, SAM4_APPLET_MAX, 0x20000000, 0x10000, 0x20001000, 0x20001C40,
     0xA200, 0x2000C000, 0x400E0A00, 0x400E1454, 0x40000, 0x2000, 2},
};

// What the flash held before a test: no byte 0x00 or 0xFF, different from page to page.
uint8_t background(size_t offset)
{
    return static_cast<uint8_t>((offset * 7 + offset / 512 * 13) % 251 + 2);
}

// Bytes for one WRITE: first and last neither 0x00 nor 0xFF, and unlike the background.
std::vector<uint8_t> image_bytes(size_t count, unsigned seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 11 + seed * 29 + i / 256);
    bytes.front() = static_cast<uint8_t>(0xA1 + seed);
    bytes.back() = static_cast<uint8_t>(0x5C + seed);
    return bytes;
}

// One chip: its RAM (filled with RAM_FILL), its flash controller with the background in the
// flash, and an applet loaded.
struct Chip {
    const Row& row;
    ThumbMachine machine;
    SamEefc eefc;
    uint32_t stack_top = 0, entry = 0;

    explicit Chip(const Row& r) : row(r), eefc(make_sam_eefc(r.eefc_base, r.flash_size, r.lock_region_size, r.gpnvm_count))
    {
        thumb_map_ram(machine, row.ram_base, row.ram_size);
        thumb_write(machine, row.ram_base, std::vector<uint8_t>(row.ram_size, RAM_FILL));
        for (size_t i = 0; i < eefc.flash.size(); ++i)
            eefc.flash[i] = background(i);
        map_sam_eefc(machine, eefc);
    }

    // Loads the applet as the loader sends it and checks its vector table: an entry inside
    // the image, a stack below the loader's buffer and above the mailbox.
    void load(DeviceBlob which)
    {
        std::vector<uint8_t> applet;
        std::string problem;
        ASSERT_TRUE(load_device_blob(which, &applet, &problem)) << problem;
        ASSERT_LE(applet.size(), row.max_size);
        ASSERT_GE(applet.size(), 0x80u);
        EXPECT_TRUE(std::all_of(applet.begin() + 0x40, applet.begin() + 0x80, [](uint8_t b) { return b == 0; }))
            << "the mailbox is not zero in the image";
        thumb_write(machine, row.applet_address, applet);
        auto word = [&](size_t at) {
            return applet[at] | applet[at + 1] << 8 | applet[at + 2] << 16 | static_cast<uint32_t>(applet[at + 3]) << 24;
        };
        stack_top = word(0);
        entry = word(4);
        EXPECT_EQ(entry & 1, 1u) << "the entry is not a Thumb address";
        EXPECT_GE(entry, row.applet_address + 0x80);
        EXPECT_LT(entry, row.applet_address + applet.size());
        EXPECT_LE(stack_top, row.flash_buffer) << "the stack would run over the loader's buffer";
        EXPECT_GE(stack_top, row.applet_address + applet.size() + STACK_ROOM);
    }

    uint32_t mailbox_word(unsigned index)
    {
        std::vector<uint8_t> b = thumb_read(machine, row.applet_address + 0x40 + 4 * index, 4);
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }

    // Fills the mailbox as the loader does, calls the entry and checks that it came back, that
    // the controller saw nothing it would refuse, that the command word shows the run ended,
    // and that no RAM changed but the mailbox, the stack and (the flash applet's) scratch
    // area. Gives the status.
    uint32_t run(uint32_t command, const std::vector<uint32_t>& arguments, uint64_t bound = CALL_BOUND)
    {
        std::vector<uint32_t> words = {command, 0xFFFFFFFF};
        words.insert(words.end(), arguments.begin(), arguments.end());
        for (size_t i = 0; i < words.size(); ++i)
            thumb_write(machine, row.applet_address + 0x40 + 4 * static_cast<uint32_t>(i),
                        {static_cast<uint8_t>(words[i]), static_cast<uint8_t>(words[i] >> 8),
                         static_cast<uint8_t>(words[i] >> 16), static_cast<uint8_t>(words[i] >> 24)});
        std::vector<uint8_t> before = thumb_read(machine, row.ram_base, row.ram_size);
        ThumbCall call = thumb_call(machine, entry, stack_top, bound);
        EXPECT_TRUE(call.returned) << call.problem;
        for (const std::string& fault : eefc.faults)
            ADD_FAILURE() << fault;
        eefc.faults.clear();
        EXPECT_EQ(mailbox_word(0), ~command);

        std::vector<uint8_t> after = thumb_read(machine, row.ram_base, row.ram_size);
        auto may_change = [&](uint32_t from, size_t n) {
            std::copy_n(before.begin() + (from - row.ram_base), n, after.begin() + (from - row.ram_base));
        };
        may_change(row.applet_address + 0x40, 0x40);
        may_change(stack_top - STACK_ROOM, STACK_ROOM);
        may_change(row.scratch, SCRATCH_SIZE);
        EXPECT_TRUE(after == before) << "RAM changed outside the mailbox, the stack and the scratch area";
        return mailbox_word(1);
    }

    // The WRITE the loader gives after sending `bytes` to its buffer; the rest of the buffer
    // holds other bytes, which must not reach the flash.
    uint32_t write(uint32_t offset, const std::vector<uint8_t>& bytes)
    {
        thumb_write(machine, row.flash_buffer, std::vector<uint8_t>(row.window, 0x3C));
        thumb_write(machine, row.flash_buffer, bytes);
        return run(WRITE, {row.flash_buffer, static_cast<uint32_t>(bytes.size()), offset});
    }
};

std::vector<uint8_t> background_flash(const Row& row)
{
    std::vector<uint8_t> flash(row.flash_size);
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = background(i);
    return flash;
}

TEST(SambaApplets, FirstAppletTurnsTheWatchdogOffAndSetsTheWaitStates)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chip chip(row);
        chip.load(row.init);
        chip.eefc.fmr = 0x04010200;     // CLOE, SCOD, 3 cycles: the other bits stay
        EXPECT_EQ(chip.run(INIT, {0, 4, 0, 0, 0}), OK);
        EXPECT_EQ(chip.eefc.fmr, 0x04010600u);
        ASSERT_EQ(chip.eefc.system_writes.size(), 1u);
        EXPECT_EQ(chip.eefc.system_writes[0].first, row.wdt_mr);
        EXPECT_NE(chip.eefc.system_writes[0].second & (1u << 15), 0u) << "WDDIS";
        EXPECT_TRUE(chip.eefc.commands.empty());
        EXPECT_TRUE(chip.eefc.flash == background_flash(row));

        EXPECT_EQ(chip.run(WRITE, {row.flash_buffer, 16, 0}), UNKNOWN_COMMAND);
        EXPECT_TRUE(chip.eefc.commands.empty());
    }
}

TEST(SambaApplets, FlashAppletInitReportsTheFlash)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chip chip(row);
        chip.load(row.flash);
        EXPECT_EQ(chip.run(INIT, {0, 4, 0, 0, 0}), OK);
        EXPECT_EQ(chip.mailbox_word(2), row.flash_size);
        EXPECT_EQ(chip.mailbox_word(3), SAM_FLASH_PAGE);
        EXPECT_TRUE(chip.eefc.flash == background_flash(row));

        EXPECT_EQ(chip.run(0x05, {}), UNKNOWN_COMMAND);
    }
}

// WRITEs one after another on one chip, as the loader gives them and at awkward edges: each
// stores exactly its bytes and keeps every other byte of the flash, also in the erase blocks
// and pages that a range covers only in part.
TEST(SambaApplets, WriteStoresExactlyTheRange)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct Case {
            uint32_t offset, count;
        };
        const Case cases[] = {
            {0, row.window},                            // the loader's first window or chunk
            {row.window, row.window},                   // and the next, after it
            {row.window - 0x10, 0x20},                  // across the two
            {0x20003, 5},                               // inside one page
            {0x21FF1, 0x4020},                          // over three erase blocks, both ends odd
            {row.flash_size - 0x201, 0x201},            // up to the flash's end
        };
        Chip chip(row);
        chip.load(row.flash);
        std::vector<uint8_t> expected = background_flash(row);
        unsigned seed = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE("offset 0x" + std::to_string(c.offset) + " count " + std::to_string(c.count));
            std::vector<uint8_t> bytes = image_bytes(c.count, ++seed);
            std::copy(bytes.begin(), bytes.end(), expected.begin() + c.offset);
            EXPECT_EQ(chip.write(c.offset, bytes), OK);
            EXPECT_EQ(chip.mailbox_word(2), c.count) << "bytes written";
            EXPECT_TRUE(chip.eefc.flash == expected);
        }
        EXPECT_EQ(chip.eefc.gpnvm, 0u);
    }
}

TEST(SambaApplets, WriteIntoLockedRegionReportsIt)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chip chip(row);
        chip.load(row.flash);
        const uint32_t lock = row.lock_region_size;
        chip.eefc.locked[2] = true;
        std::vector<uint8_t> bytes = image_bytes(2 * lock, 7);
        EXPECT_EQ(chip.write(lock, bytes), LOCKED);
        EXPECT_EQ(chip.mailbox_word(2), lock) << "the unlocked region before it was written";
        std::vector<uint8_t> expected = background_flash(row);
        std::copy_n(bytes.begin(), lock, expected.begin() + lock);
        EXPECT_TRUE(chip.eefc.flash == expected);
    }
}

// Ranges the applet refuses before it erases anything.
TEST(SambaApplets, WriteRefusesRangesOutsideTheFlashOrOverItsOwnRam)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct Case {
            const char* what;
            uint32_t buffer, count, offset;
        };
        const Case cases[] = {
            {"past the flash's end", row.flash_buffer, 0x200, row.flash_size - 0x1FF},
            {"offset past the end", row.flash_buffer, 1, row.flash_size},
            {"count wrapping around", row.flash_buffer, 0xFFFFFF00, 0x200},
            {"buffer over the applet", row.applet_address + 0x100, 0x100, 0},
            {"buffer over the scratch area", row.scratch + SCRATCH_SIZE - 4, 0x100, 0},
        };
        Chip chip(row);
        chip.load(row.flash);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            chip.eefc.commands.clear();
            EXPECT_EQ(chip.run(WRITE, {c.buffer, c.count, c.offset}), BAD_ARGUMENT);
            for (const auto& command : chip.eefc.commands)
                EXPECT_EQ(command.first, 0x00) << "only the descriptor may be asked for";
        }
        EXPECT_TRUE(chip.eefc.flash == background_flash(row));
    }
}

TEST(SambaApplets, GpnvmSetsAndClearsTheBitGiven)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chip chip(row);
        chip.load(row.flash);
        chip.eefc.gpnvm = 0x1;
        EXPECT_EQ(chip.run(GPNVM, {1, 1}), OK);
        EXPECT_EQ(chip.eefc.gpnvm, 0x3u) << "boot from flash set, the other bit kept";
        EXPECT_EQ(chip.run(GPNVM, {0, 0}), OK);
        EXPECT_EQ(chip.eefc.gpnvm, 0x2u);
        EXPECT_EQ(chip.run(GPNVM, {1, row.gpnvm_count}), COMMAND_ERROR);
        EXPECT_EQ(chip.run(GPNVM, {2, 1}), BAD_ARGUMENT);
        EXPECT_EQ(chip.eefc.gpnvm, 0x2u);
        EXPECT_TRUE(chip.eefc.flash == background_flash(row));
    }
}

// A flash that does not verify, or a controller that never gets ready: the applet says so and
// returns to the monitor.
TEST(SambaApplets, ControllerFailuresReachTheStatus)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chip chip(row);
        chip.load(row.flash);
        chip.eefc.verify_fails = true;
        EXPECT_EQ(chip.write(0x4000, image_bytes(0x400, 3)), FLASH_ERROR);
        EXPECT_EQ(chip.mailbox_word(2), 0u);
        EXPECT_EQ(chip.run(GPNVM, {1, 1}), FLASH_ERROR);

        chip.eefc.verify_fails = false;
        chip.eefc.hangs = true;
        EXPECT_EQ(chip.run(GPNVM, {1, 1}, HUNG_CALL_BOUND), TIMEOUT);
    }
}

} // namespace
