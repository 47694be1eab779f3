#include "session/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "console/dialogs.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "link/modem.h"
#include "platform/files.h"
#include "platform/process.h"
#include "session/session.h"

namespace {
constexpr size_t INDIRECTION_SCAN_MAX = 4096;   // of an over-long first line, still searched for -Q

// Decimal conversion as the C library does it: leading blanks and a sign, stops at the first
// non-digit, no digits give 0.
long number_at(const std::string& s, size_t pos)
{
    if (pos >= s.size())
        return 0;
    return std::strtol(s.c_str() + pos, nullptr, 10);
}

char upper_at(const std::string& s, size_t pos)
{
    return pos < s.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s[pos]))) : '\0';
}

// Takes the path as the image file. An over-long one is noted in *refusal instead (the first
// one is kept): the run ends with it once every switch is known, so that a -QX written after
// it still sends the message to the error file.
void set_image_file(const std::string& path, std::string* refusal)
{
    if (path.size() <= static_cast<size_t>(MAX_IMAGE_PATH)) {
        options.image_file = path;
        return;
    }
    if (refusal->empty())
        *refusal = "image file path is " + std::to_string(path.size()) + " characters long, at most " +
                   std::to_string(MAX_IMAGE_PATH) + " are allowed: " + path.substr(0, 60) + "...";
}

uint16_t quiet_level(const std::string& arg) { return upper_at(arg, 2) == 'X' ? QUIET_UNATTENDED : QUIET_RETRY; }

// Arguments at blanks outside double quotes, up to the first zero character; no limits.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        std::string arg;
        bool quoted = false;
        while (i < n && line[i] != '\0' && (quoted || line[i] != ' ')) {
            if (line[i] == '"')
                quoted = !quoted;
            else
                arg += line[i];
            ++i;
        }
        args.push_back(arg);
        if (i >= n || line[i] == '\0')
            break;
        while (i < n && line[i] == ' ')
            ++i;
        if (i >= n || line[i] == '\0')
            break;
    }
    if (args.size() == 1 && args[0].empty() && (line.empty() || line[0] != ' '))
        args.clear();   // an empty text has no arguments
    return args;
}

// The first line of an indirection file with its line end, at most INDIRECTION_SCAN_MAX
// characters of it.
std::string first_line(std::FILE* f)
{
    std::string line;
    int c;
    while (line.size() < INDIRECTION_SCAN_MAX && (c = std::fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return line;
}

void open_phone_list(const std::string& path)
{
    if (options.phone_list)
        std::fclose(options.phone_list);
    options.phone_list = std::fopen(native_path(path).c_str(), "r");
    if (!options.phone_list)
        end_session("No Phone Number List File");
}
}  // namespace

bool split_command_line(const std::string& text, std::vector<std::string>* args, std::string* error)
{
    args->clear();
    if (text.empty() || text[0] != '@') {
        *args = split_words(text);
        return check_argument_limits(*args, error);
    }
    std::string path = native_path(text.substr(1));
    FilePtr f = open_file(path, "r");
    if (!f) {
        *error = "cannot open indirection file " + path + ": " + std::strerror(errno);
        *args = split_words(text.substr(1));
        return false;
    }
    std::string line = first_line(f.get());
    const size_t limit = static_cast<size_t>(MAX_INDIRECTION_CHARS);
    // A cut line would name another file or switch than the one written there. Only the line
    // end may fall past the limit: it is then not part of the text.
    if (line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0) > limit) {
        *args = split_words(line);
        *error = "first line of indirection file " + path + " is longer than " + std::to_string(limit) +
                 " characters";
        return false;
    }
    if (line.size() > limit)
        line.pop_back();
    *args = split_words(line);
    return check_argument_limits(*args, error);
}

bool check_argument_limits(const std::vector<std::string>& args, std::string* error)
{
    if (args.size() > static_cast<size_t>(MAX_ARGUMENTS)) {
        *error = "too many arguments: " + std::to_string(args.size()) + " (at most " + std::to_string(MAX_ARGUMENTS) + ")";
        return false;
    }
    size_t bytes = 0;
    for (const auto& a : args)
        bytes += a.size() + 1;
    if (bytes > static_cast<size_t>(MAX_ARGUMENT_BYTES)) {
        *error = "argument text too long: " + std::to_string(bytes) + " bytes (at most " +
                 std::to_string(MAX_ARGUMENT_BYTES) + ")";
        return false;
    }
    return true;
}

void apply_options(const std::vector<std::string>& args)
{
    // The telephone-number list is opened once every switch is known, so that -QX written
    // after -GL still sends a missing list's message to the error file instead of waiting.
    std::string phone_list_path;
    bool phone_list_given = false;
    std::string refusal;
    if (args.size() == 1 && !args[0].empty() && args[0][0] == '?') {
        show_usage();
        process_exit(0);
    }
    for (const std::string& arg : args) {
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        switch (upper_at(arg, 1)) {
        case 'B':
            options.baud_rate = static_cast<uint32_t>(number_at(arg, 2));
            break;
        case 'C': {
            size_t comma = arg.find(',', 2);
            options.has_port_list = comma != std::string::npos;
            options.port_list = options.has_port_list ? arg.substr(comma) : std::string();
            options.port = static_cast<uint16_t>(number_at(arg, 2) & 0xFFFF);
            if (options.port == 0) {
                options.port = static_cast<uint16_t>(10000 + static_cast<unsigned char>(upper_at(arg, 2)));
                if (options.port == PORT_CHILD_HANDLE) {
                    link_state.comms_handle = static_cast<int>(number_at(arg, 3));
                    link_state.comms_handle_given = true;
                } else if (options.port == PORT_CODE_SEARCH) {
                    options.arm_target = ARM_TARGET_OMNARK;
                    options.port = static_cast<uint16_t>(number_at(arg, 3));
                } else if (options.port == PORT_CODE_USB_ARM) {
                    long n = number_at(arg, 3);
                    options.arm_target = ARM_TARGET_OMNARK;
                    options.baud_rate = 115200;
                    options.port = static_cast<uint16_t>(n);
                    if (n != 0)
                        options.usb_serial = true;
                }
            }
            break;
        }
        case 'D':
            if (options.engineering_mode)
                options.arm_debug = true;
            break;
        case 'G':
        case 'P': {
            bool g = upper_at(arg, 1) == 'G';
            options.dial_mode = true;
            options.modem_baud_fixed = true;
            options.modem_baud = g ? 9600 : 2400;
            if (upper_at(arg, 2) == 'L') {
                phone_list_path = arg.substr(3);
                phone_list_given = true;
            } else
                set_call_target(("R" + arg.substr(2)).c_str());
            break;
        }
        case 'K':
            options.unbrick = true;
            break;
        case 'N':
            set_image_file(arg.substr(2), &refusal);
            break;
        case 'Q':
            options.quiet = quiet_level(arg);
            break;
        case 'R':
            options.ram_load = true;
            set_image_file(arg.substr(2), &refusal);
            break;
        case 'S':
            options.radio_serial = static_cast<int32_t>(number_at(arg, 2));
            break;
        case 'T':
            options.tile_windows = true;
            break;
        case '^':
            options.engineering_mode = true;
            break;
        default:
            break;   // unknown switches are ignored
        }
    }
    if (!refusal.empty())
        refuse_run(refusal);
    if (phone_list_given)
        open_phone_list(phone_list_path);
}

uint16_t quiet_switch(const std::vector<std::string>& args)
{
    uint16_t quiet = 0;
    for (const std::string& arg : args)
        if (arg.size() >= 2 && arg[0] == '-' && upper_at(arg, 1) == 'Q')
            quiet = quiet_level(arg);
    return quiet;
}

void parse_options(const std::vector<std::string>& args)
{
    apply_options(args);
    prompt_port();
    if (!options.read_code && !options.read_ram) {
        if (options.image_file.empty()) {
            std::string path;
            prompt_file(&path, "F/W File", "*.hex;*.upd");
            std::string refusal;
            set_image_file(path, &refusal);
            if (!refusal.empty())
                refuse_run(refusal);
        }
        load_image(0, false);
    }
}

std::string usage_text()
{
    char banner[200];
    std::snprintf(banner, sizeof banner, "VTREL - %s %s\n%s\n\n", PRODUCT_NAME, PRODUCT_VERSION,
                  "Firmware loader for KVX field data loggers");
    std::string text = banner;
    text += "Usage : vtrel [<options>]\n\n"
            "<options> may be any of the following\n"
            "-B<baud rate>\n"
            "-C<serial com port number or comma separated numbers>\n"
            "-CS search for Omnark\n"
            "-CS<Omnark single wire com port>\n"
            "-CH<serial comms handle>\n"
            "-CU USB loading for ICSP\n"
            "-G<logger phone number @ 9600> or 'L'ist of numbers filename\n"
            "-K Unbrick a Omnark (FW-138-002)\n"
            "-N<hex or upd file>\n"
            "-P<logger phone number @ 2400> or 'L'ist of numbers filename\n"
            "-Q exit quietly on successful load\n"
            "-QX always exit quietly (error -> vtrelw.err)\n"
            "-R load hexfile to logger RAM\n"
            "-S<Radio device serial number\n"
            "-T<Tile all open windows\n";
    return text;
}

void show_usage()
{
    std::string text = usage_text();
    // Without a window the usage goes to standard output, where a user asking for help looks.
    if (!renderer || std::strcmp(renderer->name, "plain") == 0) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    message_box(text.c_str(), "", BoxKind::Info);
}
