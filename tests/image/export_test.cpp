// Exports to BIN and HEX files, and the hex send log.
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/screen.h"
#include "image/image_test_util.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tools/updwriter.h"

namespace {

// Fixture for exports from primary_image: each test starts from a cleared image with a data range
// of 0..0, which put then widens.
class ExportTest : public ImageTest {
protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        cleared();
        primary_image.lowest = 0;
        primary_image.highest = 0;
    }
    static void put(uint32_t at, const std::vector<uint8_t>& data)
    {
        std::memcpy(primary_image.bytes + at, data.data(), data.size());
        // Only highest is raised; lowest stays at the 0 set in SetUp, and bytes between earlier
        // and later puts keep whatever cleared() left there.
        primary_image.highest = std::max<uint32_t>(primary_image.highest, at + uint32_t(data.size()) - 1);
    }
};

TEST(ExportName, ReplacesFromTheLastDot)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"fw.hex", "fw.bin"},
        {"dir/fw.v2.UPD", "dir/fw.v2.bin"},
        {"C:\\fw.v2\\image", "C:\\fw.bin"},
        {"image", ".bin"},
    };
    // The text after the last dot is replaced even when that dot is in a folder name:
    // "C:\\fw.v2\\image" loses "v2\\image". A name with no dot becomes ".bin" alone.
    for (const Case& c : cases)
        EXPECT_EQ(export_name(c.in, ".bin"), c.out);
}

TEST_F(ExportTest, FlatBinaryIsFirst128KiB)
{
    put(0, fill(16, 1));
    put(0x1FFF0, fill(16, 0x80));
    // At 0x20000 this is the first byte past the 0x20000-byte file, so it must not show up in the
    // output.
    put(0x20000, fill(16, 0x40));   // beyond the flat file
    options.image_file = "fw.hex";
    EXPECT_EQ(export_bin(), 1);
    std::vector<uint8_t> out = read_bytes("fw.bin");
    ASSERT_EQ(out.size(), 0x20000u);
    EXPECT_EQ(0, std::memcmp(out.data(), primary_image.bytes, 0x20000));
    // Bytes that no put wrote come out as the cleared image holds them, here 0xFF.
    EXPECT_EQ(out[0x100], 0xFF);
    EXPECT_EQ(console_row_trimmed(2), "... fw.bin");
    EXPECT_EQ(console_row_trimmed(3), "Bin File Created");
}

TEST_F(ExportTest, PackagedBinaryForArmFamilies)
{
    for (uint16_t target : {2, 3, 4}) {
        reset_world();
        cleared();
        for (uint32_t i = 0x4000; i < 0x10000; ++i)
            primary_image.bytes[i] = uint8_t(i * 7 + (i >> 8));
        options.arm_target = target;
        options.image_file = "fw.hex";
        ASSERT_EQ(export_bin(), 1);
        std::vector<uint8_t> out = read_bytes("fw.bin");
        // 49155 is 3 header bytes, 32 bytes from 0xFFE0, and 0xBFE0 bytes from 0x4000. The
        // header's 0x00 0xC0 is 0xC000 (little-endian), the 32 + 0xBFE0 body bytes that follow.
        ASSERT_EQ(out.size(), 49155u) << target;
        EXPECT_EQ(out[0], 0x02);
        EXPECT_EQ(out[1], 0x00);
        EXPECT_EQ(out[2], 0xC0);
        EXPECT_EQ(0, std::memcmp(out.data() + 3, primary_image.bytes + 0xFFE0, 32));
        EXPECT_EQ(0, std::memcmp(out.data() + 35, primary_image.bytes + 0x4000, 0xBFE0));
        // The body ends with the checksum; the one's-complement sum of all words is 0xFFFF.
        uint32_t total = 0;
        // The sum is taken over the image after the export, so export_bin has written its checksum
        // into primary_image itself.
        for (uint32_t i = 0x4000; i < 0x10000; i += 2)
            total += uint32_t(primary_image.bytes[i] | primary_image.bytes[i + 1] << 8);
        // Carries fold back into the low 16 bits, for example 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF.
        while (total >> 16)
            total = (total & 0xFFFF) + (total >> 16);
        EXPECT_EQ(total, 0xFFFFu) << target;
        EXPECT_EQ(out[35 + 0xBFDE], primary_image.bytes[0xFFDE]);
        // Only target 3 gets 0x200 bytes at 0x5F00 copied from 0x4000. For the others, 0x5F00
        // keeps its fill value, (0x5F00 * 7 + 0x5F) truncated to a byte.
        if (target == 3)
            EXPECT_EQ(0, std::memcmp(primary_image.bytes + 0x5F00, primary_image.bytes + 0x4000, 0x200));
        else
            EXPECT_EQ(primary_image.bytes[0x5F00], uint8_t(0x5F00 * 7 + 0x5F));
    }
}

TEST_F(ExportTest, BinaryOfContainerUsesMainSection)
{
    using namespace updwriter;
    Header h = simple_header(777, 1, {data_record(0, {0x11, 0x22}), end_record()});
    h.alt = {data_record(0, {0x99}), end_record()};
    ASSERT_TRUE(write_container("fw.UPD", {h}));
    options.image_file = "fw.UPD";
    options.port = PORT_CONVERT_BIN;   // no signature needed for the conversion
    ASSERT_EQ(exit_code_of([] { load_image(0, true); }), -1);
    // After the load, the image holds the alternative section's byte. The export still gives the
    // main section's 0x11 0x22 below, so it does not take byte 0 from this image.
    ASSERT_EQ(primary_image.bytes[0], 0x99);
    EXPECT_EQ(export_bin(), 1);
    std::vector<uint8_t> out = read_bytes("fw.bin");
    ASSERT_EQ(out.size(), 0x20000u);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
}

// An output that cannot be written ends the run with its message, and leaves no partial file:
// a missing folder, a write past the file-size limit (as under `ulimit -f` or a quota), the
// input file itself (a binary file named .bin, or -CI on a HEX file, which would lose what
// lies past the image and its base address).
TEST_F(ExportTest, OutputThatCannotBeWrittenEndsTheRun)
{
    // 0x2000 bytes make 512 sixteen-byte records of 44 characters each, far past the 4096-byte
    // file-size limit set below. The 128 KiB flat binary is past it too.
    put(0x1000, fill(0x2000, 1));   // a HEX output of more than 4 KiB
    const std::string firmware = "\x02\x00\xC0 binary firmware, no records";
    struct Case {
        const char* name;
        const char* input;
        bool hex;
        bool size_limit;
    } cases[] = {
        {"bin, no folder", "missing/fw.hex", false, false},
        {"hex, no folder", "missing/fw.bin", true, false},
        {"bin past the size limit", "fw.hex", false, true},
        {"hex past the size limit", "fw.upd", true, true},
        {"bin over its input", "fw.bin", false, false},
        {"hex over its input", "fw.hex", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.image_file = c.input;
        options.quiet = 2;
        // Both files are written again in every case, so the checks below show that no case
        // replaced or truncated either one.
        write_text("fw.bin", firmware);
        write_text("fw.hex", firmware);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*saved_handler)(int) = SIG_DFL;
        if (c.size_limit) {
            // As the program does at start-up: the write fails instead of killing the process.
            saved_handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            small.rlim_cur = 4096;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const int code = exit_code_of([&] { c.hex ? export_hex() : export_bin(); });
        // The limit and the handler are put back right after the export, so later cases and tests
        // write without them.
        if (c.size_limit) {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, saved_handler);
        }
        const char* message = c.hex ? "Cannot Create Hex File" : "Cannot Create Bin File";
        EXPECT_EQ(code, 1);
        EXPECT_EQ(console_row_trimmed(3), message);
        EXPECT_EQ(read_text("vtrelw.err"), message);
        EXPECT_EQ(read_text("fw.bin"), firmware);
        EXPECT_EQ(read_text("fw.hex"), firmware);
        EXPECT_FALSE(file_exists("fw.bin.partial"));
        EXPECT_FALSE(file_exists("fw.hex.partial"));
    }
}

// The partial output's name is predictable: a symbolic link planted there is never followed,
// and the file it points to keeps its contents.
TEST_F(ExportTest, LinkAtThePartialNameIsNotFollowed)
{
    put(0, fill(16, 1));
    const std::string precious = "someone else's file";
    for (bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "bin");
        write_text("precious.txt", precious);
        // The link is made before the export, at the exact name the export writes to first.
        ASSERT_EQ(::symlink("precious.txt", hex ? "fw.hex.partial" : "fw.bin.partial"), 0);
        options.image_file = hex ? "fw.upd" : "fw.hex";
        EXPECT_EQ(hex ? export_hex() : export_bin(), 1);
        EXPECT_EQ(read_text("precious.txt"), precious);
        // One 16-byte record line is 44 characters including its newline, and the end record
        // ":00000001FF\n" is 12.
        EXPECT_EQ(read_bytes(hex ? "fw.hex" : "fw.bin").size(), hex ? 44u + 12u : 0x20000u);
        EXPECT_FALSE(file_exists(hex ? "fw.hex.partial" : "fw.bin.partial"));
    }
}

TEST_F(ExportTest, HexOfBlankImageHoldsOnlyEndRecord)
{
    // The range is 64 KiB, but every byte in it is 0xFF, and no data record is written for it.
    primary_image.highest = 0xFFFF;
    options.image_file = "fw.upd";
    EXPECT_EQ(export_hex(), 1);
    EXPECT_EQ(read_text("fw.hex"), ":00000001FF\n");
}

TEST_F(ExportTest, HexRecordsOfSixteenBytes)
{
    put(0x10, fill(16, 0));
    put(0x30, {0xAB});
    // Within the range, the sixteen-byte block at 0x20 is all 0xFF and gets no record. The block
    // at 0x30 is written whole, with its fifteen 0xFF bytes.
    primary_image.bytes[0x40] = 0x55;   // above highest: not written
    options.image_file = "fw.bin";
    ASSERT_EQ(export_hex(), 1);
    EXPECT_EQ(read_text("fw.hex"), hex_line(0, 0x10, fill(16, 0)) + hex_line(0, 0x30, [] {
                                       std::vector<uint8_t> v(16, 0xFF);
                                       v[0] = 0xAB;
                                       return v;
                                   }()) + ":00000001FF\n");
}

TEST_F(ExportTest, HexAboveSixtyFourKiBRoundTrips)
{
    put(0, fill(16, 3));
    put(0x12340, fill(32, 9));
    put(0x2FFFF0, fill(16, 0xA0));
    options.image_file = "fw.upd";
    ASSERT_EQ(export_hex(), 1);
    std::string text = read_text("fw.hex");
    // Extended linear address records give the upper 16 address bits. Checksums: 0x100 - (2 + 4 +
    // 1) = 0xF9, and 0x100 - (2 + 4 + 0x2F) = 0xCB.
    EXPECT_NE(text.find(":020000040001F9\n"), std::string::npos);
    EXPECT_NE(text.find(":02000004002FCB\n"), std::string::npos);

    std::vector<uint8_t> original(primary_image.bytes, primary_image.bytes + IMAGE_SIZE);
    // Reading the file back into a cleared image must give the same range and every byte,
    // including the 0xFF gaps between the written blocks.
    FirmwareImage& back = cleared();
    read_hex_file("fw.hex", &back);
    EXPECT_EQ(back.bad_record_line, 0u);   // every record well formed
    EXPECT_EQ(back.base, 0u);
    EXPECT_EQ(back.lowest, 0u);
    EXPECT_EQ(back.highest, 0x2FFFFFu);
    EXPECT_EQ(0, std::memcmp(back.bytes, original.data(), IMAGE_SIZE));
}

TEST_F(ExportTest, HexSendLogAppendsTimedLines)
{
    wall_time_pin(1700000000);
    hex_send_log("Send Header");
    wall_time_pin(1700000005);
    hex_send_log("Done");
    wall_time_pin(0);
    // Each call appends one line: the pinned wall time in seconds, a comma and space, then the
    // text.
    EXPECT_EQ(read_text("hex_send_log.txt"), "1700000000, Send Header\n1700000005, Done\n");
}

}  // namespace
