// The console screen model on its own (no renderer): status rows, menus and buttons, the
// progress geometry, the trace area and its mirror file DEBUG.TXT.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/screen.h"
#include "load/load.h"
#include "session/options.h"
#include "support/test_support.h"

namespace {

// Status text with colour escapes between its letters. The cases below expect the escapes to take
// no cells, leaving 30 visible characters centred at margin 12, five of them red.
const char* const ENGINEERING_HINT =
    "\x07\x8c" "B\x07\x80LL \x07\x8c" "C\x07\x80ode \x07\x8c" "F\x07\x80irmware \x07\x8cI\x07\x80ntelHex \x07\x8cR\x07\x80" "am";

// Each screen cell holds the character in its low byte and the attribute in its high byte, so
// shifting right by 8 gives the attribute.
uint8_t attr_at(int row, int col) { return static_cast<uint8_t>(screen.cells[row][col] >> 8); }

// The trace area is one flat vector of rows of TRACE_COLS cells. This rebuilds one row's
// characters from the low bytes, trailing blanks included.
std::string trace_row_text(int row)
{
    std::string s;
    for (int c = 0; c < TRACE_COLS; ++c)
        s += static_cast<char>(trace.cells[static_cast<size_t>(row) * TRACE_COLS + c] & 0xFF);
    return s;
}

// Uses the same row-major indexing as trace_row_text, but takes the high byte, which is the
// attribute.
uint8_t trace_attr_at(int row, int col)
{
    return static_cast<uint8_t>(trace.cells[static_cast<size_t>(row) * TRACE_COLS + col] >> 8);
}

// The expected full row: margin blanks, then the text, then padded with blanks or cut to
// SCREEN_COLS, because a status row always spans the whole width.
std::string padded(int margin, const std::string& visible)
{
    std::string row(static_cast<size_t>(margin), ' ');
    row += visible;
    row.resize(SCREEN_COLS, ' ');
    return row;
}

// Set-up and tear-down both reset the process globals, so screen, buttons and options left by one
// test never reach the next.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
};

struct StatusCase {
    const char* name;
    std::string text;
    int margin;
    std::string visible;   // the characters written after the margin (before the cut)
};

// The margin is (54 - length + 1) / 2 in integer division, so an odd leftover cell goes to the
// left: 53 wide gives 1, 2 or 3 wide gives 26, and the 31-character prompt gives 12. Anything
// longer than 54 is cut at the right.
TEST_F(ScreenTest, StatusRowIsCentredAndCut)
{
    std::string sixty;
    for (int i = 0; i < 60; ++i)
        sixty += static_cast<char>('A' + i % 26);
    const std::vector<StatusCase> cases = {
        {"prompt", "Please Enter Com Port Number: _", 12, "Please Enter Com Port Number: _"},
        {"two", "ab", 26, "ab"},
        {"three", "abc", 26, "abc"},
        {"53 wide", std::string(53, 'x'), 1, std::string(53, 'x')},
        {"54 wide", std::string(54, 'y'), 0, std::string(54, 'y')},
        {"60 visible, cut at 54", sixty, 0, sixty.substr(0, 54)},
        {"engineering hint", ENGINEERING_HINT, 12, "BLL Code Firmware IntelHex Ram"},
        {"empty clears", "", 0, ""},
    };
    // Writing other text first shows that a shorter or empty status clears the old text instead of
    // leaving its tail behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_status(2, "previous text that must vanish");
        console_status(2, c.text.c_str());
        EXPECT_EQ(console_row_text(2), padded(c.margin, c.visible));
    }
}

TEST_F(ScreenTest, ColourEscapeSetsAttributesAndBlanksStayNormal)
{
    console_status(4, ENGINEERING_HINT);
    // Each red column is margin 12 plus the letter's place in the visible text. For example, C
    // follows 'BLL ', giving 12 + 4 = 16.
    const std::vector<int> red = {12, 16, 21, 30, 39};   // B, C, F, I, R
    for (int col = 0; col < SCREEN_COLS; ++col) {
        bool is_red = std::find(red.begin(), red.end(), col) != red.end();
        EXPECT_EQ(attr_at(4, col), is_red ? ATTR_RED : ATTR_NORMAL) << "column " << col;
    }
    // The fill after the text is blank cells whatever the last attribute was.
    console_status(1, "ab\x07\x8c" "c");
    // 'ab', the escape and 'c' make three visible characters at margin 26. So a and b sit at 26
    // and 27 in the normal attribute, and c at 28 in red. From 29 on, the row is BLANK_CELL, not
    // red blanks.
    EXPECT_EQ(attr_at(1, 27), ATTR_NORMAL);
    EXPECT_EQ(attr_at(1, 28), ATTR_RED);
    EXPECT_EQ(screen.cells[1][29], BLANK_CELL);
    EXPECT_EQ(screen.cells[1][53], BLANK_CELL);
    EXPECT_EQ(screen.cells[1][0], BLANK_CELL);
}

// Only rows 0 to 5 exist. A status or progress call for row 6 or -1 is ignored and changes no
// other row.
TEST_F(ScreenTest, RowsOutsideTheScreenAreIgnored)
{
    console_status(5, "last row");
    console_status(6, "too far");
    console_status(-1, "negative");
    console_progress(6, 1, 2, 1);
    EXPECT_EQ(console_row_trimmed(5), "last row");
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(console_row_trimmed(r), "") << "row " << r;
}

TEST_F(ScreenTest, MenuLineAndItsButtons)
{
    console_menu(4, {"Load", "Erase", "Exit"});
    // Each item is four blanks, a dash and its label, with two blanks between items. The
    // 32-character line is centred at margin (54 - 32 + 1) / 2 = 11.
    std::string menu = "    -Load      -Erase      -Exit";
    ASSERT_EQ(menu.size(), 32u);
    EXPECT_EQ(console_row_text(4), padded(11, menu));
    struct Expected { int column; const char* label; int key; };
    // Each button starts where its item does: 11 + 0, 11 + 11 and 11 + 23. Keys rise by 0x100 from
    // 0x3B00 with the item's position.
    const Expected expected[] = {{11, "F1", 0x3B00}, {22, "F2", 0x3C00}, {34, "F3", 0x3D00}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Button& b = screen.buttons[i];
        EXPECT_TRUE(b.exists && b.visible);
        EXPECT_EQ(b.row, 4);
        EXPECT_EQ(b.column, expected[i].column);
        EXPECT_EQ(b.label, expected[i].label);
        EXPECT_EQ(b.width, 4);
        EXPECT_EQ(b.key, expected[i].key);
        // The column is m + position - 1: the item's four blanks and dash start at the
        // 0-based cell of that number.
        EXPECT_EQ(console_row_text(4).substr(static_cast<size_t>(b.column), 5), "    -");
    }
    // Only as many button slots are filled as there are items.
    EXPECT_FALSE(screen.buttons[3].exists);

    // Hiding keeps the slots filled but marks them not visible.
    console_menu_hide();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(screen.buttons[i].exists);
        EXPECT_FALSE(screen.buttons[i].visible);
    }
    // A shorter menu reuses the slots, moved and shown again; the third stays hidden.
    console_menu(3, {"Load", "Exit"});
    EXPECT_TRUE(screen.buttons[0].visible);
    EXPECT_EQ(screen.buttons[0].row, 3);
    EXPECT_EQ(screen.buttons[1].key, 0x3C00);
    EXPECT_FALSE(screen.buttons[2].visible);
}

TEST_F(ScreenTest, MenuKeysFromTheEleventhItemOn)
{
    console_menu(5, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"});
    // Items 1 to 10 follow 0x3B00 + 0x100 per item up to 0x4400. The eleventh does not continue
    // the series (that would be 0x4500) and gets 0x7A00 instead.
    EXPECT_EQ(screen.buttons[9].key, 0x4400);
    EXPECT_EQ(screen.buttons[9].label, "F10");
    EXPECT_EQ(screen.buttons[10].key, 0x7A00);
    EXPECT_EQ(screen.buttons[10].label, "F11");
}

TEST_F(ScreenTest, ProgressGeometry)
{
    // Eight pixels per column gives 432 for 54 columns. The filled width is done * width / total,
    // truncated and capped at the full width.
    const uint32_t W = SCREEN_COLS * 8;
    struct Case { uint32_t done, total, filled; };
    const Case cases[] = {
        {0, 100, 0},
        {50, 100, W / 2},
        {1, 3, W / 3},
        {2, 3, 2 * W / 3},
        {99, 100, 427},               // 99 * 432 / 100 = 427.68, fraction dropped
        {150, 100, W},                // done past total is a full bar
        {0xFFFFFFFFu, 0xFFFFFFFFu, W},  // no overflow in the product
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
        // Every call uses row 3 and icon 2 and replaces that row's bar.
        console_progress(3, c.done, c.total, 2);
        const ProgressBar& bar = screen.bars[3];
        EXPECT_TRUE(bar.shown);
        EXPECT_EQ(bar.width_px, W);
        EXPECT_EQ(bar.filled_px, c.filled);
        EXPECT_EQ(bar.icon, 2);
    }
    // A status write over the row replaces the bar; total 0 draws nothing.
    console_status(3, "Successful Upload");
    // A status write on row 3 hides its bar. A later total of 0 shows no bar and leaves the status
    // text in place.
    EXPECT_FALSE(screen.bars[3].shown);
    console_progress(3, 5, 0, 1);
    EXPECT_FALSE(screen.bars[3].shown);
    EXPECT_EQ(console_row_trimmed(3), "Successful Upload");
}

TEST_F(ScreenTest, LinkIconFirstMatchWins)
{
    // Reset options give icon 1, a 115200 baud rate gives 3, and dial mode gives 2. RAM load is
    // checked before dial mode, so with both set the answer is 3.
    EXPECT_EQ(link_icon(), 1);
    options.baud_rate = 115200;
    EXPECT_EQ(link_icon(), 3);
    options.baud_rate = 0;
    options.dial_mode = true;
    EXPECT_EQ(link_icon(), 2);
    options.ram_load = true;   // before dial mode
    EXPECT_EQ(link_icon(), 3);
}

// ---- the trace area ----

class TraceTest : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        dir_ = enter_temp_cwd();
        // The temp folder names folders that do not exist yet, so opening the debug window has to
        // create them.
        temp_ = dir_ + "/not/yet/there";
        ::setenv("VTREL_TEMP_DIR", temp_.c_str(), 1);
    }
    void TearDown() override
    {
        // Resets the console before the temp folder holding DEBUG.TXT is removed.
        console_reset();
        ::unsetenv("VTREL_TEMP_DIR");
        leave_temp_cwd();
        std::filesystem::remove_all(dir_);
    }
    std::string debug_file() const { return temp_ + "/DEBUG.TXT"; }
    std::string dir_, temp_;
};

TEST_F(TraceTest, ClosedDebugWindowTracesNothingAnywhere)
{
    console_trace("dropped\n");
    trace_printf("%d\n", 42);
    // With the window closed nothing is traced or written, yet trace_hex_byte still returns its
    // byte.
    EXPECT_EQ(trace_hex_byte(0x5A), 0x5A);
    EXPECT_FALSE(std::filesystem::exists(debug_file()));

    // Only text traced while the window is open reaches the file; text traced after the close is
    // dropped.
    debug_window_open();
    console_trace("kept");
    debug_window_close();
    console_trace(" after close");
    EXPECT_EQ(read_text(debug_file()), "kept");
}

TEST_F(TraceTest, DebugFileInNewFoldersMirrorsTheTraceExactly)
{
    debug_window_open();
    ASSERT_TRUE(std::filesystem::exists(debug_file()));
    // Each hex byte is two lowercase digits with no separator. The \r\n and the printf text reach
    // the file unchanged.
    console_trace("TX: ");
    trace_hex_byte(0x3A);
    trace_hex_byte(0xFF);
    console_trace("\r\nline two");
    trace_printf(" %s=%04x\n", "addr", 0xBEEF);
    EXPECT_EQ(read_text(debug_file()), "TX: 3aff\r\nline two addr=beef\n");

    // Opening again while open changes nothing; a new opening after a close starts a new file.
    debug_window_open();
    // A second open while already open keeps the area: the \r\n had put 'line two' at the start of
    // row 1, and it is still there.
    EXPECT_EQ(trace_row_text(1).substr(0, 8), "line two");
    debug_window_close();
    // Reopening after a close truncates DEBUG.TXT and blanks the area.
    debug_window_open();
    EXPECT_EQ(read_text(debug_file()), "");
    EXPECT_EQ(trace_row_text(0), std::string(TRACE_COLS, ' '));
}

TEST_F(TraceTest, LongTextWrapsAtEightyColumns)
{
    debug_window_open();
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += static_cast<char>('0' + i % 10);
    console_trace(text.c_str());
    // 100 characters fill row 0's 80 columns and put 20 on row 1, leaving the cursor just after
    // them.
    EXPECT_EQ(trace_row_text(0), text.substr(0, 80));
    EXPECT_EQ(trace_row_text(1), text.substr(80) + std::string(60, ' '));
    EXPECT_EQ(trace.row, 1);
    EXPECT_EQ(trace.col, 20);
    // Text without a line feed is continued by the next trace.
    console_trace("ab\n");
    // 'ab' continues at columns 20 and 21 of row 1, right after '89', the last two of the 100. The
    // line feed then moves to column 0 of row 2.
    EXPECT_EQ(trace_row_text(1).substr(18, 6), "89ab  ");
    EXPECT_EQ(trace.row, 2);
    EXPECT_EQ(trace.col, 0);
}

TEST_F(TraceTest, ScrollsOneLinePerLineFeedPastTheLastRow)
{
    debug_window_open();
    // With 3 rows, 'a\nb\nc\n' puts a, b and c on rows 0 to 2. The third line feed scrolls: a
    // drops off, a blank row appears at the bottom, and the cursor stays on row 2.
    trace_resize(3);
    console_trace("a\nb\nc\n");
    EXPECT_EQ(trace_row_text(0)[0], 'b');
    EXPECT_EQ(trace_row_text(1)[0], 'c');
    EXPECT_EQ(trace_row_text(2), std::string(TRACE_COLS, ' '));
    EXPECT_EQ(trace.row, 2);
    // d goes on row 2 and its line feed scrolls once, so e lands on the new row 2 and leaves the
    // cursor at column 1.
    console_trace("d\ne");
    EXPECT_EQ(trace_row_text(0)[0], 'c');
    EXPECT_EQ(trace_row_text(1)[0], 'd');
    EXPECT_EQ(trace_row_text(2)[0], 'e');
    EXPECT_EQ(trace.row, 2);
    EXPECT_EQ(trace.col, 1);
}

TEST_F(TraceTest, HexBytesAlternateGreyAndBlack)
{
    debug_window_open();
    for (uint8_t b : {0x01, 0xab, 0x02, 0xcd, 0x03})
        trace_hex_byte(b);
    EXPECT_EQ(trace_row_text(0).substr(0, 10), "01ab02cd03");
    // Bytes starting at columns 0, 4 and 8 get 0x87, and those at 2 and 6 get 0x80. Both digits of
    // a byte share its attribute.
    const uint8_t expected[10] = {0x87, 0x87, 0x80, 0x80, 0x87, 0x87, 0x80, 0x80, 0x87, 0x87};
    for (int c = 0; c < 10; ++c)
        EXPECT_EQ(trace_attr_at(0, c), expected[c]) << "column " << c;
    // The alternation leaves the current attribute as it was.
    EXPECT_EQ(trace.attribute, ATTR_NORMAL);
    // Off a multiple of four the current attribute is used.
    console_trace("x");
    trace_hex_byte(0x10);
    // After 'x', the byte starts at column 11, which is not a multiple of four, so it takes the
    // current normal attribute.
    EXPECT_EQ(trace_attr_at(0, 11), ATTR_NORMAL);
}

TEST_F(TraceTest, ClearAndResizeStartAtTheTopLeft)
{
    debug_window_open();
    console_trace("one\ntwo\nthr");
    // trace_clear blanks every row and returns the cursor to row 0, column 0.
    trace_clear();
    EXPECT_EQ(trace.row, 0);
    EXPECT_EQ(trace.col, 0);
    for (int r = 0; r < trace.rows; ++r)
        EXPECT_EQ(trace_row_text(r), std::string(TRACE_COLS, ' ')) << "row " << r;
    // Clearing traces a line feed per row, and the file receives what is traced.
    EXPECT_EQ(read_text(debug_file()), "one\ntwo\nthr" + std::string(static_cast<size_t>(trace.rows), '\n'));
    // Text traced after the clear starts at the top left.
    console_trace("next");
    EXPECT_EQ(trace_row_text(0).substr(0, 4), "next");

    // Resizing rebuilds the cells for the new row count, all blank, and text starts again at row
    // 0.
    trace_resize(12);
    EXPECT_EQ(trace.rows, 12);
    EXPECT_EQ(trace.cells.size(), 12u * TRACE_COLS);
    EXPECT_EQ(trace_row_text(0), std::string(TRACE_COLS, ' '));
    console_trace("top");
    EXPECT_EQ(trace_row_text(0).substr(0, 3), "top");
}

}  // namespace
