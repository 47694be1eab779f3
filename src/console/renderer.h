// What draws the screen model and produces events. Two renderers exist: "tty" (ncurses) and
// "plain" (lines on standard output, keys from standard input); each adds its input to the
// event sources (keys.h) when it opens. With none installed (unit tests) the model works alone
// and nothing is drawn.
#pragma once
#include <cstdint>
#include <string>

enum class BoxKind { Info, Warning, Error, YesNo, OkCancel };
enum class BoxAnswer { Ok, Cancel, Yes, No };

struct Renderer {
    const char* name;
    void (*open)(const char* caption);
    void (*close)();
    void (*draw_status_row)(int row);
    void (*draw_progress)(int row);                  // screen.bars[row]
    void (*draw_buttons)();                          // screen.buttons changed
    void (*draw_trace_row)(int row);                 // one trace row; -1 for all rows
    void (*trace_opened)(bool open);
    void (*set_title)(const char* title);
    BoxAnswer (*message_box)(const char* text, const char* caption, BoxKind kind);
    // File picker over the current folder: true with the chosen path, false when cancelled.
    bool (*open_file)(const char* filter_name, const char* pattern, std::string* path);
    // Text entry: the validator judges the last character; true when confirmed.
    bool (*enter_text)(const char* prompt, std::string* text, bool (*validate)(char* c, int pos));
    void (*beep)();
    void (*print_screen)();
};

// A box's answer when nobody gives one: Cancel, No, else OK.
BoxAnswer box_default(BoxKind kind);
// An unattended run (quiet mode 2) never waits for a key: its boxes are shown and take their
// default at once.
bool boxes_wait();

// Text that came from a device (a logger's signature) or a file name may hold control bytes;
// written to a terminal as they are, escape sequences would rewrite the user's screen. Each
// becomes '?'; line feeds are kept where a text is made of lines.
std::string shown_text(const std::string& s, bool keep_line_feeds = false);

extern const Renderer* renderer;                  // nullptr: no drawing, no events
// What the help key (F11) shows, set by the session at start-up; nullptr: nothing.
extern void (*help_key_action)();
const Renderer* tty_renderer();
const Renderer* plain_renderer();
// Both standard input and output are terminals, and TERM names one the tty renderer can use.
bool tty_usable();
const Renderer* choose_renderer();                // VTREL_UI, else tty when stdout is a terminal
