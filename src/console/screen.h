// The character-cell screen model: 54 x 6 status cells, the progress bar, function-key buttons
// and the trace area of the Debug Window (mirrored into DEBUG.TXT). No terminal code here:
// every change is handed to the active renderer (console/renderer.h), if one is installed.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

constexpr int SCREEN_COLS = 54;
constexpr int SCREEN_ROWS = 6;
constexpr int TRACE_COLS = 80;
constexpr int TRACE_ROWS_START = 30;
constexpr int BUTTON_SLOTS = 40;

constexpr uint8_t ATTR_NORMAL = 0x80;   // black on dialog face
constexpr uint8_t ATTR_GREY = 0x87;     // every other hex byte in the trace
constexpr uint8_t ATTR_RED = 0x8C;      // highlighted key letters
constexpr uint16_t BLANK_CELL = 0x8020;
constexpr char ATTR_ESCAPE = 7;         // "\x07<attr>" inside a status text switches colour

struct Rgb { uint8_t r, g, b; };
extern Rgb palette[16];

// One drawn progress bar (not stored in the cells; a status write replaces it).
struct ProgressBar {
    bool shown = false;
    uint32_t filled_px = 0;   // F in the cell-pixel geometry (cell width 8)
    uint32_t width_px = 0;    // W = SCREEN_COLS * cell width
    int icon = 0;
};

struct Button {
    bool exists = false;
    bool visible = false;
    int row = 0;
    int column = 1;          // 1-based
    int width = 4;
    std::string label;
    int key = 0;
};

struct Screen {
    uint16_t cells[SCREEN_ROWS][SCREEN_COLS];
    ProgressBar bars[SCREEN_ROWS];
    Button buttons[BUTTON_SLOTS];
    std::string title;
};
extern Screen screen;

struct TraceArea {
    bool open = false;                 // the Debug Window is open
    int rows = TRACE_ROWS_START;
    int row = 0;
    int col = 0;
    uint8_t attribute = ATTR_NORMAL;
    std::vector<uint16_t> cells;       // rows * TRACE_COLS
    std::FILE* file = nullptr;         // DEBUG.TXT while open
    std::string file_path;
};
extern TraceArea trace;

extern char hex_text[256][3];          // "00".."ff"
void build_hex_table();

// Resets the model to its start state (blank screen, no buttons, trace closed). Tests use it.
void console_reset();

void console_status(int row, const char* text);
std::string console_row_text(int row);          // characters of a row, trailing blanks kept
std::string console_row_trimmed(int row);       // ... without leading/trailing blanks
void console_progress(int row, uint32_t done, uint32_t total, int icon);
void console_menu(int row, std::initializer_list<const char*> items);
void console_button(int slot, int row, int column, const char* label, int width, int key);
void console_menu_hide();

void console_trace(const char* text);
void trace_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint8_t trace_hex_byte(uint8_t byte);
void trace_clear();
void trace_resize(int rows);

// The Debug Window: opening creates the trace area and DEBUG.TXT in temp_dir().
void debug_window_open();
void debug_window_close();
extern bool debug_at_start;

// The window: opened once by the session, closed at its end.
void console_open(const char* caption);
void console_close();
void console_set_title(const char* title);
void console_beep();
