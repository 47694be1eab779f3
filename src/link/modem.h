// Modem profiles, call targets, the modem command engine and the call sequence.
//
// A logger in the field is reached through a Hayes telephone modem (optionally after a BT or
// Motorola pager has been called) or through a radio modem on a numbered channel. The dispatcher
// calls, in this order: set_call_target, open_modem_link, modem_connect, (the load), modem_hangup.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// ---- Call target and profile files ----

enum ModemKind : uint8_t { MODEM_HAYES = 0, MODEM_RADIO = 1 };
enum PagerKind : uint8_t { PAGER_NONE = 0, PAGER_BT = 1, PAGER_MOTOROLA = 2 };

constexpr size_t CALL_TEXT_MAX = 79;        // characters kept of a call target text
constexpr size_t DIAL_NUMBER_MAX = 19;      // characters of a logger or pager number
constexpr size_t PROFILE_LINE_MAX = 78;     // characters of a profile line before its line feed
constexpr size_t INIT_REPLY_MAX = 19;       // characters kept of the initialisation reply
constexpr size_t HANGUP_COMMAND_MAX = 77;   // characters of the hang-up line, before the "~"
constexpr size_t JOINED_COMMAND_MAX = 79;   // a dial command built from several profile lines
constexpr size_t PHONE_LIST_LINE_MAX = 39;  // characters of a telephone-number list line
constexpr uint16_t DEFAULT_PAGE_PAUSE_S = 5;
constexpr int PROFILE_LINES = 9;

struct ModemCall {
    std::string call_text;          // as handed over, at most CALL_TEXT_MAX characters
    ModemKind modem_kind = MODEM_HAYES;
    std::string dial_number;        // Hayes: the number; Radio: the channel as two digits
    bool logger_answers = false;    // the logger answers the call itself
    uint8_t radio_channel = 0;
    uint8_t radio_unit = 1;
    PagerKind pager_kind = PAGER_NONE;
    std::string pager_number;
    uint16_t modem_port = 0;        // kept from call to call; 0 until set
    uint16_t pager_port = 0;        // kept from call to call; 0 until set
    uint16_t page_pause_s = DEFAULT_PAGE_PAUSE_S;
};
extern ModemCall modem_call;

// "R<number>..." as last given to set_call_target (the same text as modem_call.call_text).
extern std::string call_text;

// The nine text lines of a profile file and the two numbers after them.
struct ModemProfile {
    std::string modem_name;
    std::string reset_command;
    std::string reset_reply;
    std::string init_command;
    std::string init_reply;         // at most INIT_REPLY_MAX characters
    std::string dial_prefix;
    std::string dial_suffix;
    std::string connect_reply;
    std::string hangup_command;     // as in the file, without the "~" the call sequence appends
    bool has_profile_baud = false;
    uint32_t profile_baud = 0;      // read but not used: every call brings its own speed
    bool has_page_pause = false;
    uint16_t page_pause_s = 0;
};

const char* modem_kind_name(ModemKind kind);      // "Hayes", "Radio"
const char* pager_kind_name(PagerKind kind);      // "BT", "Motorola"
const char* profile_file_name(ModemKind kind);    // "MODEM.DAT", "RADIO.DAT"
ModemProfile default_profile(ModemKind kind);
std::string default_profile_text(ModemKind kind); // the nine lines as the created file holds them

// Reads one line of at most `limit` characters. The line feed ends the line and is not kept
// (nor a carriage return just before it); characters beyond the limit are dropped up to the
// line feed. False at the end of the file with nothing read.
bool read_limited_line(std::FILE* f, size_t limit, std::string* line);
// Reads a profile: nine lines, then up to two whitespace-separated decimal numbers.
void read_modem_profile(std::FILE* f, ModemProfile* profile);
// The next line of a telephone-number list, at most PHONE_LIST_LINE_MAX characters, without
// its line end. False at the end of the list.
bool read_phone_list_line(std::FILE* f, std::string* line);

// Profile of the kind for the call sequence: the file when it can be read, else the built-in
// defaults when the file could not be created (open_modem_link), else false.
bool load_call_profile(ModemKind kind, ModemProfile* profile);

void set_call_target(const char* text);
int open_modem_link();                        // nonzero: the modem's port could not be opened

// ---- Command engine ----

constexpr uint32_t TILDE_PAUSE_MS = 500;       // a "~" in a command: ms of silence
constexpr uint32_t COMMAND_BYTE_PAUSE_MS = 50; // ms after each command byte
constexpr uint32_t DIAL_TICKS_PER_DIGIT = 6;   // dial progress: ticks per shown digit
constexpr uint32_t REPLY_TAIL_TICKS = 6;       // ticks allowed after each matching reply byte

struct CallState {
    uint32_t call_step = 0;
    uint32_t reply_deadline = 0;     // ticks
    uint32_t deadline_armed = 0;     // tick at which reply_deadline was set
    uint32_t command_sent = 0;       // tick at which the last command's reply wait began
    uint32_t command_ticks = 0;      // that command's own time-out
    std::string expect_text;         // decoded, at most CALL_TEXT_MAX characters
    uint16_t match_pos = 0;
    uint32_t dial_start_tick = 0;
    uint32_t last_progress_tick = 0;
    void (*status_callback)(const char* text) = nullptr;
};
extern CallState call_state;

void modem_send_command(const char* command, const char* reply, uint16_t timeout_ticks);
void modem_poll_reply(uint32_t on_match, uint32_t on_timeout);
void show_dial_progress(const char* label, const char* number);
// Sets reply_deadline to now + ticks.
void arm_reply_deadline(uint32_t ticks);
// True once reply_deadline has been reached (also if the tick count wrapped meanwhile).
bool reply_deadline_due();

// ---- Call sequence ----

enum CallStep : uint32_t {
    STEP_RESET = 0,
    STEP_RESET_WAIT = 1,
    STEP_INIT = 2,
    STEP_INIT_WAIT = 3,
    STEP_DIAL_SETUP = 4,
    STEP_PAGE_WAIT = 5,
    STEP_DIAL = 6,
    STEP_RING_WAIT = 7,
    STEP_CONNECTED = 8,
    STEP_LOGGER_WAIT = 9,
    STEP_FAILED = 10,
};

constexpr int CALL_CONNECTED = 0;
constexpr int CALL_ABORTED = 2;
constexpr int CALL_NO_PROFILE = 3;
constexpr int CALL_MODEM_NOT_RESPONDING = 4;
constexpr int CALL_LOGGER_NOT_RESPONDING = 5;

constexpr uint16_t RESET_REPLY_TICKS = 36;      // about 2 s for "OK" after a reset or set-up
constexpr uint16_t PAGER_DIAL_TICKS = 546;      // about 30 s for the pager's answer
constexpr uint16_t HAYES_DIAL_TICKS = 1092;     // about 60 s from dialling to CONNECT
constexpr uint16_t RADIO_DIAL_TICKS = 1274;     // about 70 s for the logger's radio to answer
constexpr uint16_t LOGGER_READY_TICKS = 273;    // about 15 s for a radio logger's "."
constexpr uint16_t PAGE_SEND_TICKS = 364;       // about 20 s of repeated page messages
constexpr uint16_t PAGE_REPLY_TICKS = 182;      // about 10 s for each page message's reply
constexpr uint32_t TICKS_PER_SECOND = 18;
constexpr int INIT_CYCLES = 3;
constexpr int RESET_TRIES = 3;

extern bool call_connected;
extern std::string init_reply;       // line 5 of the profile as last read
extern std::string hangup_command;   // line 9 with "~" appended, as last read (kept across calls)
extern uint32_t last_poll_tick;

// status: shows a text on the status row (null keeps the previous one). from_list: the number
// comes from a telephone-number list (one initialisation cycle instead of three).
int modem_connect(void (*status)(const char* text), bool from_list);
void modem_hangup();
void send_page_message();
void send_hangup_frame();

// Tests: start values of the call target, engine and call records (ports included).
void modem_reset();
