// Erasing image bytes: every byte asked for reads 0xFF, no byte beside it changes, and nothing
// written into an image before survives the next read.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image.h"
#include "image/image_test_util.h"

namespace {

struct EraseCase {
    size_t from;
    size_t length;
};

class EraseRange : public ::testing::TestWithParam<EraseCase> {};

// Two kinds of image memory: an image of the test's own (plain memory), and primary_image,
// whose untouched pages are the program file's. `data` pages stand for the last read's data.
struct EraseImage {
    const char* name;
    FirmwareImage* image;
    uint32_t data_from, data_to;
};

std::vector<EraseImage> erase_images()
{
    static FirmwareImage own;
    // primary_image last without data: its range is left as a read would find it.
    return {{"own image", &own, 0, 0},
            {"primary image with data", &primary_image, 9 * 4096 + 3, 50 * 4096},
            {"primary image", &primary_image, 0, 0}};
}

void set_data_range(const EraseImage& e)
{
    e.image->lowest = e.data_from < e.data_to ? e.data_from : 0xFFFFFFFF;
    e.image->highest = e.data_from < e.data_to ? e.data_to - 1 : 0;
}

TEST_P(EraseRange, SetsExactlyTheRange)
{
    const EraseCase c = GetParam();
    for (const EraseImage& e : erase_images()) {
        FirmwareImage& im = *e.image;
        // Twice over: the second round erases pages that the first one discarded and then wrote.
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < IMAGE_SIZE; i += 97)
                im.bytes[i] = uint8_t(i % 251);
            std::vector<uint8_t> before(im.bytes, im.bytes + IMAGE_SIZE);
            set_data_range(e);
            erase_image_bytes(&im, uint32_t(c.from), uint32_t(c.length));
            size_t wrong = 0;
            for (size_t i = 0; i < IMAGE_SIZE; ++i) {
                const bool inside = i >= c.from && i < c.from + c.length;
                if (im.bytes[i] != (inside ? 0xFF : before[i]))
                    ++wrong;
            }
            EXPECT_EQ(wrong, 0u) << e.name << ", round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, EraseRange,
                         ::testing::Values(EraseCase{0, IMAGE_SIZE},          // the whole image
                                           EraseCase{1, 3 * 4096 + 5},        // unaligned both ends
                                           EraseCase{4096, 8192},             // whole pages only
                                           EraseCase{100, 200},               // inside one page
                                           EraseCase{4000, 200},              // across one page border
                                           EraseCase{20 * 4096 + 1, 100 * 4096},  // from inside the data
                                           EraseCase{IMAGE_SIZE - 10, 10},    // the last bytes
                                           EraseCase{5, 0}));                 // nothing

// Erasing again after only some pages were written: written pages, untouched ones and pages
// that were only read all end up 0xFF, for the whole image and for a stretch inside it.
TEST(EraseAgain, PagesWrittenReadAndUntouchedAllReadErased)
{
    constexpr size_t PAGE = 4096;
    for (const EraseImage& e : erase_images()) {
        FirmwareImage& im = *e.image;
        for (const auto& [from, length] : {std::pair<size_t, size_t>{0, IMAGE_SIZE}, {3 * PAGE + 7, 40 * PAGE}}) {
            erase_image_bytes(&im, 0, IMAGE_SIZE);
            for (int round = 0; round < 3; ++round) {
                unsigned sum = 0;
                for (size_t page = 0; page < IMAGE_SIZE / PAGE; ++page) {
                    if (page % 3 == size_t(round))
                        im.bytes[page * PAGE + (page * 13) % PAGE] = uint8_t(page);
                    else if (page % 3 == size_t(round + 1) % 3)
                        sum += im.bytes[page * PAGE + 5];
                }
                EXPECT_NE(sum, 0u);
                std::vector<uint8_t> before(im.bytes, im.bytes + IMAGE_SIZE);
                set_data_range(e);
                erase_image_bytes(&im, uint32_t(from), uint32_t(length));
                size_t wrong = 0;
                for (size_t i = 0; i < IMAGE_SIZE; ++i)
                    if (im.bytes[i] != (i >= from && i < from + length ? 0xFF : before[i]))
                        ++wrong;
                EXPECT_EQ(wrong, 0u) << e.name << ", stretch at " << from << ", round " << round;
            }
        }
    }
}

class EraseReload : public ImageTest {};

// A second, smaller image read after a full one keeps no byte of the first.
TEST_F(EraseReload, SmallerImageAfterFullOneKeepsNoStaleByte)
{
    std::string big;
    for (uint32_t upper = 0; upper < IMAGE_SIZE >> 16; ++upper) {
        big += ext_linear(uint16_t(upper));
        for (uint32_t a = 0; a < 0x10000; a += 0x1000)   // one record in every page
            big += hex_line(0, uint16_t(a + 0x7F0), fill(16, uint8_t(upper + a / 0x1000)));
    }
    big += ext_linear(0x2F) + hex_line(0, 0xFFF0, fill(16, 0x30)) + end_line();
    write_text("big.hex", big);
    write_text("small.hex", hex_line(0, 0x10, fill(4, 0xA0)) + end_line());

    for (const char* file : {"big.hex", "small.hex"}) {
        options.image_file = file;
        ASSERT_EQ(read_update_file(&primary_image, IMAGE_SIZE, 0, false, &second_image), UPDATE_NOT_CONTAINER);
        read_hex_file(file, &primary_image);
    }
    EXPECT_EQ(primary_image.lowest, 0x10u);
    EXPECT_EQ(primary_image.highest, 0x13u);
    std::vector<uint8_t> want(IMAGE_SIZE, 0xFF);
    std::memcpy(want.data() + 0x10, fill(4, 0xA0).data(), 4);
    size_t stale = 0, first_stale = IMAGE_SIZE;
    for (size_t i = 0; i < IMAGE_SIZE; ++i)
        if (primary_image.bytes[i] != want[i] && stale++ == 0)
            first_stale = i;
    EXPECT_EQ(stale, 0u) << "first stale byte at 0x" << std::hex << first_stale;
}

}  // namespace
