/*
 * Tests option handling from raw text to settings. split_command_line is checked for blanks,
 * quotes, @file indirection and its count and length limits, and quiet_switch for finding the
 * quiet level in refused arguments. apply_options is checked for port codes, switch order, the
 * usage text and over-long paths, and window_title for its suffix per port. Tests that touch files
 * work in a temporary directory. Each case resets process state first, because apply_options and
 * window_title work through the shared options and link_state.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "link/link.h"
#include "session/options.h"
#include "session/session.h"
#include "support/test_support.h"

namespace {
using Args = std::vector<std::string>;

// One raw command line and the arguments it must split into.
struct SplitCase {
    const char* text;
    Args expected;
};

TEST(SplitCommandLine, QuotesBlanksAndTabs)
{
    // Blanks separate and tabs do not. Quotes group text and are dropped. A leading blank gives an
    // empty first argument, but a run of blanks between words gives no empty ones.
    const SplitCase cases[] = {
        {"-C3 -Nfw.hex", {"-C3", "-Nfw.hex"}},
        {"-N\"a b.hex\"", {"-Na b.hex"}},
        {"\"-N\"a b.hex", {"-Na", "b.hex"}},
        {" -C3", {"", "-C3"}},
        {"-C3    -Q", {"-C3", "-Q"}},
        {"-C3\t-Q", {"-C3\t-Q"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Args args;
        std::string error;
        ASSERT_TRUE(split_command_line(c.text, &args, &error)) << c.text;
        EXPECT_EQ(args, c.expected) << "text: [" << c.text << "]";
    }
}

TEST(SplitCommandLine, IndirectionFileKeepsItsLineEnd)
{
    reset_process_state();
    std::string dir = enter_temp_cwd();
    // Only the first line of the file is used, and its line end stays on the last argument.
    std::ofstream("args.txt") << "-C3 -Nfw.hex\nsecond line is ignored\n";
    Args args;
    std::string error;
    ASSERT_TRUE(split_command_line("@args.txt", &args, &error));
    EXPECT_EQ(args, (Args{"-C3", "-Nfw.hex\n"}));

    // A missing file fails, and the error names the file.
    EXPECT_FALSE(split_command_line("@missing.txt", &args, &error));
    EXPECT_NE(error.find("missing.txt"), std::string::npos) << error;
    leave_temp_cwd();
}

TEST(SplitCommandLine, LimitsAreRefusedNotTruncated)
{
    Args args;
    std::string error;
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "-Q ";
    // Twenty words are refused with "too many", while nineteen are accepted.
    EXPECT_FALSE(split_command_line(twenty, &args, &error));
    EXPECT_NE(error.find("too many"), std::string::npos);

    std::string nineteen;
    for (int i = 0; i < 19; ++i)
        nineteen += "-Q ";
    EXPECT_TRUE(split_command_line(nineteen, &args, &error));

    // 1000 bytes counted with each terminating zero: one argument of 999 characters fits.
    EXPECT_TRUE(check_argument_limits({std::string(999, 'x')}, &error));
    // 1000 characters plus the terminating zero make 1001 bytes, one over the limit.
    EXPECT_FALSE(check_argument_limits({std::string(1000, 'x')}, &error));
    // Twenty arguments are refused by the count limit as well.
    EXPECT_FALSE(check_argument_limits(Args(20, "-Q"), &error));
}

TEST(SplitCommandLine, IndirectionLineOverTheLimitIsRefusedNotCut)
{
    reset_process_state();
    std::string dir = enter_temp_cwd();
    // The line as written ends in -Nfw.hex.old; cut at the limit it would name fw.hex.
    auto line_of = [](size_t length) {
        std::string tail = " -Nfw.hex.old";
        std::string head = "-QX -C7 ";
        // Head (8) plus tail (13) is 21, so line_of(498) has 477 'p's and is exactly 498
        // characters long. It always splits into four arguments: -QX, -C7, the p run and
        // -Nfw.hex.old.
        return head + std::string(length - head.size() - tail.size(), 'p') + tail;
    };
    struct Case {
        std::string text;   // the file's content
        bool ok;
        std::string last;   // the last argument when accepted
    };
    // The limit is 499 characters with the line end counted. 498 plus "\n" fits with its newline
    // kept, and at 499 the newline alone is dropped. 500 or more is refused whole rather than cut.
    const Case cases[] = {
        {line_of(498) + "\n", true, "-Nfw.hex.old\n"},
        {line_of(499) + "\nnext", true, "-Nfw.hex.old"},   // only the line end falls past the limit
        {line_of(499), true, "-Nfw.hex.old"},
        {line_of(500) + "\n", false, ""},
        {line_of(5000), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        std::ofstream("args.txt") << c.text;
        Args args;
        std::string error;
        ASSERT_EQ(split_command_line("@args.txt", &args, &error), c.ok) << error;
        if (c.ok) {
            ASSERT_EQ(args.size(), 4u);
            EXPECT_EQ(args.back(), c.last);
            continue;
        }
        EXPECT_NE(error.find("args.txt"), std::string::npos) << error;
        EXPECT_NE(error.find("longer than 499 characters"), std::string::npos) << error;
        // The refused line's arguments still hold -QX, so quiet level 2 is reported.
        EXPECT_EQ(quiet_switch(args), 2) << "the refused line still asks for the error file";
    }
    leave_temp_cwd();
}

TEST(SplitCommandLine, QuietSwitchOfRefusedArguments)
{
    reset_process_state();
    std::string dir = enter_temp_cwd();
    Args args;
    std::string error;
    // No file: the words after '@' still tell whether the error file is wanted.
    EXPECT_FALSE(split_command_line("@missing.txt -QX", &args, &error));
    EXPECT_EQ(quiet_switch(args), 2);
    EXPECT_FALSE(split_command_line("@missing.txt", &args, &error));
    EXPECT_EQ(quiet_switch(args), 0);
    // Case is ignored ("-qx" gives 2), and the later of -Q and -QX wins. Only a whole "-Q" or
    // "-QX" argument counts, so "Q", "-X" and "-NQX" give 0.
    const std::pair<Args, uint16_t> cases[] = {
        {{"-C7", "-qx"}, 2}, {{"-QX", "-Q"}, 1}, {{"-Q", "-QX"}, 2}, {{"Q", "-X", "-NQX"}, 0}, {{}, 0},
    };
    for (const auto& [a, quiet] : cases)
        EXPECT_EQ(quiet_switch(a), quiet) << ::testing::PrintToString(a);
    leave_temp_cwd();
}

struct OptionCase {
    Args args;
    uint16_t port;
    const char* port_list;   // nullptr: none
    uint16_t arm_target;
    uint32_t baud_rate;
    bool usb_serial;
};

TEST(ApplyOptions, PortSwitchesAndSpecialCodes)
{
    // After -C, the first number is the port and any comma list is kept as text. "S" and "P" set
    // arm_target 1, and "P" also forces 115200 baud (overriding an earlier -B) and, with a number,
    // usb_serial. -C65539 gives 3, which is 65539 - 65536. Unknown switches change nothing.
    const OptionCase cases[] = {
        {{"-C3,5,7"}, 3, ",5,7", 0, 0, false},
        {{"-c3"}, 3, nullptr, 0, 0, false},
        {{"-CS"}, 0, nullptr, 1, 0, false},
        {{"-CS4"}, 4, nullptr, 1, 0, false},
        {{"-CP"}, 0, nullptr, 1, 115200, false},
        {{"-CP7"}, 7, nullptr, 1, 115200, true},
        {{"-C0"}, 10048, nullptr, 0, 0, false},
        {{"-CX"}, 10088, nullptr, 0, 0, false},
        {{"-CF"}, PORT_CONVERT_BIN, nullptr, 0, 0, false},
        {{"-ci"}, PORT_CONVERT_HEX, nullptr, 0, 0, false},
        {{"-CU"}, PORT_USB_ICSP, nullptr, 0, 0, false},
        {{"-C65539"}, 3, nullptr, 0, 0, false},
        {{"-C3", "-B9600"}, 3, nullptr, 0, 9600, false},
        {{"-B9600", "-CP2"}, 2, nullptr, 1, 115200, true},
        {{"-?", "x", "-Z"}, 0, nullptr, 0, 0, false},
    };
    for (const auto& c : cases) {
        reset_process_state();
        apply_options(c.args);
        std::string label = c.args[0];
        EXPECT_EQ(options.port, c.port) << label;
        EXPECT_EQ(options.has_port_list, c.port_list != nullptr) << label;
        if (c.port_list) {
            EXPECT_EQ(options.port_list, c.port_list) << label;
        }
        EXPECT_EQ(options.arm_target, c.arm_target) << label;
        EXPECT_EQ(options.baud_rate, c.baud_rate) << label;
        EXPECT_EQ(options.usb_serial, c.usb_serial) << label;
    }
}

TEST(ApplyOptions, OrderAndOtherSwitches)
{
    reset_process_state();
    // -D given before -^ has no effect, so order matters.
    apply_options({"-D", "-^"});
    EXPECT_FALSE(options.arm_debug);
    EXPECT_TRUE(options.engineering_mode);

    reset_process_state();
    // Of -N and -R the last path wins, and -R also sets ram_load. -S takes a signed number.
    apply_options({"-^", "-D", "-qx", "-Nfirst.hex", "-Rsecond.hex", "-S-12", "-T", "-K"});
    EXPECT_TRUE(options.arm_debug);
    EXPECT_EQ(options.quiet, 2);
    EXPECT_TRUE(options.ram_load);
    EXPECT_EQ(options.image_file, "second.hex");
    EXPECT_EQ(options.radio_serial, -12);
    EXPECT_TRUE(options.tile_windows);
    EXPECT_TRUE(options.unbrick);

    reset_process_state();
    apply_options({"-Q"});
    EXPECT_EQ(options.quiet, 1);

    reset_process_state();
    // The handle fields are set by hand before and after, so the check does not depend on their
    // earlier values and does not leave 7 behind.
    link_state.comms_handle_given = false;
    apply_options({"-CH7"});
    EXPECT_EQ(options.port, PORT_CHILD_HANDLE);
    EXPECT_TRUE(link_state.comms_handle_given);
    EXPECT_EQ(link_state.comms_handle, 7);
    link_state.comms_handle_given = false;
    link_state.comms_handle = -1;

    reset_process_state();
    // -G with a number turns on dial mode and fixes the modem baud at 9600, while -p5 gives 2400.
    apply_options({"-G01234567"});
    EXPECT_TRUE(options.dial_mode);
    EXPECT_TRUE(options.modem_baud_fixed);
    EXPECT_EQ(options.modem_baud, 9600u);
    reset_process_state();
    apply_options({"-p5"});
    EXPECT_EQ(options.modem_baud, 2400u);
}

TEST(ApplyOptions, UsageAndOverlongPathEndTheRun)
{
    reset_process_state();
    testing::internal::CaptureStdout();
    // A "?" argument prints the usage to stdout, starting with the banner line, and exits with 0.
    EXPECT_EQ(exit_code_of([] { apply_options({"?abc"}); }), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("VTREL - KVX Vantrel V4.14\n", 0), 0u) << out;
    EXPECT_NE(out.find("-QX always exit quietly (error -> vtrelw.err)\n"), std::string::npos);

    reset_process_state();
    // A 259-character path is taken without ending the run (-1). At 260 the run exits with 1, and
    // the limit is reported on stderr.
    EXPECT_EQ(exit_code_of([] { apply_options({"-N" + std::string(259, 'a')}); }), -1);
    EXPECT_EQ(options.image_file.size(), 259u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(exit_code_of([] { apply_options({"-N" + std::string(260, 'a')}); }), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("at most 259"), std::string::npos);
}

TEST(ApplyOptions, OverlongPathUnderQuietXReplacesTheErrorFile)
{
    // -QX written after the path still counts; -R refuses as -N does.
    for (const char* path_switch : {"-N", "-R"}) {
        reset_process_state();
        std::string dir = enter_temp_cwd();
        std::ofstream("vtrelw.err") << "an older run's message";
        testing::internal::CaptureStderr();
        // The error file's old text is replaced, and stderr gets the same message with "vtrelw: "
        // in front and a line end after.
        EXPECT_EQ(exit_code_of([&] { apply_options({path_switch + std::string(260, 'a'), "-QX"}); }), 1);
        std::string err = testing::internal::GetCapturedStderr();
        std::string text = read_text("vtrelw.err");
        EXPECT_EQ("vtrelw: " + text + "\n", err);
        EXPECT_NE(text.find("260 characters long, at most 259"), std::string::npos) << text;
        leave_temp_cwd();
    }
}

TEST(ApplyOptions, MissingPhoneListEndsWithItsMessage)
{
    reset_process_state();
    std::string dir = enter_temp_cwd();
    options.quiet = 2;
    // A missing list file named by -GL ends the run with 1, and its message is written to
    // vtrelw.err without a line end.
    EXPECT_EQ(exit_code_of([] { apply_options({"-QX", "-GLnothere.txt"}); }), 1);
    EXPECT_EQ(read_text("vtrelw.err"), "No Phone Number List File");
    leave_temp_cwd();
}

TEST(WindowTitle, SuffixFromThePort)
{
    // The special ports get fixed suffixes. A COM port adds " USB" for usb_serial or " - Master"
    // with a port list, and port 0 adds nothing.
    struct Case {
        uint16_t port;
        bool usb;
        bool list;
        const char* title;
    } cases[] = {
        {PORT_USB_ICSP, false, false, "KVX Vantrel  - V4.14 USB"},
        {PORT_CONVERT_BIN, false, false, "KVX Vantrel  - V4.14 firmware.bin"},
        {PORT_CHILD_HANDLE, false, false, "KVX Vantrel  - V4.14 Child"},
        {PORT_CONVERT_HEX, false, false, "KVX Vantrel  - V4.14 firmware.hex"},
        {7, true, false, "KVX Vantrel  - V4.14 COM7 USB"},
        {3, false, true, "KVX Vantrel  - V4.14 COM3 - Master"},
        {0, false, false, "KVX Vantrel  - V4.14"},
    };
    for (const auto& c : cases) {
        reset_process_state();
        options.port = c.port;
        options.usb_serial = c.usb;
        options.has_port_list = c.list;
        EXPECT_EQ(window_title(), c.title);
    }
}
}  // namespace
