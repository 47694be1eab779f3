// The call sequence: reset and set up the modem, call a pager first when there is one, dial the
// logger and wait for it; and the end of the call.
#include <cstring>

#include "console/keys.h"
#include "console/screen.h"
#include "link/link.h"
#include "link/modem.h"
#include "platform/clock.h"
#include "platform/options.h"

bool call_connected = false;
std::string init_reply;
std::string hangup_command;
uint32_t last_poll_tick = 0;

namespace {

constexpr uint32_t CALL_START_PAUSE_MS = 2000;     // ms before the first modem command
constexpr uint32_t RADIO_LINE_DROP_MS = 300;       // ms RTS/DTR stay low, then high, at a reset
constexpr uint32_t LOGGER_SETTLE_MS = 2000;        // ms after the connection before the load
constexpr uint32_t HANGUP_FRAME_PAUSE_MS = 1000;   // ms after the radio logger's end frame
constexpr uint16_t HAYES_CHAR_DELAY_MS = 30;       // ms between bytes on a telephone line
constexpr uint32_t PAGE_SPIN_PACE_MS = 10;         // ms between spinner updates while paging
constexpr uint32_t FRAME_QUIET_MS = 20;            // ms of silence that ends the logger's reply
constexpr uint32_t DRAIN_LIMIT_MS = 2000;          // ms at most spent discarding input
constexpr uint8_t RADIO_POLL_BIT = 0x80;
constexpr int RADIO_POLL_BURST = 3;
constexpr uint8_t HANGUP_FRAME_CHECK_BASE = 0xF3;
constexpr size_t HANGUP_FRAME_SIZE = 27;           // without its check byte

const char* const PAGE_MESSAGE_COMMAND = "ATDT1#1;^M";

void show_status(const char* text)
{
    if (call_state.status_callback)
        call_state.status_callback(text);
}

std::string limited(std::string s, size_t limit)
{
    if (s.size() > limit)
        s.resize(limit);
    return s;
}

// Discards input until the line has been quiet for quiet_ms (0: until a read finds nothing),
// but never for longer than DRAIN_LIMIT_MS.
void discard_input(uint32_t quiet_ms)
{
    uint32_t start = clock_ms();
    uint32_t last = start;
    uint8_t b;
    while (clock_ms() - start < DRAIN_LIMIT_MS) {
        if (link_read_byte(&b)) {
            last = clock_ms();
            continue;
        }
        if (clock_ms() - last >= quiet_ms)
            return;
    }
}

struct CallRun {
    ModemProfile profile;
    int reset_tries = RESET_TRIES;
    int init_cycles = INIT_CYCLES;
    bool dialled = false;
    bool pager_done = false;
    std::string logger_dial;
    std::string pager_dial;
    std::string connect_reply;
};

void step_reset(CallRun& r)
{
    const ModemCall& m = modem_call;
    if (r.reset_tries == 0 || r.init_cycles == 0) {
        call_state.call_step = STEP_FAILED;
        return;
    }
    show_status("Initialising Modem");
    console_trace("\n");
    console_trace(r.profile.modem_name.c_str());
    console_trace("\n");
    if (m.modem_kind == MODEM_RADIO) {
        link_set_rts(false);
        link_set_dtr(false);
        sleep_ms(RADIO_LINE_DROP_MS);
        link_set_rts(true);
        link_set_dtr(true);
        sleep_ms(RADIO_LINE_DROP_MS);
    }
    modem_send_command(r.profile.reset_command.c_str(), r.profile.reset_reply.c_str(), RESET_REPLY_TICKS);
    r.reset_tries--;
}

void step_init(CallRun& r)
{
    const ModemCall& m = modem_call;
    r.init_cycles--;
    r.reset_tries = RESET_TRIES;
    std::string command = r.profile.init_command;
    if (m.modem_kind == MODEM_RADIO && command.size() >= 7) {
        // The radio takes its channel and the logger radio's unit address in the set-up command.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%02u%02u", static_cast<unsigned>(m.radio_channel % 100),
                      static_cast<unsigned>(m.radio_unit % 100));
        std::string tail = command.size() > 11 ? command.substr(11) : std::string();
        command = command.substr(0, 7) + digits + tail;
    }
    init_reply = r.profile.init_reply;
    modem_send_command(command.c_str(), init_reply.c_str(), RESET_REPLY_TICKS);
}

void step_dial_setup(CallRun& r)
{
    const ModemCall& m = modem_call;
    r.dialled = true;
    const ModemProfile& p = r.profile;
    r.connect_reply = p.connect_reply;
    hangup_command = p.hangup_command + "~";
    if (m.modem_kind == MODEM_HAYES)
        r.logger_dial = limited(p.dial_prefix + m.dial_number + p.dial_suffix, JOINED_COMMAND_MAX);
    else
        r.logger_dial = limited(p.dial_prefix + p.dial_suffix, JOINED_COMMAND_MAX);
    r.pager_dial = limited(p.dial_prefix + m.pager_number + (m.pager_kind == PAGER_MOTOROLA ? ";" : "") +
                               p.dial_suffix,
                           JOINED_COMMAND_MAX);
    if (!m.pager_number.empty() && !r.pager_done) {
        const char* expected = m.pager_kind == PAGER_MOTOROLA ? init_reply.c_str() : "3";
        modem_send_command(r.pager_dial.c_str(), expected, PAGER_DIAL_TICKS);
        call_state.dial_start_tick = tick_count();
        r.init_cycles = INIT_CYCLES;
    } else {
        call_state.call_step = STEP_DIAL;
    }
}

void step_page_wait(CallRun& r)
{
    const ModemCall& m = modem_call;
    show_dial_progress("PAGING", m.pager_number.c_str());
    modem_poll_reply(STEP_RESET, STEP_RESET);
    if (call_state.call_step != STEP_RESET)
        return;
    if (m.pager_kind == PAGER_MOTOROLA)
        send_page_message();
    link_open(m.modem_port, options.modem_baud);
    r.pager_done = true;
}

void step_ring_wait(CallRun&)
{
    const ModemCall& m = modem_call;
    show_dial_progress("RINGING", m.dial_number.c_str());
    if (m.modem_kind == MODEM_HAYES) {
        modem_poll_reply(STEP_CONNECTED, STEP_RESET);
        return;
    }
    // The radio modem forwards our poll bytes to the logger's radio; the radio's answer to its
    // unit address has bit 7 set.
    uint32_t now = tick_count();
    if (now != last_poll_tick) {
        for (int i = 0; i < RADIO_POLL_BURST; i++)
            link_write_byte(static_cast<uint8_t>(RADIO_POLL_BIT | m.radio_unit));
        last_poll_tick = now;
    }
    uint8_t b;
    if (link_read_byte(&b)) {
        if (b & 0x80) {
            trace_hex_byte(static_cast<uint8_t>(b & 0x7F));
            call_state.call_step = STEP_CONNECTED;
            return;
        }
        char echo[2] = {static_cast<char>(b), '\0'};
        console_trace(echo);
    }
    // Also when bytes keep coming: a radio that forwards noise must not hold the wait.
    if (reply_deadline_due())
        call_state.call_step = STEP_RESET;
}

int end_connected()
{
    call_connected = true;
    link_state.char_delay_ms = modem_call.modem_kind == MODEM_HAYES ? HAYES_CHAR_DELAY_MS : 0;
    return CALL_CONNECTED;
}

// The logger-wait step: returns true when the call has ended connected.
bool step_logger_wait()
{
    ModemCall& m = modem_call;
    if (m.logger_answers || reply_deadline_due()) {
        sleep_ms(LOGGER_SETTLE_MS);
        m.logger_answers = true;
        trace_printf("Tarnex Logger Connected\n");
        return true;
    }
    uint8_t b;
    if (!link_read_byte(&b))
        return false;
    trace_hex_byte(b);
    if (b == '.') {
        show_status("QUENDORIAN");
        console_trace("\n");
        return true;
    }
    if (b & 0x80)
        link_write_byte(0x80);
    return false;
}

}  // namespace

int modem_connect(void (*status)(const char* text), bool from_list)
{
    const ModemCall& m = modem_call;
    sleep_ms(CALL_START_PAUSE_MS);
    CallRun r;
    r.init_cycles = from_list ? 1 : INIT_CYCLES;
    call_connected = false;
    if (status)
        call_state.status_callback = status;

    if (!load_call_profile(m.modem_kind, &r.profile))
        return CALL_NO_PROFILE;

    call_state.call_step = STEP_RESET;
    r.reset_tries = RESET_TRIES;
    link_open(m.pager_port, options.modem_baud);

    for (;;) {
        if (abort_requested() || call_state.call_step == STEP_FAILED)
            break;
        switch (call_state.call_step) {
        case STEP_RESET: step_reset(r); break;
        case STEP_RESET_WAIT: modem_poll_reply(STEP_INIT, STEP_RESET); break;
        case STEP_INIT: step_init(r); break;
        case STEP_INIT_WAIT: modem_poll_reply(STEP_DIAL_SETUP, STEP_RESET); break;
        case STEP_DIAL_SETUP: step_dial_setup(r); break;
        case STEP_PAGE_WAIT: step_page_wait(r); break;
        case STEP_DIAL:
            modem_send_command(r.logger_dial.c_str(), r.connect_reply.c_str(),
                               m.modem_kind == MODEM_HAYES ? HAYES_DIAL_TICKS : RADIO_DIAL_TICKS);
            call_state.dial_start_tick = tick_count();
            break;
        case STEP_RING_WAIT: step_ring_wait(r); break;
        case STEP_CONNECTED:
            console_trace("\n");
            show_status("Waiting For Logger");
            call_state.call_step = STEP_LOGGER_WAIT;
            arm_reply_deadline(LOGGER_READY_TICKS);
            break;
        case STEP_LOGGER_WAIT:
            if (step_logger_wait())
                return end_connected();
            break;
        default:
            call_state.call_step = STEP_FAILED;   // no such step: give up rather than spin
            break;
        }
    }

    show_status("Resetting Modem");
    modem_send_command(hangup_command.c_str(), "", 0);
    show_status("Modem Reset");
    if (abort_requested())
        return CALL_ABORTED;
    if (r.dialled) {
        show_status("Logger Not Responding");
        return CALL_LOGGER_NOT_RESPONDING;
    }
    show_status("Modem Not Responding");
    return CALL_MODEM_NOT_RESPONDING;
}

void send_page_message()
{
    CallState& s = call_state;
    s.dial_start_tick = 0;
    uint32_t pause_ticks = static_cast<uint32_t>(modem_call.page_pause_s) * TICKS_PER_SECOND;
    uint32_t start = tick_count();
    while (tick_count() - start < pause_ticks && !abort_requested()) {
        show_dial_progress("PAGING", "");
        sleep_ms(PAGE_SPIN_PACE_MS);
    }
    start = tick_count();
    while (tick_count() - start < PAGE_SEND_TICKS && !abort_requested()) {
        modem_send_command(PAGE_MESSAGE_COMMAND, init_reply.c_str(), PAGE_REPLY_TICKS);
        s.call_step = STEP_RESET;
        while (s.call_step == STEP_RESET && !abort_requested()) {
            show_dial_progress("PAGING", "");
            modem_poll_reply(STEP_PAGE_WAIT, STEP_PAGE_WAIT);
        }
    }
    s.call_step = STEP_RESET;
}

void send_hangup_frame()
{
    discard_input(0);
    console_trace("TX- ");
    uint8_t frame[HANGUP_FRAME_SIZE] = {};
    frame[0] = 0x0D;   // start
    frame[1] = 0x00;   // command: end of session
    frame[2] = 0x1D;
    frame[3] = 0x00;
    // The 23 payload bytes stay zero; the check byte covers whatever is sent.
    for (uint8_t b : frame)
        trace_hex_byte(b);
    link_write_bytes(frame, sizeof frame);
    uint8_t b;
    if (link_read_byte(&b))
        discard_input(FRAME_QUIET_MS);
    uint8_t sum = 0;
    for (size_t i = 1; i < sizeof frame; i++)
        sum = static_cast<uint8_t>(sum + frame[i]);
    uint8_t check = static_cast<uint8_t>(HANGUP_FRAME_CHECK_BASE - sum);
    link_write_byte(check);
    trace_hex_byte(check);
    console_trace("\n");
}

void modem_hangup()
{
    if (!modem_call.logger_answers && call_connected) {
        send_hangup_frame();
        sleep_ms(HANGUP_FRAME_PAUSE_MS);
    }
    modem_send_command(hangup_command.c_str(), "", 0);
}
