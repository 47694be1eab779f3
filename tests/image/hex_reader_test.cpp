// Intel HEX reader: placement of records, bounds, base, line counting, the refusal of
// damaged records and of files cut short, and what it does not read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "console/keys.h"
#include "image/image_test_util.h"

namespace {

struct PlacementCase {
    const char* name;
    std::string text;
    uint32_t base, lowest, highest;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;   // offset -> expected byte
};

class HexPlacement : public ImageTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(HexPlacement, StoresRecordsAtTheirOffsets)
{
    const PlacementCase& c = GetParam();
    FirmwareImage& im = read_hex_text(c.text);
    EXPECT_EQ(im.bad_record_line, 0u);
    EXPECT_EQ(im.base, c.base);
    EXPECT_EQ(im.lowest, c.lowest);
    EXPECT_EQ(im.highest, c.highest);
    for (auto [offset, value] : c.bytes)
        EXPECT_EQ(im.bytes[offset], value) << "offset " << std::hex << offset;
}

const std::vector<uint8_t> BLANK16(16, 0xFF);

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexPlacement,
    ::testing::Values(
        PlacementCase{"BaseFromFirstLinearRecord", ext_linear(0x0040) + hex_line(0, 0, fill(4, 1)) + end_line(),
                      0x400000, 0, 3, {{0, 1}, {3, 4}}},
        PlacementCase{"ConfigurationAboveImageSkipped",
                      hex_line(0, 0x100, fill(2, 0xA0)) + ext_linear(0x0030) + hex_line(0, 0, fill(2, 0x55)) + end_line(),
                      0, 0x100, 0x101, {{0x100, 0xA0}, {0x101, 0xA1}}},
        PlacementCase{"BlankRecordsDoNotMoveBoundsAndLaterLinearSetsBase",
                      hex_line(0, 0x20, BLANK16) + ext_linear(0x0001) + hex_line(0, 0x10, fill(2, 7)) + end_line(),
                      0x10000, 0x10, 0x11, {{0x10, 7}, {0x20, 0xFF}}},
        PlacementCase{"DataAfterFFF0ContinuesAt10000",
                      hex_line(0, 0xFFF0, fill(16, 0)) + hex_line(0, 0, fill(2, 0x77)) + end_line(),
                      0, 0xFFF0, 0x10001, {{0xFFFF, 15}, {0x10000, 0x77}, {0, 0xFF}}},
        PlacementCase{"SegmentRecordTimesSixteen", hex_line(0, 0, fill(1, 9)) + ext_segment(0x1000) + hex_line(0, 0x20, fill(1, 5)) + end_line(),
                      0, 0, 0x10020, {{0x10020, 5}}},
        PlacementCase{"LinearRecordAfterDataIsRelativeToBase",
                      ext_linear(0x0800) + hex_line(0, 0, fill(1, 1)) + ext_linear(0x0801) + hex_line(0, 4, fill(1, 2)) + end_line(),
                      0x08000000, 0, 0x10004, {{0x10004, 2}}},
        PlacementCase{"LastRecordInsideImageStoredWhole",
                      ext_linear(0) + hex_line(0, 0, fill(1, 1)) + ext_linear(0x2F) + hex_line(0, 0xFFF0, fill(16, 0x40)) +
                          ext_linear(0x30) + hex_line(0, 0, fill(16, 0x60)) + end_line(),
                      0, 0, 0x2FFFFF, {{0x2FFFF0, 0x40}, {0x2FFFFF, 0x4F}}},
        PlacementCase{"RecordRunningPastImageEndIsCut",
                      hex_line(0, 0, fill(1, 1)) + ext_linear(0x2F) + hex_line(0, 0xFFF8, fill(16, 0x20)) + end_line(),
                      0, 0, 0x2FFFFF, {{0x2FFFF8, 0x20}, {0x2FFFFF, 0x27}}},
        PlacementCase{"LowerCaseDigitsAndCrLf", lower(hex_line(0, 0x10, {0x01, 0xAB, 0xCD, 0xEF}, "\r\n")) + ":00000001FF\r\n", 0, 0x10, 0x13,
                      {{0x10, 0x01}, {0x11, 0xAB}, {0x13, 0xEF}}},
        PlacementCase{"LinesThatAreNotRecordsAreIgnored",
                      "; comment 0000 0000\n\n" + hex_line(3, 0, fill(4, 0)) + hex_line(5, 0, fill(4, 0)) +
                          "garbage line\n" + hex_line(0, 8, fill(2, 3)) + end_line(),
                      0, 8, 9, {{8, 3}}},
        PlacementCase{"LongRecordReadWhole", hex_line(0, 0x100, fill(64, 0x10)) + hex_line(0, 0x200, fill(255, 0)) + end_line(),
                      0, 0x100, 0x2FE, {{0x100, 0x10}, {0x13F, 0x4F}, {0x140, 0xFF}, {0x2FE, 254}}},
        PlacementCase{"SixteenByteRecordsWithEachLineEndAndTrailingBlanks",
                      lower(hex_line(0, 0x10, fill(16, 0xA0), "\r\n")) + hex_line(0, 0x20, fill(16, 0xC0), "\r") +
                          hex_line(0, 0x30, fill(16, 0xE0), " \t \n") + hex_line(0, 0x40, fill(16, 0x01)) + end_line(),
                      0, 0x10, 0x4F, {{0x10, 0xA0}, {0x1F, 0xAF}, {0x20, 0xC0}, {0x3F, 0xEF}, {0x40, 0x01}, {0x4F, 0x10}}},
        PlacementCase{"LoneCarriageReturnEndsLines",
                      hex_line(0, 0, fill(2, 1), "\r") + hex_line(0, 2, fill(2, 3), "\r") + ":00000001FF\r", 0, 0, 3, {{3, 4}}},
        PlacementCase{"ByteOrderMarkBeforeTheFirstRecord",
                      "\xEF\xBB\xBF" + ext_linear(0x0040) + hex_line(0, 0, fill(2, 1)) + end_line(), 0x400000, 0, 1,
                      {{0, 1}, {1, 2}}},
        // Lines longer than the reader's 64 KiB buffer whose end falls at the buffer's edge.
        PlacementCase{"LongLineWhoseCarriageReturnEndsTheBuffer",
                      std::string(65535, 'x') + "\r" + hex_line(0, 0x10, fill(16, 1), "\r") + ":00000001FF\r", 0, 0x10,
                      0x1F, {{0x10, 1}, {0x1F, 16}}},
        PlacementCase{"RecordAcrossTheBufferEdgeAfterALongLine",
                      std::string(131052, 'x') + "\n" + hex_line(0, 0x10, fill(16, 1)) + end_line(), 0, 0x10, 0x1F,
                      {{0x10, 1}, {0x1F, 16}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageTest, EndRecordStopsReadingAndCounting)
{
    std::string text = "junk\n" + hex_line(0, 0, fill(2, 1)) + end_line() + hex_line(0, 0x10, fill(2, 9)) + "\n\n";
    FirmwareImage& im = read_hex_text(text);
    EXPECT_EQ(im.line_count, 3);
    EXPECT_EQ(im.highest, 1u);
    EXPECT_EQ(im.bytes[0x10], 0xFF);

    // Without an end record every line counts, the last one even without a line end.
    FirmwareImage& again = read_hex_text(hex_line(0, 0, fill(2, 1)) + "\n" + ":0000000");
    EXPECT_EQ(again.line_count, 3);
}

TEST_F(ImageTest, ReadResetsBoundsButNotBytes)
{
    FirmwareImage& im = read_hex_text(ext_linear(0x10) + hex_line(0, 0x40, fill(1, 1)) + end_line());
    ASSERT_EQ(im.base, 0x100000u);
    write_text("second.hex", hex_line(0, 0x80, fill(1, 2)) + end_line());
    read_hex_file("second.hex", &im);
    EXPECT_EQ(im.base, 0u);
    EXPECT_EQ(im.lowest, 0x80u);
    EXPECT_EQ(im.highest, 0x80u);
    EXPECT_EQ(im.bytes[0x40], 1);   // the caller clears the bytes, not the reader
}

// Only regular files are read: a folder or a device is not opened at all.
TEST_F(ImageTest, WhatIsNotARegularFileIsNotRead)
{
    ASSERT_EQ(::mkdir("folder.hex", 0755), 0);
    for (const char* path : {"nowhere/none.hex", "folder.hex", "/dev/null"}) {
        SCOPED_TRACE(path);
        FirmwareImage& im = read_hex_text(hex_line(0, 0x40, fill(1, 1)) + end_line());
        EXPECT_EQ(read_hex_file(path, &im), HEX_CANNOT_OPEN);
        EXPECT_EQ(im.lowest, 0x40u);
        EXPECT_EQ(im.line_count, 2);
        EXPECT_EQ(im.bad_record_line, 0u);
    }
    // A link to a regular file is read as that file.
    write_text("real.hex", hex_line(0, 0x80, fill(1, 9)) + end_line());
    ASSERT_EQ(::symlink("real.hex", "link.hex"), 0);
    FirmwareImage& im = cleared();
    EXPECT_EQ(read_hex_file("link.hex", &im), HEX_READ);
    EXPECT_EQ(im.bytes[0x80], 9);
}

struct BadCase {
    const char* name;
    std::string line;
};

class HexBadRecord : public ImageTest, public ::testing::WithParamInterface<BadCase> {};

std::string with_checksum(std::string line, const char* cs) { return line.substr(0, line.size() - 3) + cs + "\n"; }

// A 16-byte record at 0x20 (data 0A to 19, checksum B8) with the character at `at` replaced by
// one that has the same low four bits: a decoder that does not check its digits would read the
// same byte and a good checksum.
std::string sixteen_with(size_t at, char c)
{
    std::string l = hex_line(0, 0x20, fill(16, 0x0A));
    l[at] = c;
    return l;
}

// A damaged data or address record is never stored and its line is reported; the good
// records around it are still read.
TEST_P(HexBadRecord, IsNotStoredAndIsReported)
{
    std::string text = hex_line(0, 0, fill(2, 1)) + "not a record\n" + GetParam().line + hex_line(0, 0x40, fill(2, 5)) + end_line();
    FirmwareImage& im = read_hex_text(text);
    EXPECT_EQ(im.bad_record_line, 3u);
    EXPECT_EQ(im.bytes[0x20], 0xFF);
    EXPECT_EQ(im.bytes[0x40], 5);
    EXPECT_EQ(im.bytes[0x1000], 0xFF);
    EXPECT_EQ(im.base, 0u);
    EXPECT_EQ(im.line_count, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexBadRecord,
    ::testing::Values(BadCase{"WrongChecksum", with_checksum(hex_line(0, 0x20, fill(4, 1)), "00")},
                      BadCase{"NonHexData", ":0400200001G2030400\n"},
                      BadCase{"NonHexInLongRecord", [] { std::string l = hex_line(0, 0x20, fill(32, 0x30)); l[9 + 37] = 'g'; return l; }()},
                      BadCase{"NonHexAddress", ":0400Z00001020304D2\n"},
                      BadCase{"NonHexCount", ":x400200001020304D2\n"},
                      BadCase{"CutShort", ":0400200001020\n"},
                      BadCase{"CutBeforeType", ":040020\n"},
                      BadCase{"HighTypeDigitNotZero", ":0400201001020304C2\n"},
                      BadCase{"LinearRecordWrongChecksum", with_checksum(ext_linear(0x0001), "00")},
                      BadCase{"SegmentRecordNonHex", ":020000021Q00EC\n"},
                      BadCase{"AddressRecordWithWrongCount", hex_line(4, 0, {0, 1, 2})},
                      BadCase{"BlankDataWrongChecksum", with_checksum(hex_line(0, 0x20, BLANK16), "11")},
                      BadCase{"SpaceForDigitInSixteenByteRecord", sixteen_with(9, ' ')},
                      BadCase{"LetterPastFInSixteenByteRecord", sixteen_with(10, 'Q')},
                      BadCase{"PunctuationMidSixteenByteRecord", sixteen_with(27, '!')},
                      BadCase{"PunctuationInLastDataByte", sixteen_with(40, ')')},
                      BadCase{"LetterPastFInChecksum", sixteen_with(41, 'R')},
                      BadCase{"PunctuationInChecksum", sixteen_with(42, '(')},
                      BadCase{"TwoRecordsOnOneLine", hex_line(0, 0x20, fill(16, 1), "") + hex_line(0, 0x30, fill(16, 2))},
                      BadCase{"ShortRecordsOnOneLine", hex_line(0, 0x20, fill(4, 1), "") + hex_line(0, 0x24, fill(4, 2))},
                      BadCase{"RecordAfterLeadingBlank", " " + hex_line(0, 0x20, fill(16, 1))},
                      BadCase{"RecordAfterLeadingTab", "\t" + hex_line(0, 0x20, fill(4, 1))},
                      BadCase{"RecordAfterText", "x" + hex_line(0, 0x20, fill(4, 1))},
                      BadCase{"TextAfterChecksum", hex_line(0, 0x20, fill(4, 1), "  ;\n")},
                      BadCase{"TextAfterSixteenByteRecord", hex_line(0, 0x20, fill(16, 1), "x\n")},
                      BadCase{"DataTypeDamagedIntoEnd", [] { std::string l = hex_line(0, 0x20, fill(16, 1)); l[8] = '1'; return l; }()},
                      BadCase{"DataTypeDamagedIntoThree", [] { std::string l = hex_line(0, 0x20, fill(4, 1)); l[8] = '3'; return l; }()},
                      BadCase{"EndRecordWrongChecksum", ":00000001AA\n"},
                      BadCase{"StartAddressWrongChecksum", with_checksum(hex_line(3, 0, {0, 0, 1, 0}), "00")},
                      BadCase{"StartAddressNonHex", ":04000005ZZZZZZZZ00\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageTest, StartAddressRecordsAndLinesWithoutColonAreLeftAlone)
{
    // Well-formed records of the types that carry start addresses place nothing; lines
    // without any ':' are not records, whatever they hold.
    FirmwareImage& im = read_hex_text(hex_line(3, 0, {0x12, 0x34, 0x56, 0x78}) + " 100000000ZZ\n" +
                                      hex_line(0, 0, fill(1, 1)) + hex_line(5, 0, {0, 0, 0x01, 0x00}) + end_line());
    EXPECT_EQ(im.bad_record_line, 0u);
    EXPECT_EQ(im.lowest, 0u);
    EXPECT_EQ(im.highest, 0u);
    EXPECT_EQ(im.bytes[0], 1);
    EXPECT_EQ(im.bytes[1], 0xFF);
    EXPECT_EQ(im.line_count, 5);
}

// A file cut short at a line boundary, or in the middle of a line, lacks its end record: the
// line after the last is reported (or the cut record itself), whatever was read before.
TEST_F(ImageTest, FileWithoutEndRecordIsReported)
{
    const std::string two = hex_line(0, 0, fill(16, 1)) + hex_line(0, 0x10, fill(4, 2));
    struct Case {
        const char* name;
        std::string text;
        uint32_t bad_line;
    } cases[] = {
        {"empty", "", 1},
        {"cut after a line end", two, 3},
        {"cut after CR LF", hex_line(0, 0, fill(16, 1), "\r\n"), 2},
        {"last line without its line end", two.substr(0, two.size() - 1), 3},
        {"cut inside the last record", two.substr(0, two.size() - 5), 2},
        {"cut inside the end record", two + ":0000000", 3},
        {"end record with a wrong checksum", two + ":00000001FE\n", 3},
        {"only lines that are not records", "hello\nworld\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareImage& im = read_hex_text(c.text);
        EXPECT_EQ(im.bad_record_line, c.bad_line);
    }
}

// The longest file is bounded by the image size: a file one byte longer is not read at all.
TEST_F(ImageTest, FileOverTheSizeBoundIsNotRead)
{
    const std::string tail = "\n" + hex_line(0, 0x10, fill(4, 7)) + end_line();
    for (uint64_t size : {HEX_FILE_MAX, HEX_FILE_MAX + 1}) {
        SCOPED_TRACE(size);
        // A sparse file: one long line of NUL bytes (no ':'), then a record and the end record.
        int fd = ::open("big.hex", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())), ssize_t(tail.size()));
        ::close(fd);
        FirmwareImage& im = cleared();
        const HexResult r = read_hex_file("big.hex", &im);
        if (size == HEX_FILE_MAX) {
            EXPECT_EQ(r, HEX_READ);
            EXPECT_EQ(im.bad_record_line, 0u);
            EXPECT_EQ(im.bytes[0x13], 10);
        } else {
            EXPECT_EQ(r, HEX_TOO_LARGE);
            EXPECT_EQ(im.bytes[0x10], 0xFF);
        }
    }
    ::unlink("big.hex");
}

// A close request (the first SIGTERM, SIGINT or SIGHUP) stops the reading at once.
TEST_F(ImageTest, CloseRequestStopsReading)
{
    std::string text;
    for (uint32_t a = 0; a < 0x40000; a += 16)
        text += ext_linear(uint16_t(a >> 16)) + hex_line(0, uint16_t(a), fill(16, uint8_t(a >> 4)));
    write_text("in.hex", text + end_line());
    install_close_signals();
    std::raise(SIGTERM);
    FirmwareImage& im = cleared();
    EXPECT_EQ(read_hex_file("in.hex", &im), HEX_CLOSED);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(im.bytes[0], 0xFF);
    EXPECT_EQ(im.bytes[0x3FFF0], 0xFF);
}

}  // namespace

// Files far larger than the reader's buffer: records of varying length and all three line
// ends fall across every kind of piece border, and a line longer than the buffer counts once.
TEST_F(ImageTest, LargeFilesReadAcrossPieceBorders)
{
    const char* ends[] = {"\n", "\r\n", "\r"};
    std::vector<uint8_t> want(0x60000, 0xFF);
    std::string text;
    uint32_t lines = 0;
    uint32_t a = 0;
    for (uint32_t upper = 0; upper < 6; ++upper) {
        text += ext_linear(uint16_t(upper));
        ++lines;
        if (upper == 3) {
            text += std::string(300000, 'x') + "\r\n";   // not a record, longer than the buffer
            ++lines;
        }
        for (a = 0; a < 0x10000; a += 32) {
            const uint32_t n = 1 + (a / 32) % 32;   // 1 to 32 data bytes
            std::vector<uint8_t> d = fill(n, uint8_t(a + upper * 7), 3);
            d[0] = uint8_t(upper);                  // never all 0xFF
            text += hex_line(0, uint16_t(a), d, ends[(a / 32 + upper) % 3]);
            ++lines;
            std::copy(d.begin(), d.end(), want.begin() + (upper << 16) + a);
        }
    }
    text += end_line();
    ++lines;
    FirmwareImage& im = read_hex_text(text);
    EXPECT_EQ(im.bad_record_line, 0u);
    EXPECT_EQ(im.line_count, lines);
    EXPECT_EQ(im.lowest, 0u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), im.bytes));
    EXPECT_EQ(im.bytes[0x60000], 0xFF);
}
