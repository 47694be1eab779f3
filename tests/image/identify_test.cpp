// load_image: result codes and their messages, the family table, the AVR HEX markers, the
// signature step, the file-name rules, and the device checksums.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "image/image_test_util.h"
#include "tools/updwriter.h"

namespace {

using namespace updwriter;

// Reference CRC-16/XMODEM, bit by bit.
uint16_t crc_xmodem(const uint8_t* p, size_t n)
{
    // Initial value 0 and polynomial 0x1021, fed most significant bit first with no reflection or
    // final XOR; for the nine ASCII digits 1 to 9 it gives 0x31C3, the value the checksum test
    // expects.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            // top is the bit about to leave the register XORed with the next data bit, taken from
            // bit 7 down; when it is 1 the shifted register takes the polynomial.
            bool top = ((crc >> 15) ^ (p[i] >> bit)) & 1;
            crc = uint16_t(crc << 1);
            if (top)
                crc ^= 0x1021;
        }
    return crc;
}

// Little-endian: the byte at `at` is the low half, so bytes 0x01, 0x80 read as 0x8001.
uint16_t word_at(uint32_t at) { return uint16_t(primary_image.bytes[at] | primary_image.bytes[at + 1] << 8); }

// Adds the words at 0, 2, 4 up to last_word and keeps the low 16 bits; an odd last_word stops at
// the even word below it, whose high byte is last_word itself.
uint16_t word_sum(uint32_t last_word)
{
    uint32_t s = 0;
    for (uint32_t i = 0; i <= last_word; i += 2)
        s += word_at(i);
    return uint16_t(s);
}

class LoadTest : public ImageTest {
protected:
    // Loads the file and returns the exit code (-1 when load_image returned).
    int load(const std::string& path, uint16_t index = 0, bool alternative = false)
    {
        // load_image takes its path from options.image_file, so each call replaces the path left
        // by the one before.
        options.image_file = path;
        return exit_code_of([&] { load_image(index, alternative); });
    }
    int load_container(const std::vector<Header>& headers, bool alternative = false)
    {
        // EXPECT rather than ASSERT: a failed write is reported, but the load still runs on
        // whatever fw.upd holds.
        EXPECT_TRUE(write_container("fw.upd", headers));
        return load("fw.upd", 0, alternative);
    }
    // A HEX file of the bytes in `image` from 0 to `last`, in 16-byte records.
    static std::string hex_of(const std::vector<uint8_t>& image)
    {
        std::string text;
        uint32_t upper = 0;
        for (uint32_t a = 0; a < image.size(); a += 16) {
            // The last row may be short: an image of 0x5124 bytes ends with a 4-byte record at
            // 0x5120.
            size_t n = std::min<size_t>(16, image.size() - a);
            std::vector<uint8_t> row(image.begin() + a, image.begin() + a + n);
            // Rows of only 0xFF are left out, so erased areas produce no records at all.
            if (std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0xFF; }))
                continue;
            // upper starts at 0, so no address record precedes the first 64 KiB; one is written
            // only when a kept row lies in a new 64 KiB block, e.g. 0x1C000 gives record 0x0001
            // and offset 0xC000.
            if ((a >> 16) != upper) {
                upper = a >> 16;
                text += ext_linear(uint16_t(upper));
            }
            text += hex_line(0, uint16_t(a), row);
        }
        return text + end_line();
    }
    // Rows as these tests read them: 0 the file name, 1 the code range, 3 the error message.
    std::string row(int r) { return console_row_trimmed(r); }
};

// A logger image with a signature record at `at`.
std::vector<uint8_t> logger_image(uint32_t at, uint8_t flags, uint8_t opts, size_t size = 0x400)
{
    // The signature record goes to `at` in an image of `size` bytes, with code start 0x100 and
    // code end 0x7FFF.
    std::vector<uint8_t> im =
        image_with_signature(make_signature("LOGGER  ", "RX2     ", 0x100, 0x7FFF, flags, opts), uint32_t(size), at);
    im[0] = 0x12;
    im[1] = 0x34;
    return im;
}

TEST_F(LoadTest, SignatureOfLoggerImage)
{
    write_text("fw.hex", hex_of(logger_image(0x100, 0x03, 0x08 | 2)));
    ASSERT_EQ(load("fw.hex"), -1);
    const FirmwareSignature& s = image_info.file_signature;
    EXPECT_EQ(std::string(s.hw_name, 8), "LOGGER  ");
    EXPECT_EQ(signature_code_start(s), 0x100u);
    EXPECT_EQ(signature_code_end(s), 0x7FFFu);
    EXPECT_EQ(s.flags, 0x03);   // the record keeps the boot-loader-loader mark...
    EXPECT_EQ(image_info.bll_image, 1);
    EXPECT_EQ(image_info.required_level, 3);
    // The flags byte sits at offset 19 of the record placed at 0x100; the image to send holds
    // 0x01, the stored 0x03 with the 0x02 loader mark cleared.
    EXPECT_EQ(primary_image.bytes[0x100 + 19], 0x01);   // ...the image to send does not
    // Row 0 shows the path as it was given, here short enough to need no shortening.
    EXPECT_EQ(row(0), "fw.hex");
}

TEST_F(LoadTest, SignatureFailures)
{
    // The pointer in bytes 4 to 7 is little-endian: 0x002FFFE8 plus the record's 24 bytes ends
    // exactly at 0x300000, the image end, while 0x002FFFE9 runs one byte past it; all-0xFF is
    // refused except for a BIN conversion, and an image of zeros is accepted with no message.
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint16_t port;
        const char* message;   // nullptr: accepted
    } cases[] = {
        {"loader without level", logger_image(0x100, 0x02, 0x0C), 3, "Bad Boot Loader Loader F/W"},
        {"erased pointer", std::vector<uint8_t>(0x40, 0x00), 3, nullptr},
        {"pointer 0xFFFFFFFF", [] { auto v = logger_image(0x100, 1, 0); v[4] = v[5] = v[6] = v[7] = 0xFF; return v; }(), 3, "Bad F/W Signature"},
        {"pointer 0xFFFFFFFF for a BIN conversion", [] { auto v = logger_image(0x100, 1, 0); v[4] = v[5] = v[6] = v[7] = 0xFF; return v; }(), PORT_CONVERT_BIN, nullptr},
        {"record would end past the image", [] { auto v = logger_image(0x100, 1, 0); v[4] = 0xE9; v[5] = 0xFF; v[6] = 0x2F; v[7] = 0; return v; }(), 3, "Bad F/W Signature"},
        {"record ends at the image end", [] { auto v = logger_image(0x100, 1, 0); v[4] = 0xE8; v[5] = 0xFF; v[6] = 0x2F; v[7] = 0; return v; }(), 3, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh state, since a load leaves targets, options and screen rows
        // behind.
        reset_process_state();
        options.port = c.port;
        write_text("fw.hex", hex_of(c.image));
        int code = load("fw.hex");
        // A refused signature exits with 1 and names the fault on row 3; an accepted one returns
        // normally (-1) with row 3 empty.
        if (c.message) {
            EXPECT_EQ(code, 1) << c.name;
            EXPECT_EQ(row(3), c.message) << c.name;
        } else {
            EXPECT_EQ(code, -1) << c.name;
            EXPECT_EQ(row(3), "") << c.name;
        }
    }
}

TEST_F(LoadTest, FileNameRulesAndRowZero)
{
    mkdir("sub", 0755);
    write_text("sub/orvanta.hex", hex_of(std::vector<uint8_t>(16, 0)));
    // The backslash path still finds sub/orvanta.hex; the file's name alone selects this target
    // and 19200 baud.
    ASSERT_EQ(load("sub\\orvanta.hex"), -1);   // no signature needed
    EXPECT_EQ(image_info.orvanta_target, 1);
    EXPECT_EQ(options.baud_rate, 19200u);

    // Again the name alone sets the ARM target, here to 3.
    write_text("Kp8dBootstrap.hex", hex_of(std::vector<uint8_t>(16, 0)));
    ASSERT_EQ(load("Kp8dBootstrap.hex"), -1);
    EXPECT_EQ(options.arm_target, 3);

    struct Case {
        const char* path;
        const char* shown;
    } cases[] = {
        {"C:\\short\\fw.hex", "C:\\short\\fw.hex"},
        {"C:\\aaaa\\bbbbbbbbb\\firmware\\logger12.hex", "firmware\\logger12.hex"},
        {"/home/user/fw/builds/logger-v4.hex", "fw/builds/logger-v4.hex"},
        {"a_very_long_file_name_without_folders.hex", "a_very_long_file_name_without_folders.hex"},
    };
    // Long paths keep only their last folders, with either kind of separator, while a short path
    // or a bare file name, however long, is shown whole.
    for (const Case& c : cases)
        EXPECT_EQ(shortened_file_name(c.path), c.shown);
}

TEST_F(LoadTest, ProgrammerShowsCodeRange)
{
    // On the programmer port row 1 shows the code range of the loaded image as six-digit hex
    // addresses.
    options.port = PORT_USB_ICSP;
    write_text("fw.hex", hex_of(logger_image(0x100, 1, 0, 0x200)));
    ASSERT_EQ(load("fw.hex"), -1);
    EXPECT_EQ(row(1), "Code = 000000 -> 00011F");
}

TEST_F(LoadTest, BadHexRecordEndsTheRun)
{
    std::string text = hex_of(logger_image(0x100, 1, 0));
    size_t second = text.find('\n') + 1;
    // Index 12 is the low digit of the second data byte (data starts after ':' and eight header
    // digits), so the flip leaves the line well formed but breaks its checksum.
    text[second + 12] = text[second + 12] == '0' ? '1' : '0';   // one data digit of line 2
    write_text("bad.hex", text);
    // With quiet set to 2 the message is expected both on row 3 and in vtrelw.err.
    options.quiet = 2;
    EXPECT_EQ(load("bad.hex"), 1);
    EXPECT_EQ(row(3), "Bad Hex Record in bad.hex line 2");
    EXPECT_EQ(read_text("vtrelw.err"), "Bad Hex Record in bad.hex line 2");
}

TEST_F(LoadTest, ContainerFailures)
{
    // Family 549 variant 2 with one 4-byte data record: the base that the first three cases alter
    // or index past.
    Header good = simple_header(549, 2, {data_record(0, fill(4, 1)), end_record()});
    // Families 535 and 567 exist in the table only as variants 1, and 1 or 5, so these variants
    // are unknown; 549/3 is known but its data carries no signature.
    struct Case {
        const char* name;
        std::vector<Header> headers;
        uint16_t index;
        const char* message;
    } cases[] = {
        {"bad checksum", {[&] { Header h = good; h.bad_checksum = true; return h; }()}, 0, "Bad Header Checksum"},
        {"bad length", {[&] { Header h = good; h.main_length_delta = 1; return h; }()}, 0, "Bad upd Image Length"},
        {"no header", {good}, 1, "Requested Header does not exist"},
        {"535 unknown variant", {simple_header(535, 2, good.main)}, 0, "upd File For Unknown Equipment"},
        {"567 unknown variant", {simple_header(567, 3, good.main)}, 0, "upd File For Unknown Equipment"},
        {"549/3 needs a signature", {simple_header(549, 3, good.main)}, 0, "Bad F/W Signature"},
    };
    for (const Case& c : cases) {
        reset_process_state();
        ASSERT_TRUE(write_container("fw.upd", c.headers));
        EXPECT_EQ(load("fw.upd", c.index), 1) << c.name;
        EXPECT_EQ(row(3), c.message) << c.name;
    }
    reset_process_state();
    // A path into a missing folder fails to open, and the message repeats the path as given.
    EXPECT_EQ(load("nothere/fw.upd"), 1);
    EXPECT_EQ(row(3), "Cannot Open nothere/fw.upd");
}

// Files that are not read: a folder, a device (one read that never ends, or finds nothing the
// second time), a file larger than any HEX file of an image.
TEST_F(LoadTest, FilesThatAreNotReadEndTheRun)
{
    ASSERT_EQ(::mkdir("folder.hex", 0755), 0);
    int fd = ::open("huge.hex", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The message states the bound as 50331648 bytes, which this size passes by one.
    ASSERT_EQ(::ftruncate(fd, off_t(IMAGE_SIZE) * 16 + 1), 0);
    ::close(fd);
    // A folder gets the plain open message, while the two character devices add a note that they
    // are not regular files.
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"folder.hex", "Cannot Open folder.hex"},
        {"/dev/null", "Cannot Open /dev/null (not a regular file)"},
        {"/dev/zero", "Cannot Open /dev/zero (not a regular file)"},
        {"huge.hex", "Hex File Too Large: huge.hex (over 50331648 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        reset_process_state();
        options.quiet = 2;
        EXPECT_EQ(load(c.path), 1);
        EXPECT_EQ(row(3), c.message);
        // With quiet 2 each message is also the whole content of vtrelw.err.
        EXPECT_EQ(read_text("vtrelw.err"), c.message);
    }
    ::unlink("huge.hex");
}

// A close request while the file is read ends the run with exit code 1: the image read so far
// is never used (not even checked for a signature).
TEST_F(LoadTest, CloseRequestWhileReadingEndsTheRun)
{
    write_text("fw.hex", hex_of(logger_image(0x100, 1, 0)));
    ASSERT_TRUE(write_container("fw.upd", {simple_header(549, 1, {data_record(0, fill(4, 1)), end_record()})}));
    for (const char* path : {"fw.hex", "fw.upd"}) {
        SCOPED_TRACE(path);
        reset_process_state();
        // The close request is made before the load starts; both formats must then exit with 1 and
        // leave row 3 empty.
        request_close();
        EXPECT_EQ(load(path), 1);
        EXPECT_EQ(row(3), "");
    }
}

// Holds the last box as caption|text, so the test can search the text part without knowing the
// caption.
std::string last_box;
BoxAnswer record_box(const char* text, const char* caption, BoxKind kind)
{
    last_box = std::string(caption) + "|" + text;
    return BoxAnswer::Ok;
}

TEST_F(LoadTest, NewerFormatShowsBoxAndFails)
{
    // Every callback is a no-op apart from message_box, so the load draws nothing and only the box
    // is recorded.
    Renderer fake{};
    fake.name = "test";
    fake.open = [](const char*) {};
    fake.close = [] {};
    fake.draw_status_row = [](int) {};
    fake.draw_progress = [](int) {};
    fake.draw_buttons = [] {};
    fake.draw_trace_row = [](int) {};
    fake.trace_opened = [](bool) {};
    fake.set_title = [](const char*) {};
    fake.message_box = &record_box;
    fake.beep = [] {};
    fake.print_screen = [] {};
    const Renderer* saved = renderer;
    // The global renderer is swapped for the fake and put back right after the load, before any
    // check runs.
    renderer = &fake;
    Header h = simple_header(549, 2, {data_record(0, fill(4, 1)), end_record()});
    // A format_version of 3 is newer than this reader takes: the box replaces the row-3 message
    // and result_code is also set to 1.
    h.format_version = 3;
    last_box.clear();
    int code = load_container({h});
    renderer = saved;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(options.result_code, 1);
    EXPECT_EQ(row(3), "");
    // The leading '|' anchors the search at the start of the box text, after whatever caption was
    // given.
    EXPECT_NE(last_box.find("|The selected file (fw.upd) is in a newer format not supported by this version of Vantrel.\n"
                            "Please update to a newer version of this software or contact KVX for assistance."),
              std::string::npos)
        << last_box;
}

// One row of the family table: the header's family and variant, the targets, device code and
// speeds they set, and the bounds and checksum left in the primary image.
struct FamilyCase {
    uint16_t family, variant;
    uint16_t arm, peripheral, radio, sonavelo;
    uint8_t radio_code;
    uint32_t baud, fallback;
    uint32_t lowest, highest;
    char check;          // 'w' word sum, 'c' CRC, 0 none
    uint32_t check_at;
};

class FamilyTable : public LoadTest, public ::testing::WithParamInterface<FamilyCase> {};


// The checksum the identification stored: 'w' a word sum that makes the words up to it add up
// to 0, 'c' the CRC of everything before it; anything else: none.
void expect_stored_check(char check, uint32_t at)
{
    if (check == 'w') {
        EXPECT_EQ(word_sum(at), 0) << "words up to the stored sum add up to 0";
    }
    if (check == 'c') {
        EXPECT_EQ(word_at(at), crc_xmodem(primary_image.bytes, at));
    }
}

TEST_P(FamilyTable, SetsTargetAndRange)
{
    const FamilyCase& c = GetParam();
    options.port = 3;
    // Code from 0 to 0x80 and a last used byte at 0x5123 (and one above 0xFFDF, which the page
    // rule does not look at); a signature for the families that need one.
    std::vector<uint8_t> im = logger_image(0x40, 1, 0, 0x5124);
    // 0xAB marks 0x5123 as the last used byte; rows with a page rule end at 0x51FF, the end of the
    // 0x200-byte page from 0x5000 that holds 0x5123 plus the 16 bytes after it.
    im[0x5123] = 0xAB;
    Section s = section_from_bytes(im.data(), 0, uint32_t(im.size() - 1));
    // Inserted before the last element so the end record stays last; the byte at 0xFFF0 makes
    // 0xFFF0 the highest byte for families without a range of their own.
    s.insert(s.end() - 1, data_record(0xFFF0, {1}));
    ASSERT_EQ(load_container({simple_header(c.family, c.variant, s)}), -1);
    EXPECT_EQ(options.arm_target, c.arm);
    EXPECT_EQ(image_info.peripheral_target, c.peripheral);
    EXPECT_EQ(image_info.radio_target, c.radio);
    EXPECT_EQ(image_info.radio_device_code, c.radio_code);
    EXPECT_EQ(image_info.sonavelo_target, c.sonavelo);
    EXPECT_EQ(options.baud_rate, c.baud);
    EXPECT_EQ(image_info.fallback_baud, c.fallback);
    EXPECT_EQ(primary_image.lowest, c.lowest);
    EXPECT_EQ(primary_image.highest, c.highest);
    expect_stored_check(c.check, c.check_at);
}

// Families with a part size cut highest to it, e.g. 0x37FF for 549/1, and store their checksum in
// its last word; the others keep the 0xFFF0 byte as highest.
INSTANTIATE_TEST_SUITE_P(
    Rows, FamilyTable,
    ::testing::Values(FamilyCase{61, 9, 0, 0, 0, 1, 0x81, 115200, 0, 0, 0xFFF0, 0, 0},
                      FamilyCase{102, 1, 0, 0, 0, 0, 0x81, 9600, 19200, 0, 0xFFF0, 0, 0},
                      FamilyCase{138, 1, 1, 0, 0, 0, 0x81, 19200, 0, 0, 0xFFF0, 0, 0},
                      FamilyCase{154, 1, 0, 4, 0, 0, 0x81, 115200, 0, 0, 0xEFFF, 'w', 0xEFFE},
                      FamilyCase{535, 1, 5, 0, 0, 0, 0x81, 19200, 0, 0, 0x37FF, 0, 0},
                      FamilyCase{546, 1, 0, 2, 0, 0, 0x81, 19200, 0, 0, 0x37FF, 'w', 0x37FE},
                      FamilyCase{546, 2, 0, 3, 0, 0, 0x81, 19200, 0, 0, 0x1DFFF, 'w', 0x1DFFE},
                      FamilyCase{549, 1, 0, 1, 0, 0, 0x81, 115200, 0, 0, 0x37FF, 'w', 0x37FE},
                      FamilyCase{549, 2, 0, 0, 1, 0, 0x81, 115200, 0, 0, 0x6FFF, 'c', 0x6FFE},
                      FamilyCase{549, 4, 0, 0, 2, 0, 0x8B, 115200, 0, 0, 0x6FFF, 'c', 0x6FFE},
                      FamilyCase{567, 1, 4, 0, 0, 0, 0x81, 4800, 0, 0x4000, 0x51FF, 0, 0},
                      FamilyCase{567, 5, 2, 0, 0, 0, 0x81, 4800, 0, 0x4200, 0x51FF, 0, 0},
                      FamilyCase{777, 1, 0, 0, 0, 0, 0x81, 0, 0, 0, 0xFFF0, 0, 0}));

TEST_F(LoadTest, ArmFamilySpeedDependsOnPort)
{
    Section s = {data_record(0, fill(8, 0)), end_record()};
    // Family 150: port 3 gives 19200 and port 0 gives 115200 when no speed is preset, while a
    // preset 57600 is kept on port 3.
    for (auto [port, preset, expected] : {std::tuple{3, 0u, 19200u}, {0, 0u, 115200u}, {3, 57600u, 57600u}}) {
        reset_process_state();
        options.port = uint16_t(port);
        options.baud_rate = preset;
        ASSERT_EQ(load_container({simple_header(150, 1, s)}), -1);
        EXPECT_EQ(options.baud_rate, expected);
    }
}

TEST_F(LoadTest, PageRuleOfFamily567)
{
    // Pages are 0x200 bytes: for variant 5, last used 0x41F0 plus 16 reaches 0x4200, so highest
    // becomes 0x43FF, while 0x41EF plus 16 stays at 0x41FF.
    struct Case {
        uint32_t last_used;     // 0: nothing used
        uint16_t variant;
        uint32_t highest;
    } cases[] = {
        {0xFBF5, 1, 0xFBFF},    // would end in the page at 0xFC00: stops before it
        {0xFBEF, 1, 0xFBFF},
        {0xFDF0, 1, 0xFFFF},
        {0xFFDF, 1, 0xFFFF},
        {0x41F0, 5, 0x43FF},    // the 16 bytes after the last used one can reach the next page
        {0x41EF, 5, 0x41FF},
        {0, 1, 0x41FF},         // blank image: its first page
        {0, 5, 0x43FF},
    };
    // A blank image gets the first page from lowest: 0x4000 to 0x41FF for variant 1, 0x4200 to
    // 0x43FF for variant 5.
    for (const Case& c : cases) {
        reset_process_state();
        Section s = {data_record(0xFFF0, {1}), end_record()};   // above 0xFFDF: not looked at
        // Inserted at the front so the end record stays last.
        if (c.last_used)
            s.insert(s.begin(), data_record(uint16_t(c.last_used), {0}));
        ASSERT_EQ(load_container({simple_header(567, c.variant, s)}), -1);
        EXPECT_EQ(primary_image.highest, c.highest) << std::hex << c.last_used;
    }
}

TEST_F(LoadTest, AlternativeSectionSkipsFamilyTable)
{
    Header h = simple_header(549, 2, {data_record(0, fill(8, 0)), end_record()});
    h.alt = section_from_bytes(logger_image(0x40, 1, 0).data(), 0, 0x3FF);
    // Loading the alternative section skips the table, so 549/2 leaves the radio target at 0, yet
    // the signature at 0x40 of the alternative data is still read (code start 0x100).
    ASSERT_EQ(load_container({h}, true), -1);
    EXPECT_EQ(image_info.alt_section_loaded, 1);
    EXPECT_EQ(image_info.radio_target, 0);
    EXPECT_EQ(signature_code_start(image_info.file_signature), 0x100u);
    // The next load of the main section clears the mark and identifies the radio image.
    ASSERT_EQ(load("fw.upd"), -1);
    EXPECT_EQ(image_info.alt_section_loaded, 0);
    EXPECT_EQ(image_info.radio_target, 1);

    Header w = h;
    w.alt.clear();
    // The second section carries one byte, 5, at 0, read into second_image.
    w.second = {data_record(0, {5}), end_record()};
    ASSERT_EQ(load_container({w}, true), -1);   // no alternative: main and second, with the table
    EXPECT_EQ(image_info.second_section_loaded, 1);
    EXPECT_EQ(second_image.bytes[0], 5);
}

// Expected device choice for an image given only as a HEX file: the bytes set besides the jump,
// whether a valid CRC sits at 0xDFFE, and the targets, speed, bounds and checksum that follow.
struct HexRuleCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;   // besides the jump at 0
    bool good_crc_at_dffe;
    uint16_t peripheral, radio, sonavelo;
    uint8_t radio_code;
    uint32_t baud, highest;
    char check;
    uint32_t check_at;
};

class HexRules : public LoadTest, public ::testing::WithParamInterface<HexRuleCase> {};

TEST_P(HexRules, PickTheDevice)
{
    const HexRuleCase& c = GetParam();
    uint32_t size = 0;
    for (auto [at, v] : c.bytes)
        size = std::max(size, at + 1);
    if (c.good_crc_at_dffe)
        size = std::max<uint32_t>(size, 0xE000);
    // At least 0x20 bytes so the small cases still have a full first row; untouched bytes stay
    // 0xFF and are left out by hex_of.
    std::vector<uint8_t> im(std::max<uint32_t>(size, 0x20), 0xFF);
    // 0x0C, 0x94 is the little-endian AVR JMP instruction word 0x940C.
    im[0] = 0x0C;
    im[1] = 0x94;
    for (auto [at, v] : c.bytes)
        im[at] = v;
    if (c.good_crc_at_dffe) {
        // CRC of bytes 0 to 0xDFFD, stored little-endian in the last word below 0xE000.
        uint16_t crc = crc_xmodem(im.data(), 0xDFFE);
        im[0xDFFE] = uint8_t(crc);
        im[0xDFFF] = uint8_t(crc >> 8);
    }
    write_text("fw.hex", hex_of(im));
    ASSERT_EQ(load("fw.hex"), -1) << row(3);
    EXPECT_EQ(image_info.peripheral_target, c.peripheral);
    EXPECT_EQ(image_info.radio_target, c.radio);
    EXPECT_EQ(image_info.sonavelo_target, c.sonavelo);
    EXPECT_EQ(image_info.radio_device_code, c.radio_code);
    EXPECT_EQ(options.baud_rate, c.baud);
    EXPECT_EQ(primary_image.highest, c.highest);
    expect_stored_check(c.check, c.check_at);
}

// A marker at 0xDFFA without a good CRC is not taken as that device and falls to the large part;
// the byte at 0x6FFC, 0x7F or 0x80, picks radio target 1 or 2 with device code 0x81 or 0x8B.
INSTANTIATE_TEST_SUITE_P(
    Rules, HexRules,
    ::testing::Values(
        HexRuleCase{"Sonavelo", {{0xDFFA, 0x1F}, {0xDFFB, 0x41}}, true, 0, 0, 1, 0x81, 115200, 0xDFFF, 0, 0},
        HexRuleCase{"SonaveloMarkerBadCrcFallsThrough", {{0xDFFA, 0x1F}, {0xDFFB, 0x41}, {0xDFFE, 1}}, false, 3, 0, 0, 0x81, 19200, 0x1DFFF, 'w', 0x1DFFE},
        HexRuleCase{"Quikvane", {{0x6FFA, 0xCC}, {0x6FFB, 0x41}, {0x6FFC, 0x7F}}, false, 0, 1, 0, 0x81, 115200, 0x6FFF, 'c', 0x6FFE},
        HexRuleCase{"Vexlor", {{0x6FFA, 0xCC}, {0x6FFB, 0x41}, {0x6FFC, 0x80}}, false, 0, 2, 0, 0x8B, 115200, 0x6FFF, 'c', 0x6FFE},
        HexRuleCase{"Vigilorex", {{0x8C, '@'}, {0x8D, '#'}, {0x8E, 'V'}, {0x8F, '4'}, {0xA000, 0}}, false, 4, 0, 0, 0x81, 115200, 0xEFFF, 'w', 0xEFFE},
        HexRuleCase{"SmallPartOverwritesSumPlace", {{0x37FE, 0x12}, {0x37FF, 0x34}}, false, 1, 0, 0, 0x81, 115200, 0x37FF, 'w', 0x37FE},
        HexRuleCase{"LargePart", {{0x1C000, 0}}, false, 3, 0, 0, 0x81, 19200, 0x1DFFF, 'w', 0x1DFFE}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, not the fixture, so the state is reset here before the image bytes are used.
TEST(ImageChecksums, CrcAndWordSum)
{
    reset_process_state();
    std::memset(primary_image.bytes, 0xFF, 64);
    std::memcpy(primary_image.bytes, "123456789", 9);
    // With true the CRC of bytes 0 to 8 is returned and stored after them, little-endian at 9 and
    // 10; 0x31C3 is the CRC-16/XMODEM check value of the digits 1 to 9.
    EXPECT_EQ(image_crc16(8, true), 0x31C3);
    EXPECT_EQ(primary_image.bytes[9], 0xC3);
    EXPECT_EQ(primary_image.bytes[10], 0x31);
    // With false the stored value is checked instead: 1 while bytes 0 to 10 agree, 0 once a data
    // bit flips.
    EXPECT_EQ(image_crc16(8, false), 1);
    primary_image.bytes[3] ^= 1;
    EXPECT_EQ(image_crc16(8, false), 0);

    primary_image.bytes[0] = 0x01;
    primary_image.bytes[1] = 0x80;
    // The words cover bytes 0 to 9 (the word at 8 takes byte 9 as its high half), so the stored
    // sum lands in bytes 10 and 11 and word_sum(10) becomes 0.
    EXPECT_EQ(image_word_checksum(9), uint16_t(0 - word_sum(8)));
    EXPECT_EQ(word_sum(10), 0);
}

}  // namespace
