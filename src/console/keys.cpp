#include "console/keys.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "console/renderer.h"
#include "platform/clock.h"

InputState input;

namespace {
struct EventSources {
    EventSource list[EVENT_SOURCES_MAX];
    int count = 0;
} sources;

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

// Longest escape sequence read; anything longer is dropped as it comes.
constexpr int ESC_SEQUENCE_MAX = 32;

int function_key(int index) { return KEY_F1 + index * 0x100; }   // 0: F1 ... 9: F10

// "Esc [ n ~": the function keys of vt220-style terminals (11 to 15 also from rxvt).
int function_key_numbered(int n)
{
    static const int numbers[10] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21};
    for (int i = 0; i < 10; ++i)
        if (numbers[i] == n)
            return function_key(i);
    return NO_KEY;
}

// The rest of a control sequence after "Esc [": parameters, then one final byte.
int read_control_sequence(int (*next)(int wait_ms))
{
    int b = next(ESC_SEQUENCE_WAIT_MS);
    if (b == '[') {   // the Linux console's F1 to F5: "Esc [ [ A" to "Esc [ [ E"
        b = next(ESC_SEQUENCE_WAIT_MS);
        return b >= 'A' && b <= 'E' ? function_key(b - 'A') : NO_KEY;
    }
    int number = 0;
    bool plain_number = true;   // no modifier, no private marker
    for (int n = 0; n < ESC_SEQUENCE_MAX; ++n, b = next(ESC_SEQUENCE_WAIT_MS)) {
        if (b >= '0' && b <= '9')
            number = std::min(number * 10 + (b - '0'), 1000);
        else if (b >= 0x20 && b <= 0x3F)
            plain_number = false;
        else if (b >= 0x40 && b <= 0x7E)
            return b == '~' && plain_number ? function_key_numbered(number) : NO_KEY;
        else
            return NO_KEY;   // cut short, or no sequence at all
    }
    return NO_KEY;
}

// "Esc O x": F1 to F4 of xterm-style terminals, and the keypad's Enter.
int read_keypad_key(int b)
{
    if (b >= 'P' && b <= 'S')
        return function_key(b - 'P');
    return b == 'M' ? KEY_ENTER : NO_KEY;
}

bool in_event_wait = false;
}  // namespace

int read_escape_sequence(int (*next)(int wait_ms))
{
    int b = next(ESC_SEQUENCE_WAIT_MS);
    bool alt = false;   // Esc before the Esc of a sequence: Alt with a cursor or function key
    for (int n = 0; b == KEY_ESC && n < ESC_SEQUENCE_MAX; ++n) {
        alt = true;
        b = next(ESC_SEQUENCE_WAIT_MS);
    }
    if (b < 0)
        return KEY_ESC;   // the Esc key alone
    int key = NO_KEY;     // Alt with a character key
    if (b == '[')
        key = read_control_sequence(next);
    else if (b == 'O')
        key = read_keypad_key(next(ESC_SEQUENCE_WAIT_MS));
    return alt ? NO_KEY : key;
}

bool wait_events(uint32_t ms)
{
    if (in_event_wait || sources.count == 0 || input.input_ended || input.queue.full)
        return false;
    in_event_wait = true;
    const uint32_t start = clock_ms();
    const bool handled = poll_event_sources(static_cast<int>(std::min<uint32_t>(ms, INT32_MAX)));
    take_signals();
    in_event_wait = false;
    return handled || clock_ms() - start >= ms;
}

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
    sources = EventSources{};
}

bool add_event_source(EventSource source)
{
    if (sources.count == EVENT_SOURCES_MAX)
        return false;
    sources.list[sources.count++] = source;
    return true;
}

void remove_event_source(bool (*handle)(int wait_ms))
{
    EventSource* const end = sources.list + sources.count;
    sources.count = int(std::remove_if(sources.list, end, [&](const EventSource& s) { return s.handle == handle; }) -
                        sources.list);
}

bool poll_event_sources(int wait_ms)
{
    // A lone source waits in its own way (the tty's input goes through curses, which keeps
    // what it has read).
    if (sources.count == 1)
        return sources.list[0].handle(wait_ms);
    // Input a source holds already comes first; then wait for any descriptor, and let every
    // source take what came.
    bool handled = false;
    for (int i = 0; i < sources.count; ++i)
        handled |= sources.list[i].handle(0);
    if (handled || wait_ms <= 0 || sources.count == 0)
        return handled;
    pollfd fds[EVENT_SOURCES_MAX];
    for (int i = 0; i < sources.count; ++i)
        fds[i] = {sources.list[i].fd, POLLIN, 0};
    ::poll(fds, nfds_t(sources.count), wait_ms);
    for (int i = 0; i < sources.count; ++i)
        handled |= sources.list[i].handle(0);
    return handled;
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
    while (poll_event_sources(0)) {
    }
    take_signals();
}

void print_screen()
{
    if (renderer)
        renderer->print_screen();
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
        // Without a source of keys (no event source, or standard input at its end) no key can
        // ever come: answer as a closed window would, without touching the abort state.
        if (sources.count == 0 || input.input_ended)
            return KEY_ESC;
        poll_event_sources(EVENT_WAIT_MS);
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

bool pause_unless_aborted(uint32_t ms)
{
    constexpr uint32_t SLICE_MS = 10;   // how often the pause looks for Esc
    const uint32_t start = clock_ms();
    for (;;) {
        if (abort_requested())
            return false;
        const uint32_t elapsed = clock_ms() - start;
        if (elapsed >= ms)
            return true;
        sleep_ms(std::min(ms - elapsed, SLICE_MS));
    }
}
