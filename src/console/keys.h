// The key queue, the event pump and the abort test.
#pragma once
#include <termios.h>
#include <cstdint>

constexpr int KEY_QUEUE_SIZE = 16;
constexpr int KEY_ESC = 27;
constexpr int KEY_ENTER = 13;
constexpr int KEY_BACKSPACE = 8;
constexpr int KEY_CTRL_P = 0x10;
constexpr int KEY_F1 = 0x3B00;
constexpr int KEY_F2 = 0x3C00;
constexpr int KEY_F3 = 0x3D00;
constexpr int NO_KEY = -1;       // what a terminal sent is no key of ours: nothing is queued
// After the Esc byte, the rest of a key's escape sequence follows at once; an Esc with nothing
// after it for this long is the Esc key itself.
constexpr int ESC_SEQUENCE_WAIT_MS = 50;
constexpr uint32_t QUIET_ESC_WINDOW_MS = 700;   // triple Esc in quiet mode, each within this
constexpr uint32_t TICK_MS = 55;

struct KeyQueue {
    int16_t keys[KEY_QUEUE_SIZE] = {};
    int read = 0;
    int write = 0;
    bool empty = true;
    bool full = false;
};

struct InputState {
    KeyQueue queue;
    bool window_closing = false;
    bool escape_seen = false;
    bool close_disabled = false;
    int escape_count = 0;
    uint32_t last_key_ms = 0;
    bool input_ended = false;    // plain renderer: standard input is at its end
};
extern InputState input;

void keys_reset();               // tests: start state

// A source of events: a descriptor and what handles its input. handle deals with what is
// pending (keys go to push_key, close requests to request_close), waiting at most wait_ms for
// the first event (0 never waits); true when it handled one. A source whose descriptor stays
// readable must take what is there. The renderer adds its input when it opens; fd -1 is a
// source without a descriptor, which is only ever waited on alone.
struct EventSource {
    int fd;
    bool (*handle)(int wait_ms);
};
constexpr int EVENT_SOURCES_MAX = 8;
// False when EVENT_SOURCES_MAX sources are in already.
bool add_event_source(EventSource source);
void remove_event_source(bool (*handle)(int wait_ms));
// Handles the sources' events, waiting at most wait_ms for the first; true when one was handled.
bool poll_event_sources(int wait_ms);
// Handles every pending event of every source, without waiting.
void pump_events();
int push_key(int key);           // Ctrl+P prints the screen at once
void print_screen();
int wait_key();
bool abort_requested();
void flush_keys();
uint32_t tick_count();
void request_close();            // the window's close request
// Takes a pending close signal and tells whether the window is closing. Modal dialogs read
// keys themselves and use it to give up when the user asks to close.
bool close_pending();
// Handles events for at most ms: what a real sleep does with its time, so that keys are read
// (and stamped) as they arrive. False when there is nothing to wait on (no renderer, standard
// input at its end, a full queue).
bool wait_events(uint32_t ms);
// Waits ms, ending early on Esc or the close request; false when one ended it.
bool pause_unless_aborted(uint32_t ms);
// Reads the rest of what a terminal sent after an Esc byte: next gives the next byte, or a
// negative value when none comes within wait_ms. Returns KEY_ESC for the Esc key alone, the
// key code of a function key, KEY_ENTER for the keypad's Enter, and NO_KEY for anything else
// (Alt with a key, cursor keys, sequences we do not know), which has then been read whole.
int read_escape_sequence(int (*next)(int wait_ms));
void install_close_signals();    // SIGINT, SIGTERM and SIGHUP become the close request
// What the forced end (the third close signal) puts back before the process goes: the
// terminal mode of standard input as it was, and a text for the screen (leaving the full-screen
// mode). Set by the renderer that changed them; nullptr forgets them.
void set_forced_end_restore(const termios* saved, const char* screen_text);
