// The terminal renderer (ncurses): the 54 x 6 status screen in a frame titled with the window
// title, the Debug Window as a framed panel below it while it is open, the progress bar and the
// link icon in cell units, the function-key buttons as "[F1]" labels (clickable), and the modal
// boxes: message box, file picker and text entry.
//
// Everything is drawn on stdscr through clipped helpers, so a terminal of any size is safe: what
// does not fit is simply not drawn.
//
// keys.h must come before curses.h: curses defines KEY_ENTER and KEY_BACKSPACE as macros.
#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "platform/files.h"
#include "platform/options.h"
#include "platform/spawn.h"

// curses declares a trace() of its own, which would clash with the trace area of the model.
#define trace curses_trace_of_ncurses
#include <clocale>
#include <curses.h>
#undef trace

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Byte values the key queue uses for Esc, Enter and Backspace; the raw terminal bytes and curses'
// own KEY_ENTER and KEY_BACKSPACE codes, which lie above 255, are all turned into these before a
// push.
constexpr int QUEUE_ESC = 27;
constexpr int QUEUE_ENTER = 13;
constexpr int QUEUE_BACKSPACE = 8;
// In cbreak mode Ctrl+L arrives as byte 12; it clears the Debug Window instead of being queued.
constexpr int CTRL_L = 12;
// How long curses waits after an Esc byte for the rest of a sequence.
constexpr int ESC_DELAY_MS = 25;
constexpr int DIALOG_WAIT_MS = 100;     // a modal box looks at close requests this often
// The status frame is the screen plus a one-cell border on each side: 56 x 8 for the 54 x 6
// screen, which is the size TOO_SMALL asks for.
constexpr int FRAME_W = SCREEN_COLS + 2;
constexpr int FRAME_H = SCREEN_ROWS + 2;
constexpr int PANEL_W = TRACE_COLS + 2;
// A longer starting text is cut to this length, and keys past it beep.
constexpr size_t ENTRY_MAX = 79;        // characters of the text-entry field
// Keys typed past this length in the file picker's path field are ignored.
constexpr size_t PATH_MAX_TYPED = 259;
constexpr const char* TOO_SMALL = "terminal too small: need 56x8";

// Null until the first successful newterm.
SCREEN* term_screen = nullptr;
// True only between a successful tty_open and restore_terminal; the status, button and trace
// drawing, redraw and the modal boxes return early while it is false, which also keeps this
// renderer quiet after it has fallen back to plain.
bool active = false;
// atexit is registered once per process, so reopening does not add a second hook.
bool exit_hook_installed = false;
bool title_escape = false;              // the terminal takes OSC 0 for its title
// Boxes shown without waiting (an unattended run): the screen's end would wipe them, so their
// texts are printed once the terminal is given back.
std::vector<std::string> unawaited_boxes;

// Top-left corner of the status frame; the Debug Window panel sits right below it.
constexpr int FRAME_Y = 0;
constexpr int FRAME_X = 0;
// The panel starts on the row under the frame's bottom border, row 8 with FRAME_H 8.
constexpr int PANEL_Y = FRAME_Y + FRAME_H;
constexpr int PANEL_X = FRAME_X;

// ---- colours ----

struct Colour { int r, g, b; };

// What the eight and sixteen standard terminal colours usually look like (curses numbering).
const Colour STANDARD[16] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

// Set only when start_color succeeds; without it attr_of falls back to bold and dim.
bool colour_on = false;
short colour_of[16];                     // curses colour number of each palette entry
// Pairs are made on demand and reused; the key holds the foreground in its upper 16 bits, so 1 on
// 4 is 0x10004.
std::map<int, short> pair_of;            // (fg << 16 | bg) -> pair number
// Pair 0 is the terminal default in curses and cannot be redefined, so numbering starts at 1.
short next_pair = 1;
// Memo of attr_of for each possible attribute byte, valid where attr_known is set; setup_colours
// clears it because colour numbers and pairs change.
chtype attr_cache[256];
bool attr_known[256];

// RGB of an entry in the usual 256-colour layout: 0-15 from STANDARD, 16-231 a 6x6x6 cube, 232-255
// a grey ramp. Example: 196 gives k 180 and levels 5, 0, 0, so (255, 0, 0); 232 gives grey 8 and
// 255 gives grey 238.
Colour xterm256(int i)
{
    if (i < 16)
        return STANDARD[i];
    if (i >= 232) {
        int v = 8 + 10 * (i - 232);
        return {v, v, v};
    }
    int k = i - 16;
    // A cube step of 0 stays 0, otherwise 55 + 40 per step, so step 1 is 95 and step 5 is 255.
    auto level = [](int v) { return v ? 55 + 40 * v : 0; };
    return {level(k / 36), level(k / 6 % 6), level(k % 6)};
}

// Squared Euclidean distance in RGB; the largest value, 3 * 255 * 255, fits easily in a long.
long distance(const Colour& a, const Colour& b)
{
    long dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// Index in first..last whose colour is closest to c; on a tie the lower index wins, because only a
// strictly smaller distance replaces it, and best_d starting at -1 makes the first candidate
// count.
short nearest(const Rgb& c, int first, int last, Colour (*value)(int))
{
    Colour want{c.r, c.g, c.b};
    short best = static_cast<short>(first);
    long best_d = -1;
    for (int i = first; i <= last; ++i) {
        long d = distance(want, value(i));
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = static_cast<short>(i);
        }
    }
    return best;
}

Colour standard_colour(int i) { return STANDARD[i]; }

// Chooses the curses colour for each of the 16 palette entries and resets the pair and attribute
// caches, so nothing from an earlier open is reused. Redefinable colours get the palette written
// into 16 slots; otherwise a 256-colour terminal gets the nearest cube or grey entry and any other
// the nearest of its basic colours.
void setup_colours()
{
    colour_on = false;
    pair_of.clear();
    next_pair = 1;
    std::fill(std::begin(attr_known), std::end(attr_known), false);
    if (!has_colors() || start_color() == ERR)
        return;
    colour_on = true;
    if (can_change_color() && COLORS >= 16) {
        // Our own colours, above the terminal's basic sixteen when there is room.
        int base = COLORS >= 32 ? 16 : 0;
        for (int i = 0; i < 16; ++i) {
            colour_of[i] = static_cast<short>(base + i);
            // init_color takes components on a 0-1000 scale: 255 becomes 1000, 128 becomes 501
            // after integer division.
            init_color(colour_of[i], static_cast<short>(palette[i].r * 1000 / 255),
                       static_cast<short>(palette[i].g * 1000 / 255), static_cast<short>(palette[i].b * 1000 / 255));
        }
    } else if (COLORS >= 256) {
        // The fixed cube and grey ramp; entries 0-15 differ from terminal to terminal.
        for (int i = 0; i < 16; ++i)
            colour_of[i] = nearest(palette[i], 16, 255, xterm256);
    } else {
        // Below 16 colours only the eight basic ones are candidates.
        int last = COLORS >= 16 ? 15 : 7;
        for (int i = 0; i < 16; ++i)
            colour_of[i] = nearest(palette[i], 0, last, standard_colour);
    }
}

// Curses pair for a foreground and background, made the first time it is asked for; once
// COLOR_PAIRS are used up pair 0 is returned and such cells show in the terminal's default
// colours.
short colour_pair(short fg, short bg)
{
    int key = fg << 16 | bg;
    auto it = pair_of.find(key);
    if (it != pair_of.end())
        return it->second;
    if (next_pair >= COLOR_PAIRS)
        return 0;
    short n = next_pair++;
    init_pair(n, fg, bg);
    pair_of[key] = n;
    return n;
}

// The curses attributes for a cell attribute: high nibble background, low nibble foreground.
chtype attr_of(uint8_t a)
{
    if (attr_known[a])
        return attr_cache[a];
    chtype result = A_NORMAL;
    // Example: 0x1F is foreground 15 on background 1, and 0xF0 foreground 0 on background 15.
    int fg_i = a & 0x0F, bg_i = a >> 4;
    if (colour_on) {
        short fg = colour_of[fg_i], bg = colour_of[bg_i];
        // On a terminal with few colours two different palette entries can map to one curses
        // colour.
        if (fg == bg && fg_i != bg_i) {
            // Too few terminal colours to tell them apart: keep the text readable.
            const Rgb& b = palette[bg_i];
            // Light backgrounds, whose component sum is above 384, get palette 0 as text and dark
            // ones palette 15; if that still equals the background, curses black or white is used.
            fg = colour_of[(b.r + b.g + b.b) > 3 * 128 ? 0 : 15];
            if (fg == bg)
                fg = static_cast<short>(bg == COLOR_BLACK ? COLOR_WHITE : COLOR_BLACK);
            result |= A_DIM;
        }
        result |= COLOR_PAIR(colour_pair(fg, bg));
    } else if (fg_i == 0xC || fg_i == 0x4) {
        result = A_BOLD;
    } else if (fg_i == 0x7) {
        result = A_DIM;
    }
    attr_cache[a] = result;
    attr_known[a] = true;
    return result;
}

chtype normal_attr() { return attr_of(ATTR_NORMAL); }
chtype box_attr() { return attr_of(0xF0); }          // black on white
// Buttons are the normal colours reversed, so they stand out whatever the palette.
chtype button_attr() { return attr_of(ATTR_NORMAL) | A_REVERSE; }

// ---- clipped drawing ----

void put(int y, int x, chtype ch)
{
    // Each cell this file draws goes through this check, so anything past the terminal's edge, as
    // on a terminal smaller than 56 x 8, is not written.
    if (y < 0 || x < 0 || y >= LINES || x >= COLS)
        return;
    mvaddch(y, x, ch);
}

chtype cell_char(unsigned c)
{
    // Single-byte text: control codes (the trace's position marker 0 among them) show as
    // blanks, bytes outside ASCII as '?', since the terminal's encoding is unknown.
    if (c < 32 || c == 127)
        return ' ';
    if (c > 127)
        return '?';
    return c;
}

// The default max_width is a count no line reaches, leaving the clipping to put; callers pass a
// width to stop text at a box's inner edge.
void put_text(int y, int x, const std::string& s, chtype attr, int max_width = 1 << 20)
{
    int n = std::min(static_cast<int>(s.size()), max_width);
    for (int i = 0; i < n; ++i)
        put(y, x + i, cell_char(static_cast<unsigned char>(s[i])) | attr);
}

void fill(int y, int x, int w, chtype attr)
{
    for (int i = 0; i < w; ++i)
        put(y, x + i, ' ' | attr);
}

// The title, bold and padded with a space on each side, starts two cells in and is cut at w - 4
// cells, so it never covers the right corner; frames 6 wide or less get none.
void draw_frame(int y, int x, int h, int w, const std::string& title, chtype attr)
{
    put(y, x, ACS_ULCORNER | attr);
    put(y, x + w - 1, ACS_URCORNER | attr);
    put(y + h - 1, x, ACS_LLCORNER | attr);
    put(y + h - 1, x + w - 1, ACS_LRCORNER | attr);
    for (int i = 1; i < w - 1; ++i) {
        put(y, x + i, ACS_HLINE | attr);
        put(y + h - 1, x + i, ACS_HLINE | attr);
    }
    for (int j = 1; j < h - 1; ++j) {
        put(y + j, x, ACS_VLINE | attr);
        put(y + j, x + w - 1, ACS_VLINE | attr);
    }
    if (!title.empty() && w > 6)
        put_text(y, x + 2, " " + title + " ", attr | A_BOLD, w - 4);
}

// A box with a blank inside, centred on the terminal (or on the top-left when it is larger).
struct Box {
    int y, x, h, w;
};

Box centred_box(int h, int w, const std::string& title)
{
    // The box is never larger than the terminal but at least 3 x 8, so on a tiny terminal its
    // frame is partly clipped. Example: 9 rows on a 24-line terminal start at row 7.
    h = std::min(h, std::max(LINES, 3));
    w = std::min(w, std::max(COLS, 8));
    Box b{std::max(0, (LINES - h) / 2), std::max(0, (COLS - w) / 2), h, w};
    for (int j = 1; j < h - 1; ++j)
        fill(b.y + j, b.x + 1, w - 2, box_attr());
    draw_frame(b.y, b.x, h, w, title, box_attr());
    return b;
}

// ---- the status screen and the Debug Window panel ----

bool too_small() { return COLS < FRAME_W || LINES < FRAME_H; }

void draw_note()
{
    if (!too_small())
        return;
    int len = static_cast<int>(std::strlen(TOO_SMALL));
    // The note takes the bottom line in reverse video and the rest of that line is blanked, over
    // whatever the frame drew there.
    put_text(LINES - 1, 0, TOO_SMALL, A_REVERSE, COLS);
    fill(LINES - 1, len, COLS - len, A_NORMAL);
}

void draw_progress_cells(int row)
{
    const ProgressBar& bar = screen.bars[row];
    if (!bar.shown || !bar.width_px)
        return;
    int y = FRAME_Y + 1 + row, x = FRAME_X + 1;
    // The pixel fill is scaled to the 54 columns: 50 of 200 pixels gives 13 cells. The 64-bit
    // product keeps filled_px * 54 from overflowing.
    int filled = static_cast<int>(static_cast<uint64_t>(bar.filled_px) * SCREEN_COLS / bar.width_px);
    for (int c = 0; c < SCREEN_COLS; ++c)
        put(y, x + c, ' ' | (c < filled ? attr_of(0x1F) : attr_of(0xF0)));
    if (bar.icon) {
        char marker[16];
        std::snprintf(marker, sizeof marker, "[%d]", bar.icon);
        int len = static_cast<int>(std::strlen(marker));
        // The marker sits at the fill's edge but is pulled back to end inside the row: icon 3 on a
        // full bar puts "[3]" at column 51.
        int at = std::min(filled, SCREEN_COLS - len);
        put_text(y, x + at, marker, attr_of(0xF0) | A_BOLD);
    }
}

std::string button_text(const Button& b)
{
    // When the brackets do not fit the bare label is used, then a cut label, and what is left is
    // centred in width cells. For label F1: width 6 gives " [F1] ", width 3 gives "F1 ".
    std::string s = "[" + b.label + "]";
    if (static_cast<int>(s.size()) > b.width)
        s = b.label;
    if (static_cast<int>(s.size()) > b.width)
        s.resize(static_cast<size_t>(std::max(b.width, 0)));
    int pad = b.width - static_cast<int>(s.size());
    return std::string(static_cast<size_t>(pad / 2), ' ') + s + std::string(static_cast<size_t>(pad - pad / 2), ' ');
}

void draw_buttons_on(int row)
{
    for (const Button& b : screen.buttons) {
        if (!b.exists || !b.visible || b.row != row)
            continue;
        // Button columns are 1-based, so column 1 lands on the first cell inside the frame.
        int x = FRAME_X + 1 + b.column - 1;
        // Only the part over the status screen is drawn, like a child of the main window.
        std::string s = button_text(b);
        for (int i = 0; i < static_cast<int>(s.size()); ++i)
            if (b.column - 1 + i >= 0 && b.column - 1 + i < SCREEN_COLS)
                put(FRAME_Y + 1 + row, x + i, cell_char(static_cast<unsigned char>(s[i])) | button_attr());
    }
}

// Cells first, then the progress bar over them, then buttons over both, so buttons stay visible on
// a bar row. Each cell holds its character in the low byte and its attribute in the high byte.
void paint_status_row(int row)
{
    int y = FRAME_Y + 1 + row;
    for (int c = 0; c < SCREEN_COLS; ++c) {
        uint16_t cell = screen.cells[row][c];
        put(y, FRAME_X + 1 + c, cell_char(cell & 0xFF) | attr_of(static_cast<uint8_t>(cell >> 8)));
    }
    draw_progress_cells(row);
    draw_buttons_on(row);
}

// Rows under the panel's top border once the status frame and the panel's two borders are taken:
// 14 on a 24-line terminal, and at least 1 even when none fit.
int panel_rows_that_fit() { return std::max(1, LINES - PANEL_Y - 2); }

void paint_trace_row(int row)
{
    // Also guards rows outside trace.rows, since fit_trace may just have changed the count.
    if (!trace.open || row < 0 || row >= trace.rows || trace.cells.empty())
        return;
    int y = PANEL_Y + 1 + row;
    for (int c = 0; c < TRACE_COLS; ++c) {
        // Trace cells are stored row by row, TRACE_COLS to a row.
        uint16_t cell = trace.cells[static_cast<size_t>(row) * TRACE_COLS + c];
        put(y, PANEL_X + 1 + c, cell_char(cell & 0xFF) | attr_of(static_cast<uint8_t>(cell >> 8)));
    }
}

void paint_panel()
{
    if (!trace.open)
        return;
    draw_frame(PANEL_Y, PANEL_X, trace.rows + 2, PANEL_W, "Debug Window", normal_attr());
    // The 14-character hint ends three cells before the panel's bottom-right corner.
    put_text(PANEL_Y + trace.rows + 1, PANEL_X + PANEL_W - 17, " Ctrl+L Clear ", normal_attr());
    for (int r = 0; r < trace.rows; ++r)
        paint_trace_row(r);
}

void paint_all()
{
    // erase clears curses' copy of the screen so old boxes vanish; refresh then sends only what
    // differs.
    erase();
    draw_frame(FRAME_Y, FRAME_X, FRAME_H, FRAME_W, screen.title, normal_attr());
    // The 22-character hint runs from column 32 to 53, on the bottom border just before its
    // corner.
    put_text(FRAME_Y + FRAME_H - 1, FRAME_X + FRAME_W - 24, " F11 About  F12 Debug ", normal_attr());
    for (int r = 0; r < SCREEN_ROWS; ++r)
        paint_status_row(r);
    paint_panel();
    // Drawn last so the too-small note is on top of anything clipped onto the bottom line.
    draw_note();
}

// The Debug Window takes as many rows as the terminal has below the status frame; a new size
// gives a blank trace area, as resizing the window does.
void fit_trace()
{
    // Only a changed row count resizes, since resizing blanks the trace; a redraw at the same
    // terminal height keeps what the Debug Window shows.
    if (trace.open && trace.rows != panel_rows_that_fit())
        trace_resize(panel_rows_that_fit());
}

void redraw()
{
    if (!active)
        return;
    fit_trace();
    paint_all();
    refresh();
}

// Sends the title as OSC 0 ended by BEL; control bytes and DEL are dropped first, so the title
// cannot end the sequence early or carry escapes of its own.
void write_title(const char* title)
{
    if (!title_escape)
        return;
    std::string t;
    for (const char* p = title; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 32 && *p != 127)
            t += *p;
    std::fprintf(stdout, "\033]0;%s\007", t.c_str());
    std::fflush(stdout);
}

bool terminal_takes_title()
{
    // The terminfo flag XT, when a description sets it, marks a terminal that takes these
    // sequences; otherwise TERM is matched by prefix against a list of terminals that do.
    if (tigetflag(const_cast<char*>("XT")) > 0)
        return true;
    const char* t = std::getenv("TERM");
    if (!t)
        return false;
    for (const char* prefix : {"xterm", "rxvt", "screen", "tmux", "alacritty", "kitty", "foot", "st-", "vte", "gnome", "konsole"})
        if (std::strncmp(t, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

// ---- the Renderer record ----

bool tty_poll(int wait_ms);

// Clearing active first makes a second call, such as the atexit hook after tty_close, return at
// once. Unawaited boxes are printed only after endwin has left the full-screen mode, so their text
// stays on the shell's screen.
void restore_terminal()
{
    if (!active)
        return;
    active = false;
    remove_event_source(tty_poll);
    endwin();
    std::fflush(stdout);
    // After endwin a forced end has nothing left to restore.
    set_forced_end_restore(nullptr, nullptr);
    for (const std::string& text : unawaited_boxes)
        std::fprintf(stderr, "%s\n", shown_text(text, true).c_str());
    unawaited_boxes.clear();
}

void tty_close() { restore_terminal(); }

void tty_open(const char* caption)
{
    if (active)
        return;
    set_escdelay(ESC_DELAY_MS);
    std::setlocale(LC_CTYPE, "");   // frame lines as the terminal's own characters
    termios shell_mode{};
    // The shell's terminal mode is read before newterm changes it, so a forced end can put it
    // back.
    const bool have_shell_mode = ::tcgetattr(0, &shell_mode) == 0;
    // newterm returns null when the terminal cannot be used, which leads to the plain fallback
    // below.
    term_screen = newterm(nullptr, stdout, stdin);
    if (!term_screen) {
        // No usable terminal description: lines still work.
        std::fprintf(stderr, "vtrelw: cannot use the terminal (TERM=%s); using plain output\n",
                     std::getenv("TERM") ? std::getenv("TERM") : "");
        // The global renderer becomes the plain one and is opened with the same caption; this
        // renderer stays inactive, so its guarded entries do nothing.
        renderer = plain_renderer();
        renderer->open(caption);
        return;
    }
    set_term(term_screen);
    // Set again now that this screen is the current one.
    set_escdelay(ESC_DELAY_MS);
    cbreak();   // Ctrl+C stays a signal: it is the close request
    noecho();
    // keypad makes curses decode function and arrow keys into KEY_ codes, which handle_key and the
    // boxes rely on.
    keypad(stdscr, TRUE);
    curs_set(0);
    // Only left-button presses and clicks are reported; mouseinterval 0 turns off click
    // resolution, so a press is delivered without waiting for its release.
    mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED, nullptr);
    mouseinterval(0);
    setup_colours();
    bkgdset(' ');
    // Set before the event source is added, since tty_poll reads nothing while it is false.
    active = true;
    add_event_source({0, tty_poll});
    {
        // For a forced end: mouse reporting off, leave the full-screen and keypad modes, show
        // the cursor, restore the mode.
        std::string leave = "\033[?1006;1000l";
        for (const char* cap : {"rmkx", "rmcup", "cnorm"}) {
            const char* s = tigetstr(cap);
            // tigetstr gives null for a missing capability and (char*)-1 for a name that is not a
            // string capability; both are skipped.
            if (s && s != reinterpret_cast<const char*>(-1))
                leave += s;
        }
        // The shell mode is passed only when it could be read.
        set_forced_end_restore(have_shell_mode ? &shell_mode : nullptr, leave.c_str());
    }
    if (!exit_hook_installed) {
        std::atexit(restore_terminal);   // a process_exit from anywhere leaves a usable terminal
        exit_hook_installed = true;
    }
    title_escape = terminal_takes_title();
    write_title(caption ? caption : "");
    redraw();
}

void tty_status_row(int row)
{
    // Rows outside the screen and calls while inactive are ignored.
    if (!active || row < 0 || row >= SCREEN_ROWS)
        return;
    paint_status_row(row);
    // On a terminal under 8 lines a status row can overwrite the note's line, so the note is drawn
    // again.
    draw_note();
    refresh();
}

// The bar is drawn by paint_status_row, so a progress change repaints its whole row.
void tty_progress(int row) { tty_status_row(row); }

void tty_buttons()
{
    if (!active)
        return;
    // Buttons can sit on any row, so all rows are repainted rather than one.
    for (int r = 0; r < SCREEN_ROWS; ++r)
        paint_status_row(r);
    draw_note();
    refresh();
}

void tty_trace_row(int row)
{
    if (!active || !trace.open)
        return;
    // A negative row asks for the whole Debug Window.
    if (row < 0) {
        for (int r = 0; r < trace.rows; ++r)
            paint_trace_row(r);
    } else {
        paint_trace_row(row);
    }
    draw_note();
    refresh();
}

// Opening or closing the panel changes the layout, so everything is repainted.
void tty_trace_opened(bool) { redraw(); }

void tty_title(const char* title)
{
    write_title(title);
    redraw();
}

// The row is counted inside the frame and the column comes out 1-based, as in Button::column, so a
// button of width w covers columns column to column + w - 1.
const Button* button_at(int y, int x)
{
    int row = y - FRAME_Y - 1;
    int col = x - FRAME_X;   // 1-based column of the status screen
    for (const Button& b : screen.buttons)
        if (b.exists && b.visible && b.row == row && col >= b.column && col < b.column + b.width)
            return &b;
    return nullptr;
}

// The next key from curses within wait_ms, for the rest of an escape sequence; -1 for none.
int next_curses_key(int wait_ms)
{
    // Each reader sets its own wait before reading, since the timeout stays on stdscr.
    wtimeout(stdscr, wait_ms);
    int ch = wgetch(stdscr);
    return ch == ERR ? -1 : ch;
}

// What an Esc from curses is: the Esc key, or the start of a sequence that curses did not
// know (Alt with a key among them), which is read whole and is the key it stands for or none.
int key_after_escape() { return read_escape_sequence(next_curses_key); }

// Esc is tested first, since byte 27 would otherwise be queued as text. F1-F10 are queued as codes
// in the high byte: F1 gives 0x3B00, F3 0x3D00, F10 0x4400. A click queues the key of the button
// under it.
void handle_key(int ch)
{
    if (ch == QUEUE_ESC) {
        if (int key = key_after_escape(); key != NO_KEY)
            push_key(key);
    } else if (ch == KEY_RESIZE) {
        redraw();
    } else if (ch == KEY_MOUSE) {
        MEVENT ev;
        if (getmouse(&ev) == OK && (ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)))
            if (const Button* b = button_at(ev.y, ev.x))
                push_key(b->key);
    } else if (ch >= KEY_F(1) && ch <= KEY_F(10)) {
        push_key(0x3B00 + (ch - KEY_F(1)) * 0x100);
    } else if (ch == KEY_F(11)) {
        // The help action may draw over the screen, so a full repaint follows.
        if (help_key_action)
            help_key_action();
        redraw();
    } else if (ch == KEY_F(12)) {
        debug_window_open();
    } else if (ch == KEY_F(24)) {   // Shift+F12: the user closes the Debug Window
        debug_window_close();
    } else if (ch == CTRL_L) {
        trace_clear();
        // clearok on curscr makes the next refresh rewrite every cell, clearing stray output on
        // the terminal too.
        clearok(curscr, TRUE);
        redraw();
    } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
        push_key(QUEUE_BACKSPACE);
    } else if (ch == KEY_ENTER || ch == '\n' || ch == '\r') {
        push_key(QUEUE_ENTER);
    } else if (ch >= 0 && ch <= 255) {
        push_key(ch);
    }
}

bool tty_poll(int wait_ms)
{
    if (!active)
        return false;
    // A negative wait would make wgetch block; it is clamped to 0 so a poll never waits
    // indefinitely.
    wtimeout(stdscr, wait_ms > 0 ? wait_ms : 0);
    int ch = wgetch(stdscr);
    if (ch == ERR)
        return false;
    // True means a key was read, even when it queued nothing.
    handle_key(ch);
    return true;
}

// ---- modal boxes ----

constexpr int DIALOG_CLOSED = -2;

// Next key for a modal box: keys go to the box, not to the key queue. A close request gives
// DIALOG_CLOSED; a terminal resize repaints the screen and is passed on so the box redraws.
int dialog_key()
{
    while (true) {
        // Checked before each read and again at least every 100 ms while no key comes.
        if (close_pending())
            return DIALOG_CLOSED;
        wtimeout(stdscr, DIALOG_WAIT_MS);
        int ch = wgetch(stdscr);
        if (ch == ERR)
            continue;
        if (ch == KEY_RESIZE) {
            // The caller repaints its box on the KEY_RESIZE it gets back.
            redraw();
            return KEY_RESIZE;
        }
        if (ch == QUEUE_ESC) {
            ch = key_after_escape();
            // Sequences that decode to nothing or to a code above 255 are skipped, so only bytes
            // and curses' own key codes reach a box.
            if (ch == NO_KEY || ch > 255)
                continue;   // a key the box does not take
        }
        if (ch == '\n' || ch == '\r' || ch == KEY_ENTER)
            return QUEUE_ENTER;
        if (ch == KEY_BACKSPACE || ch == 127 || ch == 8)
            return QUEUE_BACKSPACE;
        return ch;
    }
}

// Splits at each newline, then breaks lines longer than width at the last space within width,
// dropping that space, or hard at width when there is none. At width 6, "aaa bbb ccc" gives "aaa",
// "bbb", "ccc"; at width 5, "abcdefgh" gives "abcde", "fgh". Trailing empty lines are removed, so
// empty text gives no lines.
std::vector<std::string> wrap_lines(const std::string& text, int width)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (static_cast<int>(line.size()) > width) {
            size_t cut = line.rfind(' ', static_cast<size_t>(width));
            // A space at position 0 counts as none, so no empty piece is pushed.
            if (cut == std::string::npos || cut == 0)
                cut = static_cast<size_t>(width);
            out.push_back(line.substr(0, cut));
            line = line.substr(cut == static_cast<size_t>(width) ? cut : cut + 1);
        }
        out.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

// Labels appear as "[ label ]" with two spaces between, centred in w: Yes and No take 7 + 6 + 2 =
// 15 cells. The selected one is reversed, and each is cut at the box's inner edge.
void draw_choices(int y, int x, int w, const std::vector<std::string>& labels, int selected)
{
    int total = 0;
    for (const auto& l : labels)
        total += static_cast<int>(l.size()) + 4 + 2;
    total -= 2;
    int at = x + std::max(0, (w - total) / 2);
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        std::string s = "[ " + labels[static_cast<size_t>(i)] + " ]";
        put_text(y, at, s, box_attr() | (i == selected ? A_REVERSE : 0), x + w - at);
        at += static_cast<int>(s.size()) + 2;
    }
}

BoxAnswer tty_message_box(const char* text, const char* caption, BoxKind kind)
{
    // The answer for a box closed, cancelled with Esc or shown without waiting.
    const BoxAnswer fallback = box_default(kind);
    if (!active)
        return fallback;
    std::vector<std::string> labels;
    std::vector<BoxAnswer> answers;
    switch (kind) {
    case BoxKind::YesNo:
        labels = {"Yes", "No"};
        answers = {BoxAnswer::Yes, BoxAnswer::No};
        break;
    case BoxKind::OkCancel:
        labels = {"OK", "Cancel"};
        answers = {BoxAnswer::Ok, BoxAnswer::Cancel};
        break;
    default:
        labels = {"OK"};
        answers = {BoxAnswer::Ok};
        break;
    }
    std::string title = caption ? caption : "";
    int selected = 0, top = 0;
    // Layout is recomputed on each pass, so a resize, which dialog_key passes back as a key,
    // reflows the text.
    while (true) {
        // Text wraps at no more than 76 columns or COLS - 4, but at least 10.
        int inner_max = std::max(10, std::min(COLS - 4, 76));
        std::vector<std::string> lines = wrap_lines(text ? text : "", inner_max);
        // The inside is at least 20 wide and wide enough for the padded title.
        int inner = 20;
        for (const auto& l : lines)
            inner = std::max(inner, static_cast<int>(l.size()));
        inner = std::max(inner, static_cast<int>(title.size()) + 4);
        // Four lines go to the two borders, a blank line and the buttons; longer text scrolls with
        // the arrow and page keys.
        int visible = std::max(1, std::min(static_cast<int>(lines.size()), LINES - 4));
        int max_top = std::max(0, static_cast<int>(lines.size()) - visible);
        // Scrolling past either end is undone here on the next pass.
        top = std::clamp(top, 0, max_top);
        paint_all();
        Box b = centred_box(visible + 4, inner + 4, title);
        for (int i = 0; i < visible && top + i < static_cast<int>(lines.size()); ++i)
            put_text(b.y + 1 + i, b.x + 2, lines[static_cast<size_t>(top + i)], box_attr(), b.w - 4);
        if (max_top > 0)
            put_text(b.y + b.h - 1, b.x + b.w - 8, top < max_top ? " more " : " ---- ", box_attr(), 6);
        draw_choices(b.y + b.h - 2, b.x + 1, b.w - 2, labels, selected);
        refresh();
        // Unattended: the text is kept for restore_terminal to print, and the default answer
        // returns without reading a key.
        if (!boxes_wait()) {
            // Left on the screen until something is drawn over it.
            unawaited_boxes.push_back(title.empty() ? std::string(text ? text : "") : title + ": " + (text ? text : ""));
            return fallback;
        }
        int k = dialog_key();
        int n = static_cast<int>(labels.size());
        if (k == DIALOG_CLOSED || k == QUEUE_ESC) {
            redraw();
            return fallback;
        }
        // Space answers only a single-button box, so it cannot pick between choices.
        if (k == QUEUE_ENTER || (k == ' ' && n == 1)) {
            redraw();
            return answers[static_cast<size_t>(selected)];
        }
        if (kind == BoxKind::YesNo && (k == 'y' || k == 'Y' || k == 'n' || k == 'N')) {
            redraw();
            return (k == 'y' || k == 'Y') ? BoxAnswer::Yes : BoxAnswer::No;
        }
        if (k == '\t' || k == KEY_RIGHT || k == KEY_LEFT || k == KEY_BTAB)
            selected = (selected + (k == KEY_LEFT || k == KEY_BTAB ? n - 1 : 1)) % n;
        else if (k == KEY_DOWN)
            ++top;
        else if (k == KEY_UP)
            --top;
        else if (k == KEY_NPAGE)
            top += visible;
        else if (k == KEY_PPAGE)
            top -= visible;
    }
}

// Patterns are split at ';' and matched ignoring case; empty pieces are skipped, so "*.bin;;*.rom"
// works and an empty pattern string matches nothing.
bool matches_filter(const char* name, const std::string& patterns)
{
    size_t start = 0;
    while (start <= patterns.size()) {
        size_t end = patterns.find(';', start);
        std::string one = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!one.empty() && ::fnmatch(one.c_str(), name, FNM_CASEFOLD) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

bool is_regular_file(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts; directories and missing
    // names do not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> matching_files(const std::string& patterns)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(".")) {
        while (dirent* e = ::readdir(d))
            if (matches_filter(e->d_name, patterns) && is_regular_file(e->d_name))
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // Sorted bytewise so the list order does not depend on the directory's own order.
    std::sort(names.begin(), names.end());
    return names;
}

// Curses key codes lie above 255, so this keeps text bytes only: space through 255 except DEL.
bool printable_key(int k) { return k >= 32 && k <= 255 && k != 127; }

// Tab switches between the file list and a path field. True with the chosen or typed name in
// *path, false on Esc or a close request; a typed path is checked after native_path but stored as
// typed.
bool tty_open_file(const char* filter_name, const char* pattern, std::string* path)
{
    if (!active)
        return false;
    std::string patterns = pattern ? pattern : "";
    std::vector<std::string> files = matching_files(patterns);
    std::string title = std::string(filter_name ? filter_name : "") + " (" + patterns + ")";
    char cwd_buf[4096];
    // When getcwd fails, "." is shown.
    std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : ".";
    bool typing = false;
    std::string typed, note;
    int selected = 0, top = 0;
    while (true) {
        paint_all();
        // At most 64 x 18; the list gets the box height minus 6 rows, 12 on a large terminal.
        int w = std::min(COLS, 64);
        int h = std::min(LINES, 18);
        Box b = centred_box(h, w, title);
        int inner_w = b.w - 4;
        put_text(b.y + 1, b.x + 2, "Folder: " + cwd, box_attr(), inner_w);
        int list_rows = std::max(0, b.h - 6);
        if (files.empty()) {
            put_text(b.y + 2, b.x + 2, "(no matching files)", box_attr(), inner_w);
        } else {
            // Clamping here makes Up at the top or Page Down past the end stop, and top then
            // scrolls so the selection is on screen.
            selected = std::clamp(selected, 0, static_cast<int>(files.size()) - 1);
            if (selected < top)
                top = selected;
            if (list_rows > 0 && selected >= top + list_rows)
                top = selected - list_rows + 1;
            for (int i = 0; i < list_rows && top + i < static_cast<int>(files.size()); ++i) {
                // No row is highlighted while the path field has the focus.
                bool sel = !typing && top + i == selected;
                std::string line = files[static_cast<size_t>(top + i)];
                line.resize(static_cast<size_t>(std::max(inner_w, 0)), ' ');
                put_text(b.y + 2 + i, b.x + 2, line, box_attr() | (sel ? A_REVERSE : 0), inner_w);
            }
        }
        std::string field = "Path: " + typed + (typing ? "_" : "");
        // The field keeps its last inner_w characters, so the end of a long path and its cursor
        // stay in view.
        if (static_cast<int>(field.size()) > inner_w)
            field = field.substr(field.size() - static_cast<size_t>(inner_w));
        put_text(b.y + b.h - 3, b.x + 2, field, box_attr() | (typing ? A_BOLD : 0), inner_w);
        std::string hint = note.empty() ? (typing ? "Enter open  Tab list  Esc cancel" : "Enter open  Tab type a path  Esc cancel")
                                        : note;
        put_text(b.y + b.h - 2, b.x + 2, hint, box_attr() | (note.empty() ? 0 : A_BOLD), inner_w);
        refresh();
        int k = dialog_key();
        // A note stays for one key only.
        note.clear();
        if (k == DIALOG_CLOSED || k == QUEUE_ESC) {
            redraw();
            return false;
        }
        if (k == '\t') {
            typing = !typing;
            continue;
        }
        if (typing) {
            if (k == QUEUE_ENTER) {
                if (!typed.empty() && is_regular_file(native_path(typed))) {
                    *path = typed;
                    redraw();
                    return true;
                }
                // A refused path beeps and stays in the field for editing.
                note = typed.empty() ? "Type a file name" : "File not found";
                beep();
            } else if (k == QUEUE_BACKSPACE) {
                if (!typed.empty())
                    typed.pop_back();
            } else if (printable_key(k) && typed.size() < PATH_MAX_TYPED) {
                typed += static_cast<char>(k);
            }
            continue;
        }
        int n = static_cast<int>(files.size());
        if (k == QUEUE_ENTER) {
            if (n > 0 && is_regular_file(files[static_cast<size_t>(selected)])) {
                *path = files[static_cast<size_t>(selected)];
                redraw();
                return true;
            }
            note = n > 0 ? "File not found" : "No file to open: Tab to type a path";
            beep();
        } else if (k == KEY_UP) {
            --selected;
        } else if (k == KEY_DOWN) {
            ++selected;
        } else if (k == KEY_PPAGE) {
            selected -= std::max(1, list_rows);
        } else if (k == KEY_NPAGE) {
            selected += std::max(1, list_rows);
        } else if (k == KEY_HOME) {
            selected = 0;
        } else if (k == KEY_END) {
            selected = n - 1;
        } else if (printable_key(k) && k != ' ') {
            typing = true;
            typed = std::string(1, static_cast<char>(k));
        }
    }
}

bool tty_enter_text(const char* prompt, std::string* text, bool (*validate)(char* c, int pos))
{
    // *text changes only when Enter is pressed on OK; Esc, a close request or Enter on Cancel
    // return false and leave it.
    if (!active)
        return false;
    std::string field = *text;
    if (field.size() > ENTRY_MAX)
        field.resize(ENTRY_MAX);
    std::string p = prompt ? prompt : "";
    int selected = 0;
    while (true) {
        paint_all();
        // At least 44 wide, or the prompt plus 6, but never wider than the terminal; always 7
        // rows.
        int w = std::min(COLS, std::max(44, static_cast<int>(p.size()) + 6));
        Box b = centred_box(7, w, "");
        int inner_w = b.w - 4;
        put_text(b.y + 1, b.x + 2, p, box_attr(), inner_w);
        std::string shown = field + "_";
        if (static_cast<int>(shown.size()) > inner_w)
            shown = shown.substr(shown.size() - static_cast<size_t>(inner_w));
        // The whole field line is underlined first, then the text and its cursor mark, the last
        // inner_w characters of a longer text, are drawn over it.
        fill(b.y + 3, b.x + 2, inner_w, attr_of(0xF0) | A_UNDERLINE);
        put_text(b.y + 3, b.x + 2, shown, attr_of(0xF0) | A_UNDERLINE, inner_w);
        draw_choices(b.y + 5, b.x + 1, b.w - 2, {"OK", "Cancel"}, selected);
        refresh();
        int k = dialog_key();
        if (k == DIALOG_CLOSED || k == QUEUE_ESC) {
            redraw();
            return false;
        }
        if (k == QUEUE_ENTER) {
            redraw();
            if (selected == 1)
                return false;
            *text = field;
            return true;
        }
        if (k == '\t' || k == KEY_BTAB) {
            // Two choices, so Tab and Shift+Tab both toggle between OK (0) and Cancel (1).
            selected ^= 1;
        } else if (k == QUEUE_BACKSPACE) {
            if (!field.empty())
                field.pop_back();
        } else if (printable_key(k)) {
            // The new character is judged at its position; a refused one does not stay.
            char c = static_cast<char>(k);
            // The validator gets the character by pointer and the position it would take; what it
            // leaves in c is appended, and a false answer or a full field beeps instead.
            if (field.size() >= ENTRY_MAX || (validate && !validate(&c, static_cast<int>(field.size()))))
                beep();
            else
                field += c;
        }
    }
}

// Before open or after close the bell goes straight to stdout as BEL.
void tty_beep()
{
    if (active)
        beep();
    else
        std::fputc('\a', stdout), std::fflush(stdout);
}

// First executable regular file named name along PATH, or along /usr/bin:/bin when PATH is unset;
// an empty entry stands for the current directory. Empty when none is found.
std::string find_on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0 && is_regular_file(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// The status screen as text to the printer spooler, characters only.
void tty_print_screen()
{
    std::string lp = find_on_path("lp");
    // Without lp on PATH the request is dropped without a message.
    if (lp.empty())
        return;
    std::string text;
    for (int r = 0; r < SCREEN_ROWS; ++r) {
        std::string row = console_row_text(r);
        // Control bytes, the trace marker 0 among them, print as spaces, and trailing spaces are
        // trimmed; a blank row becomes empty because find_last_not_of gives npos and npos + 1 is
        // 0.
        for (char& c : row)
            if (static_cast<unsigned char>(c) < 32)
                c = ' ';
        row.erase(row.find_last_not_of(' ') + 1);
        text += row + "\n";
    }
    // lp's "request id" line would land on the screen: the child's output goes nowhere.
    Child lp_child = spawn_child({lp}, ChildPipe::TO_STDIN);
    // The text goes to lp's standard input, then the call waits for lp to finish.
    write_to_child(lp_child, text);
    wait_child(lp_child);
}

const Renderer tty = {
    .name = "tty",
    .open = tty_open,
    .close = tty_close,
    .draw_status_row = tty_status_row,
    .draw_progress = tty_progress,
    .draw_buttons = tty_buttons,
    .draw_trace_row = tty_trace_row,
    .trace_opened = tty_trace_opened,
    .set_title = tty_title,
    .message_box = tty_message_box,
    .open_file = tty_open_file,
    .enter_text = tty_enter_text,
    .beep = tty_beep,
    .print_screen = tty_print_screen,
};
}  // namespace

const Renderer* tty_renderer() { return &tty; }

// Curses is tried only when standard input and output are both terminals and TERM is set,
// non-empty and not "dumb".
bool tty_usable()
{
    const char* term = std::getenv("TERM");
    return ::isatty(0) && ::isatty(1) && term && *term && std::strcmp(term, "dumb") != 0;
}
