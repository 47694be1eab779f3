// The plain renderer: for scripts and pipes. Every status-row change is one line on standard
// output, progress a line at most every 10 %, message boxes lines on standard error. Keys come
// from standard input, one byte a key, whatever standard input is: a line end is Enter, DEL is
// Backspace, and on a terminal an escape sequence is the key it stands for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"

namespace {
std::string printed_rows[SCREEN_ROWS];
int printed_decile[SCREEN_ROWS];
std::string printed_buttons;
bool stdin_raw = false;
bool stdin_terminal = false;      // escape sequences are decoded, typed text is echoed
termios saved_stdin;
int last_byte = -1;               // the byte read before, for NUL + scan code and CR LF

void print_line(const std::string& s)
{
    std::fputs(shown_text(s).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void plain_close();
bool plain_poll(int wait_ms);

void plain_open(const char* caption)
{
    for (int& d : printed_decile)
        d = -1;
    last_byte = -1;
    stdin_terminal = ::isatty(0);
    if (stdin_terminal && ::tcgetattr(0, &saved_stdin) == 0) {
        termios raw = saved_stdin;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        stdin_raw = ::tcsetattr(0, TCSANOW, &raw) == 0;
        if (stdin_raw) {
            set_forced_end_restore(&saved_stdin, nullptr);
            static bool exit_hook_installed = false;
            if (!exit_hook_installed) {
                std::atexit(plain_close);   // an exit from anywhere gives the terminal back
                exit_hook_installed = true;
            }
        }
    }
    add_event_source({0, plain_poll});
    print_line(std::string("== ") + caption + " ==");
}

void plain_close()
{
    remove_event_source(plain_poll);
    if (stdin_raw) {
        ::tcsetattr(0, TCSANOW, &saved_stdin);
        set_forced_end_restore(nullptr, nullptr);
    }
    stdin_raw = false;
    std::fflush(stdout);
}

void plain_status_row(int row)
{
    std::string text = console_row_trimmed(row);
    printed_decile[row] = -1;
    if (text == printed_rows[row])
        return;
    printed_rows[row] = text;
    if (!text.empty())
        print_line(std::to_string(row) + "| " + text);
}

void plain_progress(int row)
{
    const ProgressBar& bar = screen.bars[row];
    if (!bar.width_px)
        return;
    int decile = static_cast<int>(bar.filled_px * 10 / bar.width_px);
    if (decile == printed_decile[row])
        return;
    printed_decile[row] = decile;
    print_line(std::to_string(row) + "| progress " + std::to_string(decile * 10) + "%");
}

void plain_buttons()
{
    std::string all;
    for (const Button& b : screen.buttons) {
        if (!b.exists || !b.visible)
            continue;
        char line[96];
        int scan = (b.key >> 8) & 0xFF;
        std::snprintf(line, sizeof line, "[%s] row %d col %d keys 00 %02x", b.label.c_str(), b.row, b.column, scan);
        all += line;
        all += '\n';
    }
    if (all == printed_buttons)
        return;
    printed_buttons = all;
    if (!all.empty()) {
        std::fputs(all.c_str(), stdout);
        std::fflush(stdout);
    }
}

void plain_trace_row(int) {}
void plain_trace_opened(bool) {}

void plain_title(const char* title) { print_line(std::string("== ") + title + " =="); }

// The next byte of standard input within wait_ms; -1 when none came (or input has ended).
int read_stdin_byte(int wait_ms)
{
    pollfd p = {0, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0)
        return -1;
    unsigned char b;
    ssize_t n = ::read(0, &b, 1);
    if (n == 1)
        return b;
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        input.input_ended = true;
    return -1;
}

// The key a byte of standard input stands for. The byte after a NUL is a scan code and is
// taken as it is, so a script presses a button by typing what a click queues.
int key_of_byte(int b)
{
    const int before = last_byte;
    last_byte = before == 0 ? -1 : b;
    if (before == 0)
        return b;
    if (b == '\n' && before == '\r')
        return NO_KEY;   // the second half of one CR LF line end
    if (b == '\r' || b == '\n')
        return KEY_ENTER;
    if (b == 127 || b == 8)
        return KEY_BACKSPACE;
    if (b == KEY_ESC && stdin_terminal)
        return read_escape_sequence(read_stdin_byte);
    return b;
}

bool plain_poll(int wait_ms)
{
    if (input.input_ended || input.queue.full)
        return false;
    int b = read_stdin_byte(wait_ms);
    if (b < 0)
        return false;
    int key = key_of_byte(b);
    if (key != NO_KEY)
        push_key(key);
    return true;
}

// Typed text is shown at a prompt on a terminal (a script's input is not).
void echo(const char* text)
{
    if (!stdin_terminal)
        return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Reads one line of keys for a dialog. False when cancelled with Esc or at the end of input.
bool read_line(std::string* text, bool (*validate)(char* c, int pos))
{
    while (true) {
        int k = wait_key();
        if (k == KEY_ESC) {
            echo("\n");
            return false;
        }
        if (k == KEY_ENTER) {
            echo("\n");
            return true;
        }
        if (k == KEY_BACKSPACE) {
            if (!text->empty()) {
                text->pop_back();
                echo("\b \b");
            }
            continue;
        }
        if (k == 0) {
            wait_key();   // a function key or a button: its scan code is no text
            continue;
        }
        if (k > 255)
            continue;
        char c = static_cast<char>(k);
        if (validate && !validate(&c, static_cast<int>(text->size()))) {
            std::fputc('\a', stderr);
            continue;
        }
        *text += c;
        echo(shown_text(std::string(1, c)).c_str());
    }
}

BoxAnswer plain_message_box(const char* text, const char* caption, BoxKind kind)
{
    const std::string title = caption ? shown_text(caption) : std::string();
    std::fprintf(stderr, "%s%s%s\n", title.empty() ? "" : "[", title.c_str(), title.empty() ? "" : "] ");
    std::fprintf(stderr, "%s\n", shown_text(text ? text : "", true).c_str());
    if (!boxes_wait()) {
        std::fflush(stderr);
        return box_default(kind);
    }
    switch (kind) {
    case BoxKind::YesNo: {
        std::fputs("(y/n) ", stderr);
        std::fflush(stderr);
        while (true) {
            int k = wait_key();
            if (k == 'y' || k == 'Y')
                return BoxAnswer::Yes;
            if (k == 'n' || k == 'N' || k == KEY_ESC)
                return BoxAnswer::No;
        }
    }
    case BoxKind::OkCancel: {
        std::fputs("(Enter = OK, Esc = Cancel) ", stderr);
        std::fflush(stderr);
        while (true) {
            int k = wait_key();
            if (k == KEY_ENTER)
                return BoxAnswer::Ok;
            if (k == KEY_ESC)
                return BoxAnswer::Cancel;
        }
    }
    default:
        std::fflush(stderr);
        return BoxAnswer::Ok;
    }
}

bool plain_open_file(const char* filter_name, const char* pattern, std::string* path)
{
    std::vector<std::string> matches;
    if (DIR* d = ::opendir(".")) {
        while (dirent* e = ::readdir(d)) {
            std::string pats = pattern;
            size_t start = 0;
            while (start <= pats.size()) {
                size_t end = pats.find(';', start);
                std::string one = pats.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!one.empty() && ::fnmatch(one.c_str(), e->d_name, FNM_CASEFOLD) == 0) {
                    matches.emplace_back(e->d_name);
                    break;
                }
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        ::closedir(d);
    }
    while (true) {
        std::fprintf(stderr, "%s (%s):", filter_name, pattern);
        for (const auto& m : matches)
            std::fprintf(stderr, " %s", shown_text(m).c_str());
        std::fputs("\nfile? ", stderr);
        std::fflush(stderr);
        std::string line;
        if (!read_line(&line, nullptr))
            return false;
        if (line.empty())
            continue;
        std::string native = line;
        for (char& c : native)
            if (c == '\\')
                c = '/';
        if (::access(native.c_str(), R_OK) == 0) {
            *path = line;
            return true;
        }
        std::fprintf(stderr, "%s: %s\n", shown_text(line).c_str(), std::strerror(errno));
    }
}

bool plain_enter_text(const char* prompt, std::string* text, bool (*validate)(char* c, int pos))
{
    std::fprintf(stderr, "%s: ", prompt);
    std::fflush(stderr);
    std::string line;
    if (!read_line(&line, validate))
        return false;
    *text = line;
    return true;
}

void plain_beep() {}

void plain_print_screen()
{
    for (int r = 0; r < SCREEN_ROWS; ++r)
        std::fprintf(stderr, "%s\n", shown_text(console_row_text(r)).c_str());
}

const Renderer plain = {
    .name = "plain",
    .open = plain_open,
    .close = plain_close,
    .draw_status_row = plain_status_row,
    .draw_progress = plain_progress,
    .draw_buttons = plain_buttons,
    .draw_trace_row = plain_trace_row,
    .trace_opened = plain_trace_opened,
    .set_title = plain_title,
    .message_box = plain_message_box,
    .open_file = plain_open_file,
    .enter_text = plain_enter_text,
    .beep = plain_beep,
    .print_screen = plain_print_screen,
};
}  // namespace

const Renderer* plain_renderer() { return &plain; }
