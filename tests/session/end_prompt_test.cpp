/*
 * Tests how a run ends and what the port prompt does with keys. end_session and
 * end_session_success are checked for their exit codes, the screen rows they leave, the vtrelw.err
 * file (written only at quiet level 2) and, in a phone-list run, the uploads.txt record.
 * prompt_port is driven by keys queued beforehand, the phone and digit validators are checked
 * character by character, and session_menu is checked in convert-bin mode. Each test starts from
 * reset process state in its own temporary working directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "console/keys.h"
#include "console/screen.h"
#include "session/options.h"
#include "session/session.h"
#include "support/test_support.h"

namespace {
class EndSession : public testing::Test {
protected:
    void SetUp() override
    {
        reset_process_state();
        enter_temp_cwd();
    }
    void TearDown() override { leave_temp_cwd(); }
};

TEST_F(EndSession, QuietModesAndTheErrorFile)
{
    // Every quiet level exits with 1 and shows the message and the exit prompt. Only level 2 also
    // writes the message to vtrelw.err, with no line end.
    for (uint16_t quiet : {0, 1, 2}) {
        reset_process_state();
        // Removing the file on each pass means the existence check sees only what this pass wrote.
        std::remove("vtrelw.err");
        options.quiet = quiet;
        EXPECT_EQ(exit_code_of([] { end_session("Com Port 7 Not Available"); }), 1);
        EXPECT_EQ(console_row_trimmed(3), "Com Port 7 Not Available");
        EXPECT_EQ(console_row_trimmed(4), "Press Any Key To Exit");
        if (quiet == 2)
            EXPECT_EQ(read_text("vtrelw.err"), "Com Port 7 Not Available");
        else
            EXPECT_FALSE(std::ifstream("vtrelw.err").good());
    }
}

TEST_F(EndSession, SuccessEndsWithZeroAndNoErrorFile)
{
    for (uint16_t quiet : {0, 2}) {
        reset_process_state();
        options.quiet = quiet;
        // A success still exits with 0 after an earlier failure code and writes no error file,
        // even at level 2.
        options.result_code = 1;   // an earlier attempt of the run had failed
        EXPECT_EQ(exit_code_of([] { end_session_success("Logger Programmed Successfully"); }), 0);
        EXPECT_EQ(console_row_trimmed(3), "Logger Programmed Successfully");
        EXPECT_FALSE(std::ifstream("vtrelw.err").good());
    }
}

TEST_F(EndSession, WithoutMessageTheResultCodeDecides)
{
    options.result_code = 0;
    EXPECT_EQ(exit_code_of([] { end_session(nullptr); }), 0);
    options.result_code = 1;
    EXPECT_EQ(exit_code_of([] { end_session(nullptr); }), 1);
}

TEST_F(EndSession, PhoneListRunRecordsAndGoesOn)
{
    // With a phone list open, the failure is recorded and the run goes on: exit_code_of gives -1
    // because nothing ended the run.
    std::ofstream("list.txt") << "G0123\n";
    options.phone_list = std::fopen("list.txt", "r");
    upload_log_printf("%s - ", "13/12/26 10:00:00 0123");
    EXPECT_EQ(exit_code_of([] { end_session("Cannot Connect!!"); }), -1);
    // The record is the piece logged earlier, then the message and a line end.
    EXPECT_EQ(read_text("uploads.txt"), "13/12/26 10:00:00 0123 - Cannot Connect!!\n");

    // An over-long piece is cut to the record buffer and still ends its line.
    upload_log_printf("%s\n", std::string(300, 'x').c_str());
    std::string text = read_text("uploads.txt");
    // The 300-character piece is cut so that it adds exactly UPLOAD_PIECE_MAX bytes, and its last
    // byte is still the newline.
    EXPECT_EQ(text.size(), std::string("13/12/26 10:00:00 0123 - Cannot Connect!!\n").size() + UPLOAD_PIECE_MAX);
    EXPECT_EQ(text.back(), '\n');
}

// Keys are queued before the prompt runs; with no renderer, an empty queue answers Esc.
void type(const std::string& keys)
{
    // Casting to unsigned char keeps bytes above 127 from turning into negative key codes.
    for (char c : keys)
        push_key(static_cast<unsigned char>(c));
}

TEST_F(EndSession, PortPromptKeys)
{
    // The backspace deletes the 2, so "12\b5" gives port 15.
    type("12\b5\r");
    prompt_port();
    EXPECT_EQ(options.port, 15);

    reset_process_state();
    // After "^C", the key C leaves read_code off and row 1 blank.
    type("^CC3\r");
    prompt_port();
    EXPECT_FALSE(options.read_code);
    EXPECT_EQ(console_row_trimmed(1), "");

    reset_process_state();
    // After "^C", the key R sets read_ram, leaves read_code off and shows "Read RAM" on row 1.
    type("^CR3\r");
    prompt_port();
    EXPECT_TRUE(options.read_ram);
    EXPECT_FALSE(options.read_code);
    EXPECT_EQ(console_row_trimmed(1), "Read RAM");

    reset_process_state();
    type("D\r4\r");   // D is only another key without engineering mode; Enter with no number asks again
    prompt_port();
    EXPECT_EQ(options.port, 4);
    EXPECT_EQ(options.arm_target, 0);

    reset_process_state();
    // "^I" picks hex conversion at once, with no Enter and no further key read.
    type("^I");
    prompt_port();
    EXPECT_EQ(options.port, PORT_CONVERT_HEX);

    reset_process_state();
    // With a port already set, the call returns keeping 9 even though the empty queue would answer
    // Esc, and it clears the leftover status on row 2.
    options.port = 9;
    console_status(2, "left over");
    prompt_port();
    EXPECT_EQ(options.port, 9);
    EXPECT_EQ(console_row_trimmed(2), "");

    reset_process_state();
    type("1");
    EXPECT_EQ(exit_code_of([] { prompt_port(); }), 1);   // Esc (here: no more keys) ends the run
}

TEST(Validators, PhoneNumberAndDigits)
{
    // The second argument is the position: '5' is accepted at 23 but refused at 24. '<' and
    // control characters are refused anywhere.
    char c = '5';
    EXPECT_TRUE(validate_phone_char(&c, 23));
    EXPECT_FALSE(validate_phone_char(&c, 24));
    c = '<';
    EXPECT_FALSE(validate_phone_char(&c, 0));
    c = '\x01';
    EXPECT_FALSE(validate_phone_char(&c, 0));
    // The digit check accepts '7' even at position 70, but refuses a letter.
    c = '7';
    EXPECT_TRUE(validate_digit_char(&c, 70));
    c = 'a';
    EXPECT_FALSE(validate_digit_char(&c, 0));
}
}  // namespace

namespace {
TEST(SessionMenu, ConvertBinOffersOnlyExitAndF1LeavesIt)
{
    reset_process_state();
    options.port = PORT_CONVERT_BIN;
    push_key(KEY_F1);
    session_menu();   // returns: F1 leaves the menu (no load is run: no link is open)
    EXPECT_FALSE(screen.buttons[0].visible);   // hidden again once a choice was made
    EXPECT_EQ(screen.buttons[0].label, "F1");
    EXPECT_EQ(screen.buttons[0].key, KEY_F1);
    EXPECT_FALSE(screen.buttons[1].exists) << "only one item";
    // The F1 key was consumed, so nothing is left queued.
    EXPECT_TRUE(input.queue.empty);
}
}  // namespace
