#include <cctype>
#include <cstdio>
#include <string>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/modem.h"
#include "platform/files.h"
#include "platform/process.h"
#include "session/options.h"
#include "session/session.h"

namespace {
constexpr const char* ENGINEERING_HINT =
    "\x07\x8c" "B\x07\x80LL \x07\x8c" "C\x07\x80ode \x07\x8c" "F\x07\x80irmware \x07\x8cI\x07\x80ntelHex \x07\x8cR\x07\x80" "am";
constexpr size_t PHONE_LIST_PATH_MAX = 51;
// validate_phone_char gets each character's position from 0, so at most 24 characters are accepted
// (positions 0 to 23).
constexpr int PHONE_NUMBER_MAX = 24;

// A prompt that can never be answered, because standard input has ended, ends the run as Esc
// would, and says which option would have answered it.
[[noreturn]] void prompt_unanswered(const char* what, const char* option)
{
    // The note is printed only when input has ended; a plain Esc exits with code 1 silently.
    if (input.input_ended)
        std::fprintf(stderr, "vtrelw: no %s given and standard input has ended (use %s)\n", what, option);
    process_exit(1);
}

void clear_prompt_rows()
{
    console_status(2, "");
    console_status(3, "");
    console_status(4, "");
}

void toggle_engineering_choice(bool* choice, const char* label)
{
    // All three engineering choices are cleared before this one takes its flipped value, so at
    // most one of them is on. Row 1 shows the label while it is on.
    bool now = !*choice;
    options.force_bll = options.read_code = options.read_ram = false;
    *choice = now;
    console_status(1, now ? label : "");
}
}  // namespace

bool validate_phone_char(char* c, int pos)
{
    unsigned char ch = static_cast<unsigned char>(*c);
    return pos < PHONE_NUMBER_MAX && std::isprint(ch) && ch != '<';
}

bool validate_digit_char(char* c, int pos)
{
    (void)pos;
    return std::isdigit(static_cast<unsigned char>(*c)) != 0;
}

int prompt_text(const char* prompt, std::string* result, bool (*validator)(char* c, int pos))
{
    std::string text = *result;
    // Having no renderer or a cancelled entry both give 2, and *result is left as it was. Accepted
    // text is cut to 79 characters.
    bool ok = renderer && renderer->enter_text(prompt, &text, validator);
    if (!ok)
        return 2;
    if (text.size() > 79)
        text.resize(79);
    *result = text;
    return 1;
}

void prompt_file(std::string* result, const char* filter_name, const char* pattern)
{
    std::string path;
    if (!renderer || !renderer->open_file(filter_name, pattern, &path))
        prompt_unanswered("file", std::string(filter_name) == "F/W File" ? "-N<file>" : "-GL<file>");
    if (path.size() > static_cast<size_t>(MAX_IMAGE_PATH))
        refuse_run("the chosen path is longer than " + std::to_string(MAX_IMAGE_PATH) + " characters: " + path);
    *result = path;
    pump_events();
}

void prompt_port()
{
    // A port given on the command line skips the prompt entirely.
    if (options.port != 0) {
        clear_prompt_rows();
        return;
    }
    bool outer = true;
    while (true) {
        if (outer) {
            if (options.arm_target != 0) {
                clear_prompt_rows();
                return;
            }
            console_status(3, "Or 'S' for Omnark");
            // Each return to the start forgets any digits typed so far.
            options.port = 0;
            outer = false;
        }
        std::string row = "Please Enter Com Port Number: ";
        // The digits typed so far are shown before the cursor, e.g. keys 1 then 2 show "Please
        // Enter Com Port Number: 12_".
        if (options.port != 0)
            row += std::to_string(options.port);
        row += "_";
        console_status(2, row.c_str());
        if (options.engineering_mode)
            console_status(4, ENGINEERING_HINT);
        int key = wait_key();
        // Codes of 256 and above are special keys and are not upper-cased.
        if (key < 256)
            key = std::toupper(key);
        bool eng = options.engineering_mode;
        if (key == 'U') {
            options.port = PORT_USB_ICSP;
            break;
        } else if (key == 'S') {
            options.arm_target = ARM_TARGET_OMNARK;
            break;
        } else if (key == 'D' && eng) {
            options.arm_debug = true;
            options.baud_rate = 115200;
            options.arm_target = ARM_TARGET_OMNARK;
            break;
        } else if (key == 'L') {
            options.dial_mode = true;
            std::string path;
            prompt_file(&path, "Phone Number List", "*.txt;*.lst");
            // A path longer than 51 characters ends the run through refuse_run before any file is
            // opened.
            if (path.size() > PHONE_LIST_PATH_MAX)
                refuse_run("telephone-number list path longer than " + std::to_string(PHONE_LIST_PATH_MAX) +
                           " characters: " + path);
            if (options.phone_list)
                std::fclose(options.phone_list);
            options.phone_list = std::fopen(native_path(path).c_str(), "r");
            if (!options.phone_list)
                end_session("No Phone Number List File");
            if (options.port != 0)
                break;
            outer = true;
        } else if (key == 'G' || key == 'P') {
            std::string number;
            // A cancelled number entry returns to the key loop without setting up a call.
            if (prompt_text("Enter Telephone Number", &number, validate_phone_char) != 1)
                continue;
            options.dial_mode = true;
            options.modem_baud_fixed = true;
            options.modem_baud = key == 'G' ? 9600 : 2400;
            set_call_target(("R" + number).c_str());
            if (options.port != 0)
                break;
            outer = true;
        } else if (key == '^') {
            options.engineering_mode = true;
        } else if (key == KEY_ESC) {
            prompt_unanswered("port", "-C<n>");
        } else if (key == KEY_BACKSPACE) {
            // Backspace drops the last digit, e.g. 123 becomes 12.
            options.port = static_cast<uint16_t>(options.port / 10);
        } else if (key >= '0' && key <= '9') {
            // The number is 16-bit and wraps, e.g. 7000 followed by 0 gives 70000 − 65536 = 4464.
            options.port = static_cast<uint16_t>(options.port * 10 + (key - '0'));
        } else if (key == 'B' && eng) {
            toggle_engineering_choice(&options.force_bll, "Force BLL");
        } else if (key == 'C' && eng) {
            toggle_engineering_choice(&options.read_code, "Read Code");
        } else if (key == 'I' && eng) {
            options.port = PORT_CONVERT_HEX;
            break;
        } else if (key == 'F' && eng) {
            options.port = PORT_CONVERT_BIN;
            break;
        } else if (key == 'R' && eng) {
            toggle_engineering_choice(&options.read_ram, "Read RAM");
        } else if (key == KEY_ENTER) {
            // Enter with no digits typed goes back to the start of the loop instead of accepting
            // port 0.
            if (options.port != 0)
                break;
            outer = true;
        }
    }
    clear_prompt_rows();
}
