// Temporary weak stand-ins for the console, keys, options, image, link and session services
// the loaders use, until their own modules land on main. Each one does the least that lets
// the loaders run in unit tests; the real definitions replace them.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "load/pending.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "session/options.h"
#include "session/session.h"

#define WEAK __attribute__((weak))

// ---- options ----
WEAK SessionOptions options;
WEAK void options_reset()
{
    if (options.phone_list)
        std::fclose(options.phone_list);
    options = SessionOptions{};
}

// ---- image ----
WEAK FirmwareImage primary_image;
WEAK FirmwareImage second_image;
WEAK ImageInfo image_info;
WEAK UpdateHeader update_header;
WEAK void image_info_reset() { image_info = ImageInfo{}; }
WEAK void load_image(uint16_t, bool) {}
WEAK uint16_t export_bin() { return 1; }
WEAK uint16_t export_hex() { return 1; }
WEAK uint32_t signature_code_start(const FirmwareSignature& s)
{
    return s.code_start[0] | s.code_start[1] << 8 | s.code_start[2] << 16;
}
WEAK uint32_t signature_code_end(const FirmwareSignature& s)
{
    return s.code_end[0] | s.code_end[1] << 8 | s.code_end[2] << 16;
}
WEAK uint16_t signature_level(const FirmwareSignature& s)
{
    return (s.flags & 1) ? 1 + ((s.options >> 2) & 3) : 0;
}

// ---- keys and time ----
WEAK InputState input;
WEAK void keys_reset() { input = InputState{}; }
WEAK void pump_events() {}
WEAK int push_key(int key)
{
    KeyQueue& q = input.queue;
    if (q.full)
        return 0;
    q.keys[q.write] = static_cast<int16_t>(key);
    q.write = (q.write + 1) % KEY_QUEUE_SIZE;
    q.empty = false;
    q.full = q.write == q.read;
    return 1;
}
WEAK int wait_key()
{
    KeyQueue& q = input.queue;
    if (q.empty)
        return KEY_ESC;
    int key = q.keys[q.read];
    q.read = (q.read + 1) % KEY_QUEUE_SIZE;
    q.full = false;
    q.empty = q.read == q.write;
    return key;
}
WEAK bool abort_requested()
{
    KeyQueue& q = input.queue;
    if (!q.empty) {
        int i = q.read;
        do {
            if (q.keys[i] == KEY_ESC)
                input.escape_seen = true;
            i = (i + 1) % KEY_QUEUE_SIZE;
        } while (i != q.write);
    }
    return input.window_closing || input.escape_seen;
}
WEAK void flush_keys() { input.queue = KeyQueue{}; }
WEAK uint32_t tick_count() { return clock_ms() / TICK_MS; }

// ---- console model ----
WEAK Screen screen;
WEAK void console_reset()
{
    for (auto& row : screen.cells)
        for (auto& c : row)
            c = BLANK_CELL;
    for (auto& b : screen.bars)
        b = ProgressBar{};
}
WEAK void console_status(int row, const char* text)
{
    if (row < 0 || row >= SCREEN_ROWS)
        return;
    char plain[SCREEN_COLS + 1];
    size_t n = 0;
    for (const char* p = text; *p && n < SCREEN_COLS; ++p) {
        if (*p == ATTR_ESCAPE) {
            if (p[1])
                ++p;
            continue;
        }
        plain[n++] = *p;
    }
    for (auto& c : screen.cells[row])
        c = BLANK_CELL;
    size_t start = (SCREEN_COLS - n) / 2;
    for (size_t i = 0; i < n; ++i)
        screen.cells[row][start + i] = (ATTR_NORMAL << 8) | static_cast<uint8_t>(plain[i]);
    screen.bars[row].shown = false;
}
WEAK std::string console_row_text(int row)
{
    std::string s;
    for (auto c : screen.cells[row])
        s += static_cast<char>(c & 0xFF);
    return s;
}
WEAK std::string console_row_trimmed(int row)
{
    std::string s = console_row_text(row);
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}
WEAK void console_progress(int row, uint32_t done, uint32_t total, int icon)
{
    if (row < 0 || row >= SCREEN_ROWS || total == 0)
        return;
    screen.bars[row].shown = true;
    screen.bars[row].icon = icon;
}
WEAK int link_icon() { return 1; }
WEAK void console_trace(const char*) {}
WEAK void trace_printf(const char*, ...) {}
WEAK uint8_t trace_hex_byte(uint8_t byte) { return byte; }
WEAK void console_beep() {}

// ---- session ----
WEAK void upload_log_printf(const char*, ...) {}
WEAK void end_session(const char* message)
{
    if (message) {
        console_status(3, message);
        if (options.phone_list)
            return;
        options.result_code = 1;
    }
    process_exit(options.result_code);
}

// ---- link ----
WEAK Link link_state;
WEAK void link_attach_peer(LinkPeer* peer)
{
    link_state.peer = peer;
    link_state.peer_open = false;
}
WEAK bool link_open(uint16_t port, uint32_t baud)
{
    if (!link_state.peer)
        return false;
    link_state.peer_open = true;
    link_state.port = port;
    link_state.baud = baud;
    return true;
}
WEAK void link_close() { link_state.peer_open = false; }
WEAK void link_hangup_close() { link_state.peer_open = false; }
WEAK bool link_is_open() { return link_state.peer_open; }
WEAK uint8_t link_write_byte(uint8_t byte)
{
    if (link_state.peer_open)
        link_state.peer->on_write(link_state.peer->ctx, &byte, 1);
    if (link_state.char_delay_ms)
        sleep_ms(link_state.char_delay_ms);
    return byte;
}
WEAK const char* link_write_text(const char* text)
{
    for (const char* p = text; *p; ++p)
        link_write_byte(static_cast<uint8_t>(*p));
    return text;
}
WEAK void link_write_bytes(const void* data, size_t length)
{
    if (link_state.peer_open)
        link_state.peer->on_write(link_state.peer->ctx, static_cast<const uint8_t*>(data), length);
}
WEAK bool link_read_byte(uint8_t* out)
{
    if (link_state.peer_open && link_state.peer->read(link_state.peer->ctx, out))
        return true;
    sleep_ms(LINK_READ_TIMEOUT_MS);
    return false;
}
WEAK void link_purge()
{
    uint8_t b;
    if (link_state.peer_open)
        while (link_state.peer->read(link_state.peer->ctx, &b)) {
        }
}
WEAK void link_flush() {}
WEAK void link_set_dtr(bool) {}
WEAK void link_set_rts(bool) {}
