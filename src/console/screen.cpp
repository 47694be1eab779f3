/*
 * Keeps the character-cell screen model in globals and hands each change to the installed
 * renderer, if any. Status cells hold an attribute in the high byte and a character in the low
 * byte, and each row's progress bar is kept beside them. Menus are a status row with buttons
 * placed over its items. The trace area is a scrolling grid that exists only between
 * debug_window_open and debug_window_close, and each traced text also goes to DEBUG.TXT.
 * console_open hooks wait_events into the clock's sleeps until console_close takes it out.
 */
#include "console/screen.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/keys.h"
#include "console/renderer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

// Cell width in the pixel geometry of the progress bar: the bar's arithmetic is done in these
// units so that its filled share follows the same rounding as on a window.
constexpr uint32_t CELL_WIDTH_PX = 8;

Rgb palette[16] = {
    {0, 0, 0},       {0, 0, 128},   {0, 128, 0},   {0, 128, 128},
    {128, 0, 0},     {128, 0, 128}, {128, 128, 0}, {128, 128, 128},
    {192, 192, 192}, {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
    {255, 0, 0},     {255, 0, 255}, {255, 255, 0}, {255, 255, 255},
};

Screen screen;
TraceArea trace;
char hex_text[256][3];
bool debug_at_start = false;
const Renderer* renderer = nullptr;
void (*help_key_action)() = nullptr;

void build_hex_table()
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        hex_text[i][0] = digits[i >> 4];
        hex_text[i][1] = digits[i & 15];
        hex_text[i][2] = '\0';
    }
}

// The debug window is closed first so DEBUG.TXT gets closed; the renderer is dropped without its
// close being called.
void console_reset()
{
    debug_window_close();
    for (auto& row : screen.cells)
        for (auto& c : row)
            c = BLANK_CELL;
    for (auto& b : screen.bars)
        b = ProgressBar{};
    for (auto& b : screen.buttons)
        b = Button{};
    screen.title.clear();
    trace = TraceArea{};
    renderer = nullptr;
    clock_set_sleep_wait(nullptr);
}

namespace {
// Runs at static initialisation, so the cells are blank and hex_text is filled before any code
// uses them, with no call to console_reset.
struct ModelInit {
    ModelInit()
    {
        for (auto& row : screen.cells)
            for (auto& c : row)
                c = BLANK_CELL;
        build_hex_table();
    }
} model_init;
}  // namespace

void console_status(int row, const char* text)
{
    if (row < 0 || row >= SCREEN_ROWS)
        return;
    if (!text)
        text = "";
    // Attribute escapes take no cell: the escape and the byte after it are skipped, and an escape
    // as the last byte is dropped.
    int visible = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ATTR_ESCAPE) {
            if (!p[1])
                break;
            ++p;
            continue;
        }
        ++visible;
    }
    // Centres the text: 2 visible characters give (54 - 2 + 1) / 2 = 26 blank cells first; text
    // wider than the row gets a negative margin, starts at column 0 and is cut at column 54.
    int margin = (SCREEN_COLS - visible + 1) / 2;
    int col = 0;
    uint16_t* cells = screen.cells[row];
    for (; col < margin && col < SCREEN_COLS; ++col)
        cells[col] = BLANK_CELL;
    uint8_t attr = ATTR_NORMAL;
    for (const char* p = text; *p && col < SCREEN_COLS; ++p) {
        if (*p == ATTR_ESCAPE) {
            if (!p[1])
                break;
            attr = static_cast<uint8_t>(*++p);
            continue;
        }
        cells[col++] = static_cast<uint16_t>(attr << 8 | static_cast<uint8_t>(*p));
    }
    for (; col < SCREEN_COLS; ++col)
        cells[col] = BLANK_CELL;
    screen.bars[row].shown = false;
    if (renderer)
        renderer->draw_status_row(row);
}

std::string console_row_text(int row)
{
    std::string s;
    if (row < 0 || row >= SCREEN_ROWS)
        return s;
    // Only the low byte of each cell is taken, so attributes are dropped.
    for (uint16_t c : screen.cells[row])
        s += static_cast<char>(c & 0xFF);
    return s;
}

std::string console_row_trimmed(int row)
{
    std::string s = console_row_text(row);
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

void console_progress(int row, uint32_t done, uint32_t total, int icon)
{
    if (total == 0 || row < 0 || row >= SCREEN_ROWS)
        return;
    ProgressBar& bar = screen.bars[row];
    bar.width_px = SCREEN_COLS * CELL_WIDTH_PX;
    // done is clamped to total and the product is taken in 64 bits so it cannot overflow; done 1
    // of total 3 fills 432 * 1 / 3 = 144 of 432 pixels.
    uint64_t d = done < total ? done : total;
    bar.filled_px = static_cast<uint32_t>(d * bar.width_px / total);
    bar.icon = icon;
    bar.shown = true;
    if (renderer)
        renderer->draw_progress(row);
    // Events are pumped so that keys and close requests are read during long operations that
    // report progress.
    pump_events();
}

void console_button(int slot, int row, int column, const char* label, int width, int key)
{
    if (slot < 0 || slot >= BUTTON_SLOTS)
        return;
    Button& b = screen.buttons[slot];
    b.exists = true;
    b.visible = true;
    b.row = row;
    b.column = column;
    b.width = width;
    b.label = label ? label : "";
    b.key = key;
    if (renderer)
        renderer->draw_buttons();
}

void console_menu(int row, std::initializer_list<const char*> items)
{
    std::string text;
    int positions[BUTTON_SLOTS];
    int n = 0;
    for (const char* item : items) {
        if (n == BUTTON_SLOTS)
            break;
        if (n)
            text += "  ";
        // Each entry holds one past the item's offset in text, where its four blanks start; items
        // "A" and "B" give a text 14 long with offsets 0 and 8, a margin of (54 - 14 + 1) / 2 =
        // 20, and buttons at columns 20 and 28.
        positions[n++] = static_cast<int>(text.size()) + 1;
        text += "    -";
        text += item;
    }
    console_status(row, text.c_str());
    int margin = (SCREEN_COLS - static_cast<int>(text.size()) + 1) / 2;
    if (margin < 0)
        margin = 0;   // a menu wider than the screen starts at its left edge
    for (int i = 0; i < n; ++i) {
        char label[8];
        std::snprintf(label, sizeof label, "F%d", i + 1);
        // The first ten keys are the same codes that function_key in keys.cpp gives for F1 to F10.
        int key = i < 10 ? 0x3B00 + i * 0x100 : 0x7000 + i * 0x100;
        console_button(i, row, margin + positions[i] - 1, label, 4, key);
    }
}

void console_menu_hide()
{
    for (auto& b : screen.buttons)
        b.visible = false;
    if (renderer)
        renderer->draw_buttons();
}

// ---- trace area ----

namespace {
uint16_t& trace_cell(int row, int col) { return trace.cells[static_cast<size_t>(row) * TRACE_COLS + col]; }

void draw_trace_row(int row)
{
    if (renderer)
        renderer->draw_trace_row(row);
}

// Blanks the rest of the row in the current attribute and moves to the next row; past the last
// one, the cells move up one row, the cursor stays on the last row and every row is redrawn.
void trace_end_line()
{
    uint16_t blank = static_cast<uint16_t>(trace.attribute << 8 | ' ');
    for (int c = trace.col; c < TRACE_COLS; ++c)
        trace_cell(trace.row, c) = blank;
    draw_trace_row(trace.row);
    trace.col = 0;
    if (++trace.row >= trace.rows) {
        std::memmove(trace.cells.data(), trace.cells.data() + TRACE_COLS,
                     (trace.cells.size() - TRACE_COLS) * sizeof(uint16_t));
        trace.row = trace.rows - 1;
        for (int c = 0; c < TRACE_COLS; ++c)
            trace_cell(trace.row, c) = blank;
        draw_trace_row(-1);
    }
    for (int c = 0; c < TRACE_COLS; ++c)
        trace_cell(trace.row, c) = blank;
}
}  // namespace

void console_trace(const char* text)
{
    if (!trace.open || !text)
        return;
    // The raw text, line feeds included, goes to DEBUG.TXT and is flushed at once, so the file
    // holds everything up to each call.
    if (trace.file) {
        std::fputs(text, trace.file);
        std::fflush(trace.file);
    }
    trace_cell(trace.row, trace.col) = static_cast<uint16_t>(trace.attribute << 8);
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            trace_end_line();
            continue;
        }
        trace_cell(trace.row, trace.col) = static_cast<uint16_t>(trace.attribute << 8 | static_cast<uint8_t>(*p));
        // A row that reaches TRACE_COLS wraps to the next one.
        if (++trace.col >= TRACE_COLS)
            trace_end_line();
    }
    draw_trace_row(trace.row);
}

void trace_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat_text(format, ap);
    va_end(ap);
    console_trace(text.c_str());
    pump_events();
}

uint8_t trace_hex_byte(uint8_t byte)
{
    if (!trace.open)
        return byte;
    // Each byte takes two columns, so for bytes traced from column 0 every other one is grey:
    // column 0 grey, 2 normal, 4 grey.
    if (trace.col % 4 == 0) {
        trace.attribute = ATTR_GREY;
        console_trace(hex_text[byte]);
        trace.attribute = ATTR_NORMAL;
    } else {
        console_trace(hex_text[byte]);
    }
    return byte;
}

void trace_clear()
{
    if (!trace.open)
        return;
    trace.row = 0;
    trace.col = 0;
    // The line feeds are traced like any text, so DEBUG.TXT gets them too.
    for (int i = 0; i < trace.rows; ++i)
        console_trace("\n");
    // The last line feed scrolled with the cursor on the bottom row, so the cursor is put back at
    // the top.
    trace.row = 0;
    trace.col = 0;
    draw_trace_row(-1);
}

void trace_resize(int rows)
{
    if (rows < 1)
        rows = 1;
    trace.rows = rows;
    // Earlier trace contents are lost; every cell becomes a blank in the current attribute.
    trace.cells.assign(static_cast<size_t>(rows) * TRACE_COLS, static_cast<uint16_t>(trace.attribute << 8 | ' '));
    trace.row = 0;
    trace.col = 0;
    draw_trace_row(-1);
}

void debug_window_open()
{
    if (trace.open)
        return;
    trace.open = true;
    trace.attribute = ATTR_NORMAL;
    trace.rows = TRACE_ROWS_START;
    trace.cells.assign(static_cast<size_t>(trace.rows) * TRACE_COLS, BLANK_CELL);
    trace.row = 0;
    trace.col = 0;
    trace.file_path = temp_dir() + "/DEBUG.TXT";
    make_parent_dirs(trace.file_path);
    trace.file = std::fopen(trace.file_path.c_str(), "w");
    // The renderer learns of the trace area before the note below is traced, so the note can be
    // drawn in it.
    if (renderer)
        renderer->trace_opened(true);
    if (!trace.file) {
        // Without the file, tracing goes only to the window; say so there.
        std::string note = "Cannot create " + trace.file_path + ": " + std::strerror(errno) + "\n";
        console_trace(note.c_str());
    }
}

void debug_window_close()
{
    if (!trace.open)
        return;
    if (trace.file)
        std::fclose(trace.file);
    trace.file = nullptr;
    trace.open = false;
    trace.cells.clear();
    if (renderer)
        renderer->trace_opened(false);
}

// ---- window ----

void console_open(const char* caption)
{
    screen.title = caption ? caption : "";
    if (renderer)
        renderer->open(caption);
    clock_set_sleep_wait(wait_events);   // every pause of the program reads keys as they come
    if (debug_at_start)
        debug_window_open();
}

void console_close()
{
    // The sleep hook is removed first, so no later pause polls through a renderer that is closing.
    clock_set_sleep_wait(nullptr);
    debug_window_close();
    if (renderer)
        renderer->close();
}

void console_set_title(const char* title)
{
    screen.title = title ? title : "";
    if (renderer)
        renderer->set_title(screen.title.c_str());
}

void console_beep()
{
    if (renderer)
        renderer->beep();
}
