// Update container reader: descrambling, header chain, section choice and result codes.
#include "image/image_test_util.h"
#include "tools/updwriter.h"

namespace {

using namespace updwriter;

class UpdateTest : public ImageTest {
protected:
    UpdateResult read(const std::vector<Header>& headers, uint16_t index = 0, bool alternative = false,
                      uint32_t size = IMAGE_SIZE)
    {
        EXPECT_TRUE(write_container("fw.upd", headers));
        options.image_file = "fw.upd";
        return read_update_file(&primary_image, size, index, alternative, &second_image);
    }
    static Section data_at(uint16_t address, uint8_t first, size_t n = 8)
    {
        return {data_record(address, fill(n, first)), end_record()};
    }
};

TEST(Descramble, FivePayloadBytesWithRotatingKey)
{
    // Key 0x1234: first word XOR 0x1234, second XOR 0x091A (rotated once), fifth byte XOR
    // 0x8D (low byte of the key rotated twice, 0x048D).
    uint8_t p[5] = {0x00, 0x00, 0xFF, 0xFF, 0x01};
    descramble_payload(p, 5, 0x1234);
    EXPECT_EQ(p[0], 0x34);
    EXPECT_EQ(p[1], 0x12);
    EXPECT_EQ(p[2], 0xFF ^ 0x1A);
    EXPECT_EQ(p[3], 0xFF ^ 0x09);
    EXPECT_EQ(p[4], 0x01 ^ 0x8D);
    // An odd key rotates its low bit to the top; each payload starts from the key again.
    uint8_t q[4] = {0, 0, 0, 0};
    descramble_payload(q, 4, 0x0001);
    EXPECT_EQ(q[1] << 8 | q[0], 0x0001);
    EXPECT_EQ(q[3] << 8 | q[2], 0x8000);
}

TEST_F(UpdateTest, MainSectionFillsImageAndHeader)
{
    Header h = simple_header(549, 2, {extended_record(0x0002), data_record(0x0010, fill(20, 1)),
                                      data_record(0x0100, fill(3, 0x90)), extended_record(0x0003),
                                      data_record(0x0000, {0x42}), end_record()});
    h.version_major = 4;
    h.version_minor = 14;
    h.scramble_key = 0xBEEF;
    EXPECT_EQ(read({h}), UPDATE_MAIN);
    const FirmwareImage& im = primary_image;
    EXPECT_EQ(im.base, 0x20000u);
    EXPECT_EQ(im.lowest, 0x10u);
    EXPECT_EQ(im.highest, 0x10000u);
    EXPECT_EQ(im.bytes[0x10], 1);
    EXPECT_EQ(im.bytes[0x23], 20);
    EXPECT_EQ(im.bytes[0x102], 0x92);
    EXPECT_EQ(im.bytes[0x10000], 0x42);
    EXPECT_EQ(im.bytes[0x24], 0xFF);
    EXPECT_EQ(std::string(update_header.magic, 15), "KVX Update File");
    EXPECT_EQ(update_header.fw_family, 549);
    EXPECT_EQ(update_header.fw_variant, 2);
    EXPECT_EQ(update_header.version_major, 4);
    EXPECT_EQ(update_header.version_minor, 14);
    EXPECT_EQ(update_header.scramble_key, 0xBEEF);
}

TEST_F(UpdateTest, NotAContainerClearsImageFirst)
{
    std::memset(primary_image.bytes, 0x11, IMAGE_SIZE);
    write_text("fw.hex", hex_line(0, 0, fill(4, 1)) + end_line());
    options.image_file = "fw.hex";
    EXPECT_EQ(read_update_file(&primary_image, IMAGE_SIZE, 0, false, &second_image), UPDATE_NOT_CONTAINER);
    EXPECT_EQ(primary_image.bytes[0], 0xFF);
    EXPECT_EQ(primary_image.bytes[IMAGE_SIZE - 1], 0xFF);

    options.image_file = "missing.upd";
    EXPECT_EQ(read_update_file(&primary_image, IMAGE_SIZE, 0, false, &second_image), UPDATE_CANNOT_OPEN);
}

TEST_F(UpdateTest, OddHeaderLengthCountsLastByteAlone)
{
    // The byte after the covered range is not zero (at 45 the key's high byte, 0x5A): summing
    // it as part of a word would break the checksum.
    for (uint16_t length : {45, 255}) {
        Header h = simple_header(1, 1, data_at(0, 1));
        h.header_length = length;
        if (length == 255)
            h.block_patch = {{255, 0x99}};
        EXPECT_EQ(read({h}), UPDATE_MAIN) << length;
        EXPECT_EQ(primary_image.bytes[0], 1);
    }
    Header bad = simple_header(1, 1, data_at(0, 1));
    bad.bad_checksum = true;
    EXPECT_EQ(read({bad}), UPDATE_BAD_CHECKSUM);
}

TEST_F(UpdateTest, HeaderChain)
{
    Header h0 = simple_header(100, 1, data_at(0, 0x10));
    Header h1 = simple_header(101, 2, data_at(0, 0x20));
    Header h2 = simple_header(102, 3, data_at(0, 0x30));
    EXPECT_EQ(read({h0, h1, h2}, 2), UPDATE_MAIN);
    EXPECT_EQ(primary_image.bytes[0], 0x30);
    EXPECT_EQ(update_header.fw_family, 102);

    EXPECT_EQ(read({h0}, 1), UPDATE_NO_HEADER);

    // A newer format anywhere on the way to the requested header stops the read; behind it,
    // it is never seen.
    Header newer = h1;
    newer.format_version = 3;
    EXPECT_EQ(read({newer}, 0), UPDATE_NEWER_FORMAT);
    EXPECT_EQ(read({h0, newer, h2}, 2), UPDATE_NEWER_FORMAT);
    EXPECT_EQ(read({h0, newer}, 0), UPDATE_MAIN);

    // A later block without the magic text: the file is not a container.
    Header broken = h1;
    broken.bad_magic = true;
    EXPECT_EQ(read({h0, broken}, 1), UPDATE_NOT_CONTAINER);
    // A chain pointing past the end of the file.
    Header far = h0;
    far.next_header_override = 1 << 20;
    EXPECT_EQ(read({far}, 1), UPDATE_NOT_CONTAINER);
}

TEST_F(UpdateTest, SectionChoice)
{
    Header h = simple_header(1, 1, data_at(0x10, 0xA0));
    h.alt = data_at(0x20, 0xB0);
    EXPECT_EQ(read({h}, 0, true), UPDATE_ALTERNATIVE);
    EXPECT_EQ(primary_image.bytes[0x20], 0xB0);
    EXPECT_EQ(primary_image.bytes[0x10], 0xFF);
    EXPECT_EQ(read({h}, 0, false), UPDATE_MAIN);
    EXPECT_EQ(primary_image.bytes[0x10], 0xA0);
    EXPECT_EQ(primary_image.bytes[0x20], 0xFF);

    Header s = simple_header(1, 1, data_at(0x10, 0xA0));
    s.second = {extended_record(0x0001), data_record(0x30, fill(4, 0xC0)), end_record()};
    std::memset(second_image.bytes, 0x11, IMAGE_SIZE);
    EXPECT_EQ(read({s}, 0, true), UPDATE_MAIN_AND_SECOND);   // no alternative: main and second
    EXPECT_EQ(primary_image.bytes[0x10], 0xA0);
    EXPECT_EQ(second_image.bytes[0x30], 0xC0);
    EXPECT_EQ(second_image.bytes[0x34], 0xFF);
    EXPECT_EQ(second_image.base, 0x10000u);
    EXPECT_EQ(second_image.lowest, 0x30u);
    EXPECT_EQ(second_image.highest, 0x33u);
    EXPECT_EQ(primary_image.bytes[0x30], 0xFF);

    // A caller without a second image reads the main section only.
    options.image_file = "fw.upd";
    EXPECT_EQ(read_update_file(&primary_image, IMAGE_SIZE, 0, false, nullptr), UPDATE_MAIN);
}

TEST_F(UpdateTest, SectionLengthMustAddUp)
{
    struct Case {
        const char* name;
        Section main;
        int32_t delta;
        UpdateResult code;
    } cases[] = {
        {"exact", data_at(0, 1), 0, UPDATE_MAIN},
        {"header says more", data_at(0, 1), 5, UPDATE_BAD_LENGTH},
        {"header says less: stops at the length", {data_record(0, {1}), data_record(8, {2}), end_record()}, -11, UPDATE_MAIN},
        {"bad check byte", {data_record(0, {1}), [] { Record r = data_record(8, {2}); r.bad_check = true; return r; }(), end_record()}, 0, UPDATE_BAD_LENGTH},
        {"check-only record ends uncounted", {data_record(0, {1}), [] { Record r; r.type = 0; r.payload = {uint8_t(0x55 - 3)}; r.omit_check = true; return r; }()}, 0, UPDATE_BAD_LENGTH},
        {"other record types skipped", {data_record(0, {1}), [] { Record r; r.type = 7; r.payload = {1, 2, 3}; return r; }(), end_record()}, 0, UPDATE_MAIN},
        {"file ends early", {data_record(0, {1})}, 10, UPDATE_BAD_LENGTH},
    };
    for (const Case& c : cases) {
        Header h = simple_header(1, 1, c.main);
        h.main_length_delta = c.delta;
        EXPECT_EQ(read({h}), c.code) << c.name;
        EXPECT_EQ(primary_image.bytes[0], 1) << c.name;
    }
    // Stopping at the length: the record after it is not read.
    Header h = simple_header(1, 1, {data_record(0, {1}), data_record(8, {2}), end_record()});
    h.main_length_delta = -11;
    read({h});
    EXPECT_EQ(primary_image.bytes[8], 0xFF);
}

TEST_F(UpdateTest, RecordsBeyondImageSizeAreSkippedNotWritten)
{
    // An 8 KiB private image: a record straddling its end is cut, one beyond it is skipped,
    // and the section still ends where its length says even when its last record is skipped,
    // so nothing of the following section is taken in.
    static FirmwareImage small;
    std::memset(small.bytes, 0x11, 0x2100);
    Header h = simple_header(1, 1, {data_record(0x1FFC, fill(8, 1)), data_record(0x0000, {7}), data_record(0x3000, {9})});
    h.alt = {data_record(0x0100, {0x33}), end_record()};
    ASSERT_TRUE(write_container("fw.upd", {h}));
    options.image_file = "fw.upd";
    EXPECT_EQ(read_update_file(&small, 0x2000, 0, false, nullptr), UPDATE_MAIN);
    EXPECT_EQ(small.bytes[0x1FFF], 4);
    EXPECT_EQ(small.bytes[0x2000], 0x11);
    EXPECT_EQ(small.bytes[0], 7);   // the record after a straddling one continues in its 64 KiB page
    EXPECT_EQ(small.bytes[0x100], 0xFF);
    EXPECT_EQ(small.highest, 0x1FFFu);
}

}  // namespace
