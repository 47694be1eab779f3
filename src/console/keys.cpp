#include "console/keys.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "console/renderer.h"
#include "console/screen.h"
#include "platform/clock.h"

InputState input;

namespace {
volatile std::sig_atomic_t close_signals = 0;

// Read by the signal handler, which may only make plain system calls.
termios forced_end_termios;
volatile std::sig_atomic_t forced_end_has_termios = 0;
char forced_end_text[128];
volatile std::sig_atomic_t forced_end_text_length = 0;

void on_close_signal(int)
{
    // The first request asks the session to end by its own path; a third one ends the process
    // at once, so that nobody is ever stuck with a loader that does not listen; the terminal
    // is left as it was found.
    close_signals = close_signals + 1;
    if (close_signals >= 3) {
        if (forced_end_text_length > 0)
            (void)!::write(1, forced_end_text, static_cast<size_t>(forced_end_text_length));
        if (forced_end_has_termios)
            ::tcsetattr(0, TCSANOW, &forced_end_termios);
        ::_exit(1);
    }
}

void take_signals()
{
    if (close_signals && !input.window_closing)
        input.window_closing = true;
}

// How long wait_key sleeps in one event wait before it looks at the signals again.
constexpr int EVENT_WAIT_MS = 100;
}  // namespace

void install_close_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_close_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: a blocking wait returns and sees the request
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void set_forced_end_restore(const termios* saved, const char* screen_text)
{
    forced_end_has_termios = 0;
    forced_end_text_length = 0;
    if (saved) {
        forced_end_termios = *saved;
        forced_end_has_termios = 1;
    }
    if (screen_text) {
        size_t n = std::min(std::strlen(screen_text), sizeof forced_end_text);
        std::memcpy(forced_end_text, screen_text, n);
        forced_end_text_length = static_cast<std::sig_atomic_t>(n);
    }
}

void keys_reset()
{
    input = InputState{};
    close_signals = 0;
}

void request_close() { input.window_closing = true; }

bool close_pending()
{
    take_signals();
    return input.window_closing;
}

void pump_events()
{
    take_signals();
    if (renderer)
        while (renderer->poll(0)) {
        }
    take_signals();
}

int push_key(int key)
{
    if (input.close_disabled) {
        uint32_t now = clock_ms();
        if (!(key == KEY_ESC && now - input.last_key_ms <= QUIET_ESC_WINDOW_MS))
            input.escape_count = 0;
        input.last_key_ms = now;
        if (key == KEY_ESC && ++input.escape_count < 3)
            key = 0;
    }
    if (key == KEY_CTRL_P)
        print_screen();
    if (key & 0xFF00) {
        push_key(0);
        key = (key >> 8) & 0xFF;
    }
    KeyQueue& q = input.queue;
    if (!q.full) {
        q.keys[q.write] = static_cast<int16_t>(key);
        q.write = (q.write + 1) % KEY_QUEUE_SIZE;
        q.full = q.write == q.read;
        q.empty = false;
    }
    return key;
}

int wait_key()
{
    take_signals();
    if (input.window_closing)
        return KEY_ESC;
    KeyQueue& q = input.queue;
    while (q.empty) {
        // Without a source of keys (no renderer, or standard input at its end) no key can
        // ever come: answer as a closed window would, without touching the abort state.
        if (!renderer || input.input_ended)
            return KEY_ESC;
        renderer->poll(EVENT_WAIT_MS);
        take_signals();
        if (input.window_closing)
            return KEY_ESC;
    }
    int key = q.keys[q.read];
    q.read = (q.read + 1) % KEY_QUEUE_SIZE;
    q.empty = q.read == q.write;
    q.full = false;
    return key;
}

bool abort_requested()
{
    pump_events();
    const KeyQueue& q = input.queue;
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

void flush_keys()
{
    input.queue = KeyQueue{};
}

uint32_t tick_count()
{
    pump_events();
    return clock_ms() / TICK_MS;
}
