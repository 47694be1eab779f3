// The load dispatcher: the choice of loader, the signature text and check, and whole serial
// boot-loader loads against a scripted logger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/serial_logger.h"
#include "image/image.h"
#include "link/modem.h"
#include "load/fake_logger.h"
#include "load/load.h"
#include "platform/clock.h"
#include "session/dispatch.h"
#include "session/options.h"
#include "support/test_support.h"

namespace {

// Every test starts with an all-0xFF primary image spanning 0 to 0xFFFF, port 1 at 19200 baud, and
// a FakeLogger that is already open.
class Dispatch : public ::testing::Test {
protected:
    FakeLogger logger;
    void SetUp() override
    {
        reset_process_state();
        enter_temp_cwd();
        std::memset(primary_image.bytes, 0xFF, IMAGE_SIZE);
        primary_image.lowest = 0;
        primary_image.highest = 0xFFFF;
        options.port = 1;
        options.baud_rate = 19200;
        logger.open();
    }
    void TearDown() override
    {
        // State is reset again so that settings such as an open phone list do not carry into the
        // next test.
        reset_process_state();
        leave_temp_cwd();
    }

    // An image file for `file_sig` with its code filled, read as the session would, and a
    // logger whose monitor holds `logger_sig` (pointer at page 0 to page 2, offset 0x40).
    void set_up_load(const FirmwareSignature& file_sig, const FirmwareSignature& logger_sig,
                     const std::function<void(std::vector<uint8_t>&)>& edit = {})
    {
        // The code range is filled with a % 251, so no code byte is 0xFF (at most 250) and each
        // byte depends on its address: 0x100 gives 5. An erased byte can therefore never pass for
        // a written one.
        std::vector<uint8_t> image = image_with_signature(file_sig, 0x1000);
        for (uint32_t a = signature_code_start(file_sig); a <= signature_code_end(file_sig); ++a)
            image[a] = static_cast<uint8_t>(a % 251);
        if (edit)
            edit(image);
        write_image_file("fw.upd", image, 0);
        options.image_file = "fw.upd";
        load_image(0, false);
        // Bytes 4 to 6 form the pointer to page 2, offset 0x40, so the signature is served from
        // 0x240 (2 × 0x100 + 0x40) for 24 bytes, and every other address reads 0.
        logger.memory_byte = [logger_sig](uint32_t a, char) -> uint8_t {
            if (a == 4) return 0x40;
            if (a == 5) return 0x02;
            if (a == 6) return 0x00;
            if (a >= 0x240 && a < 0x240 + 24)
                return reinterpret_cast<const uint8_t*>(&logger_sig)[a - 0x240];
            return 0;
        };
    }
    bool erased() const
    {
        // The erase command "...BOOTU" appearing among the logger's commands means the load went
        // as far as erasing.
        return std::find(logger.commands.begin(), logger.commands.end(), "...BOOTU") != logger.commands.end();
    }
    int signature_reads() const
    {
        // Each "...000PDAP0" command is one read of page 0, where the signature pointer is, so the
        // count gives the number of signature attempts.
        return static_cast<int>(std::count(logger.commands.begin(), logger.commands.end(), "...000PDAP0"));
    }
};

// The row order follows the dispatcher's precedence. The USB programmer wins over an ARM target,
// the bin and hex exports win over ARM, ARM wins over a peripheral target, and a peripheral target
// wins over radio. A nonzero result always goes with a result code of 0. The logger's monitor
// stays silent, so the ARM and boot-loader rows end with "SIGNATURE ERROR!!".
TEST_F(Dispatch, DecisionTable)
{
    struct Row {
        const char* name;
        std::function<void()> setup;
        uint16_t result;
        const char* row3;
    } rows[] = {
        {"usb programmer first", [] { options.port = PORT_USB_ICSP; options.arm_target = 1; }, 0,
         "USB Programmer Not Available In This Build"},
        {"bin export", [] { options.port = PORT_CONVERT_BIN; }, 1, nullptr},
        {"hex export before arm", [] { options.port = PORT_CONVERT_HEX; options.arm_target = 1; }, 1, nullptr},
        {"arm", [] { options.arm_target = 2; image_info.peripheral_target = 1; }, 0, "SIGNATURE ERROR!!"},
        {"peripheral", [] { image_info.peripheral_target = 2; image_info.radio_target = 1; }, 0,
         "Peripheral Loader Not Available In This Build"},
        {"radio", [] { image_info.radio_target = 1; }, 0, "Radio Loader Not Available In This Build"},
        {"sonavelo", [] { image_info.sonavelo_target = 1; }, 0, "Radio Loader Not Available In This Build"},
        {"serial boot-loader", [] {}, 0, "SIGNATURE ERROR!!"},
    };
    logger.monitor_silent = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from reset process state, but the fake logger keeps its settings, so
        // monitor_silent applies to every row.
        reset_process_state();
        options.port = 1;
        image_info.file_signature = make_signature("M7", "", 0, 0xFF, 0, 0);
        row.setup();
        uint16_t result = 0xFFFF;
        EXPECT_EQ(exit_code_of([&] { result = dispatch_load(false); }), -1);
        EXPECT_EQ(result != 0, row.result != 0);
        EXPECT_EQ(options.result_code, row.result ? 0 : 1);
        if (row.row3)
            EXPECT_EQ(console_row_trimmed(3), row.row3);
    }
    // The last row to run, Sonavelo, leaves the image end at 0xDFFF.
    EXPECT_EQ(primary_image.highest, 0xDFFFu);   // the Sonavelo row sets the end of its image
}

// Only the first word of the second name shows, so "B X" becomes "B". A speed-index signature
// shows its speed and clears fallback_baud to 0, while the other cases leave 9600. When dialling,
// the dialled number replaces the speed. RAM and Orvanta loads show the primary image's range,
// 0x100 to 0x2FF, instead of the signature's.
TEST_F(Dispatch, DescribeSignature)
{
    struct Case {
        const char* name;
        FirmwareSignature s;
        std::function<void()> setup;
        const char* text;
        uint32_t fallback_after;
    } cases[] = {
        {"names", make_signature("M6012", "B X", 0x1000, 0x1FFFF, 0, 0), [] {}, "M6012    B (001000 -> 01FFFF)", 9600},
        {"full names", make_signature("ABCDEFGH", "12345678", 0, 0xFF, 0, 0), [] {},
         "ABCDEFGH 12345678 (000000 -> 0000FF)", 9600},
        {"speed index", make_signature("M7", "", 0, 0xFF, 1, 0x06), [] {}, "M7        @ 19200 (000000 -> 0000FF)", 0},
        {"dialled", make_signature("M7", "", 0, 0xFF, 1, 0x02),
         [] { options.dial_mode = true; set_call_target("R01234"); }, "M7        @ 01234 (000000 -> 0000FF)", 9600},
        {"ram load", make_signature("M7", "", 0, 0xFF, 0, 0x03), [] { options.ram_load = true; },
         "RAM Load @ 19200 (000100 -> 0002FF)", 9600},
        {"orvanta", make_signature("M7", "", 0, 0xFF, 0, 0x03), [] { image_info.orvanta_target = 1; },
         "Orvanta @ 19200 (000100 -> 0002FF)", 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.dial_mode = options.ram_load = false;
        image_info.orvanta_target = 0;
        image_info.fallback_baud = 9600;
        primary_image.lowest = 0x100;
        primary_image.highest = 0x2FF;
        c.setup();
        EXPECT_STREQ(describe_signature(c.s), c.text);
        EXPECT_EQ(image_info.fallback_baud, c.fallback_after);
    }
}

TEST_F(Dispatch, CheckSignature)
{
    // The same file signature is checked against each logger signature below.
    const FirmwareSignature file = make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x03, 0x00);   // level 1, bll
    struct Case {
        const char* name;
        FirmwareSignature logger;
        std::function<void()> setup;
        bool ok;
        const char* row2;
        const char* row3;
    } cases[] = {
        {"flags and options are not compared", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x00, 0x0B), [] {},
         true, "Hardware: M6012    B @ 115200 (001000 -> 01FFFF)", ""},
        {"code end differs", make_signature("M6012", "B", 0x1000, 0x1FFFE, 0, 0), [] {}, false, nullptr,
         "SIGNATURE ERROR!!"},
        {"name differs", make_signature("M6013", "B", 0x1000, 0x1FFFF, 0, 0), [] {}, false, nullptr,
         "SIGNATURE ERROR!!"},
        {"boot-loader already current", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x01, 0x04),
         [] { image_info.bll_image = 1; }, false, "Boot Loader Update Not Required", ""},
        {"forced boot-loader update", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x01, 0x04),
         [] { image_info.bll_image = 1; options.force_bll = true; }, true,
         "Hardware: M6012    B (001000 -> 01FFFF)", ""},
        {"dialled logger without remote reflash", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x00, 0),
         [] { options.dial_mode = true; }, false, "Logger Does Not Support Remote Reflash", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console_reset();
        options.dial_mode = options.force_bll = false;
        image_info.bll_image = 0;
        image_info.required_level = 1;
        image_info.file_signature = file;
        image_info.logger_signature = c.logger;
        c.setup();
        EXPECT_EQ(check_signature(), c.ok);
        if (c.row2)
            EXPECT_EQ(console_row_trimmed(2), c.row2);
        EXPECT_EQ(console_row_trimmed(3), c.row3);
    }
    // The last case's dialled logger has flags 0, which leaves the logger level at 0 after the
    // check.
    EXPECT_EQ(image_info.logger_level, 0);
}

// A refusal says why, whatever the screen showed before (the batch-dialling record takes it).
TEST_F(Dispatch, SignatureRefusalGivesItsReason)
{
    const FirmwareSignature file = make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x03, 0x00);
    struct Case {
        const char* name;
        FirmwareSignature logger;
        bool dial_mode;
        uint16_t bll_image;
        const char* reason;
    } cases[] = {
        {"accepted", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0, 0), false, 0, ""},
        {"signature differs", make_signature("M6013", "B", 0x1000, 0x1FFFF, 0, 0), false, 0, "SIGNATURE ERROR!!"},
        {"boot-loader already current", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0x01, 0x04), false, 1,
         "Boot Loader Update Not Required"},
        {"dialled logger without remote reflash", make_signature("M6012", "B", 0x1000, 0x1FFFF, 0, 0), true, 0,
         "Logger Does Not Support Remote Reflash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows 2 and 3 start with stale text, so the reason must come from the refusal itself and
        // not from whatever the screen showed.
        console_status(2, "Getting Boot Signature");
        console_status(3, "TIMEOUT !!!");
        options.dial_mode = c.dial_mode;
        image_info.bll_image = c.bll_image;
        image_info.required_level = 1;
        image_info.file_signature = file;
        image_info.logger_signature = c.logger;
        std::string reason;
        // check_signature passes exactly when it gives an empty reason.
        EXPECT_EQ(check_signature(&reason), *c.reason == 0);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(Dispatch, DirectReflashFromEndToEnd)
{
    const FirmwareSignature s = make_signature("M6012", "B", 0x100, 0x4FF, 0x01, 0x04);   // level 2
    set_up_load(s, s);
    // A matching signature leads to reading page 0, then page 2, then erasing, then sending the
    // records. The last record is the Intel HEX end-of-file record.
    EXPECT_EQ(dispatch_load(false), 1);
    EXPECT_EQ(options.result_code, 0);
    EXPECT_EQ(console_row_trimmed(3), "Successful Upload (Remote Upgradable V2)");
    EXPECT_EQ(logger.commands, (std::vector<std::string>{"...000PDAP0", "...002PDAP0", "...BOOTU"}));
    EXPECT_EQ(logger.records.back(), ":00000001FF");
    // The whole code range, its last row included, holds the file's bytes.
    for (uint32_t a = 0x100; a <= 0x4FF; ++a) {
        auto it = logger.flash.find(a);
        ASSERT_NE(it, logger.flash.end()) << std::hex << a;
        ASSERT_EQ(it->second, a % 251) << std::hex << a;
    }
}

TEST_F(Dispatch, SignatureTimeoutTriesTheFallbackSpeedOnce)
{
    const FirmwareSignature s = make_signature("M7", "", 0x100, 0x4FF, 0x01, 0x00);   // no speed index
    set_up_load(s, s);
    // Starting at 9600 with a fallback of 19200, the first timeout moves the link to 19200 and
    // turns the fallback into 9600. Only one more read is tried, so there are exactly two
    // signature reads, the load stops with a signature error, and nothing is erased.
    logger.monitor_silent = true;
    options.baud_rate = 9600;
    image_info.fallback_baud = 19200;
    EXPECT_EQ(dispatch_load(false), 0);
    EXPECT_EQ(link_state.baud, 19200u);
    EXPECT_EQ(options.baud_rate, 19200u);
    EXPECT_EQ(image_info.fallback_baud, 9600u);
    EXPECT_EQ(signature_reads(), 2);
    EXPECT_EQ(console_row_trimmed(3), "SIGNATURE ERROR!!");
    EXPECT_FALSE(erased());
    EXPECT_EQ(options.result_code, 1);
}

TEST_F(Dispatch, AStaleSignatureNeverPassesAfterATimeout)
{
    const FirmwareSignature s = make_signature("M7", "", 0x100, 0x4FF, 0x01, 0x00);
    set_up_load(s, s);
    // A signature that already matches is left from earlier, yet the timeout must still fail the
    // check, so a signature is never reused after a failed read.
    image_info.logger_signature = s;   // read from another logger earlier in the run
    logger.monitor_silent = true;
    EXPECT_EQ(dispatch_load(false), 0);
    EXPECT_FALSE(erased());
    EXPECT_EQ(console_row_trimmed(3), "SIGNATURE ERROR!!");
}

TEST_F(Dispatch, BootLoaderAlreadyCurrentSendsNothingAndSucceeds)
{
    const FirmwareSignature s = make_signature("M7", "", 0x100, 0x4FF, 0x01, 0x04);
    set_up_load(s, s);
    // Since the logger reports the boot loader as current, the load succeeds without sending
    // anything and clears bll_image.
    image_info.bll_image = 1;
    EXPECT_EQ(dispatch_load(false), 1);
    EXPECT_EQ(options.result_code, 0);
    EXPECT_EQ(image_info.bll_image, 0);
    EXPECT_EQ(console_row_trimmed(2), "Boot Loader Update Not Required");
    EXPECT_FALSE(erased());
    EXPECT_TRUE(logger.records.empty());
}

TEST_F(Dispatch, EscDuringTheTransferIsReportedAsUserAborted)
{
    const FirmwareSignature s = make_signature("M7", "", 0x100, 0x4FF, 0x01, 0x00);
    set_up_load(s, s);
    // The original byte handler is captured by value and still runs first. After the fifth record,
    // Esc is queued and read during the transfer, so the load stops with result 0.
    logger.peer.on_byte = [&, inner = logger.peer.on_byte](ScriptedPeer& p, uint8_t b) {
        inner(p, b);
        if (logger.records.size() == 5)
            push_key(KEY_ESC);
    };
    EXPECT_EQ(dispatch_load(false), 0);
    EXPECT_EQ(console_row_trimmed(3), "User Aborted !!!");
    EXPECT_EQ(options.result_code, 1);
}

TEST_F(Dispatch, BootPassSkipsSignatureAndErase)
{
    const FirmwareSignature s = make_signature("M7", "", 0x100, 0x4FF, 0x01, 0x00);
    set_up_load(s, s, [](std::vector<uint8_t>& image) {
        for (uint32_t a = 0x500; a < 0x540; ++a)
            image[a] = 0x5A;   // the boot region, after the code
    });
    image_info.logger_signature = s;   // read by the first pass
    logger.counted = true;
    // A boot pass sends only "...BOOTB": no signature read and no erase. It writes the region
    // after the code, here 0x5A at 0x500.
    EXPECT_EQ(dispatch_load(true), 1);
    EXPECT_EQ(logger.commands, (std::vector<std::string>{"...BOOTB"}));
    EXPECT_EQ(logger.flash[0x500], 0x5A);
}

class DialledDispatch : public Dispatch {
protected:
    void SetUp() override
    {
        Dispatch::SetUp();
        options.dial_mode = true;
    }
    // The opened list goes to options.phone_list, and each dispatch reads its next line.
    void phone_list(const char* text)
    {
        write_text("numbers.txt", text);
        options.phone_list = std::fopen("numbers.txt", "r");
    }
};

TEST_F(DialledDispatch, PhoneListLineSelectsSpeedAndNumber)
{
    // The first letter of a list line chooses a fixed modem speed and the rest becomes the call
    // text. The lowercase "g" line gives 9600 and "R01234567890", and the "P" line gives 2400.
    phone_list("g01234567890\nP555\n");
    EXPECT_EQ(exit_code_of([] { EXPECT_EQ(dispatch_load(false), 0); }), -1);
    EXPECT_EQ(options.modem_baud, 9600u);
    EXPECT_TRUE(options.modem_baud_fixed);
    EXPECT_EQ(call_text, "R01234567890");
    EXPECT_EQ(console_row_trimmed(3), "Cannot Connect!!");   // the modem never answers
    EXPECT_EQ(options.result_code, 1);

    EXPECT_EQ(exit_code_of([] { dispatch_load(false); }), -1);
    EXPECT_EQ(options.modem_baud, 2400u);
    EXPECT_EQ(call_text, "R555");
}

TEST_F(DialledDispatch, TheRestOfAnOverlongListLineIsNotTakenForTheNextNumber)
{
    // The 50 ones are cut so that 38 stay in the call text. The second dispatch must dial "R555",
    // so the rest of the cut line is skipped, not read as a number.
    phone_list(("G" + std::string(50, '1') + "\nP555\n").c_str());
    EXPECT_EQ(exit_code_of([] { dispatch_load(false); }), -1);
    EXPECT_EQ(call_text, "R" + std::string(38, '1'));
    EXPECT_EQ(exit_code_of([] { dispatch_load(false); }), -1);
    EXPECT_EQ(call_text, "R555");
}

TEST_F(DialledDispatch, AnUnknownLineOrTheEndOfTheListEndsTheRunQuietly)
{
    // An unknown letter, a blank line or an empty file each end the run with exit code 0. The list
    // is closed, set to null and leaves no message in row 3.
    for (const char* text : {"X0123\n", "\n", ""}) {
        SCOPED_TRACE(text);
        console_reset();
        options.result_code = 0;
        phone_list(text);
        EXPECT_EQ(exit_code_of([] { dispatch_load(false); }), 0);
        EXPECT_EQ(options.phone_list, nullptr);
        EXPECT_EQ(console_row_trimmed(3), "");
    }
}

TEST_F(DialledDispatch, FixedLineTargetOpensTheLinkAtItsSpeed)
{
    phone_list("GF19200\n");
    image_info.file_signature = make_signature("M7", "", 0x100, 0x4FF, 0x01, 0x00);
    image_info.required_level = 1;
    logger.monitor_silent = true;
    options.baud_rate = 9600;
    // The link is closed first, so an open link at the end proves that the "F19200" line itself
    // opened it at 19200 baud.
    link_close();
    EXPECT_EQ(exit_code_of([] { EXPECT_EQ(dispatch_load(false), 0); }), -1);
    EXPECT_EQ(call_text, "RF19200");
    EXPECT_TRUE(link_is_open());
    EXPECT_EQ(link_state.baud, 19200u);
    // A logger that gives no signature has level 0: not reflashed over a call.
    EXPECT_EQ(console_row_trimmed(2), "Logger Does Not Support Remote Reflash");
    EXPECT_FALSE(erased());
    // The number's record line is completed with the reason.
    std::FILE* f = std::fopen("uploads.txt", "r");
    ASSERT_NE(f, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_TRUE(std::string(line).ends_with(" F19200 - Logger Does Not Support Remote Reflash\n")) << line;
}

}  // namespace
