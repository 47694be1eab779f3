// The modem command engine: sends a command text from the profile, then matches the modem's
// output against the expected reply without blocking, and shows the dialling progress.
//
// Command texts: "~" is a pause, "^x" stands for x AND 0x1F ("^M" carriage return, "^[" escape),
// a line feed is never sent. Reply texts use "^" the same way and end at a line feed.
#include <cstring>

#include "console/keys.h"
#include "console/screen.h"
#include "link/link.h"
#include "link/modem.h"
#include "platform/clock.h"

CallState call_state;

void arm_reply_deadline(uint32_t ticks)
{
    uint32_t now = tick_count();
    call_state.deadline_armed = now;
    call_state.reply_deadline = now + ticks;
}

bool reply_deadline_due()
{
    // Counted as time elapsed since the deadline was set, so that a tick count that wraps
    // (the millisecond clock does after about 49 days) still ends the wait.
    uint32_t now = tick_count();
    return now - call_state.deadline_armed >= call_state.reply_deadline - call_state.deadline_armed;
}

void modem_send_command(const char* command, const char* reply, uint16_t timeout_ticks)
{
    console_trace("\n");
    if (timeout_ticks != 0)
        link_purge();
    for (const char* p = command ? command : ""; *p; p++) {
        char c = *p;
        if (c == '~') {
            sleep_ms(TILDE_PAUSE_MS);
            continue;
        }
        if (c == '\n')
            continue;
        bool last = false;
        if (c == '^') {
            p++;
            if (*p == '\0') {
                c = 0;
                last = true;
            } else {
                c = static_cast<char>(*p & 0x1F);
            }
        }
        link_write_byte(static_cast<uint8_t>(c));
        char echo[2] = {c, '\0'};
        console_trace(echo);
        sleep_ms(COMMAND_BYTE_PAUSE_MS);
        if (last)
            break;
    }
    console_trace("\n");
    arm_reply_deadline(timeout_ticks);
    call_state.command_sent = call_state.deadline_armed;
    call_state.command_ticks = timeout_ticks;

    std::string& expect = call_state.expect_text;
    expect.clear();
    for (const char* p = reply ? reply : ""; *p && *p != '\n' && expect.size() < CALL_TEXT_MAX; p++) {
        if (*p == '^') {
            if (p[1] == '\0')
                break;   // a lone "^" at the end of a reply adds nothing
            p++;
            expect.push_back(static_cast<char>(*p & 0x1F));
        } else {
            expect.push_back(*p);
        }
    }
    call_state.call_step++;
    call_state.match_pos = 0;
}

// A modem (or a noisy line) that never falls silent must not hold the wait: the deadline is
// looked at for every byte, and partial matches extend it at most one reply tail past the
// command's own time-out.
bool reply_wait_over()
{
    const CallState& s = call_state;
    return reply_deadline_due() || tick_count() - s.command_sent >= s.command_ticks + REPLY_TAIL_TICKS;
}

void modem_poll_reply(uint32_t on_match, uint32_t on_timeout)
{
    CallState& s = call_state;
    uint8_t b;
    for (;;) {
        if (reply_wait_over()) {
            s.call_step = on_timeout;
            return;
        }
        if (!link_read_byte(&b))
            return;
        char echo[2] = {static_cast<char>(b), '\0'};
        console_trace(echo);
        if (s.match_pos < s.expect_text.size() && static_cast<char>(b) == s.expect_text[s.match_pos]) {
            s.match_pos++;
            arm_reply_deadline(REPLY_TAIL_TICKS);
            if (s.match_pos == s.expect_text.size()) {
                // Let the rest of the modem's result line go by before the next command.
                while (!reply_deadline_due())
                    link_read_byte(&b);
                s.call_step = on_match;
                return;
            }
        } else {
            // The byte that broke the match is not tried again as the start of a new one.
            s.match_pos = 0;
        }
    }
}

void show_dial_progress(const char* label, const char* number)
{
    CallState& s = call_state;
    uint32_t now = tick_count();
    if (now == s.last_progress_tick)
        return;
    uint16_t elapsed = static_cast<uint16_t>(now - s.dial_start_tick);
    uint32_t shown = elapsed / DIAL_TICKS_PER_DIGIT;
    std::string num = number ? number : "";
    std::string text;
    if (shown > num.size() + 2) {
        char spin = "\\|/-"[now & 3];
        char buf[128];
        std::snprintf(buf, sizeof buf, "%c %s - %s %c", spin, label ? label : "", num.c_str(), spin);
        text = buf;
    } else {
        text = "Dialing - " + num;
        if (text.size() > 10 + shown)
            text.resize(10 + shown);
    }
    if (s.status_callback)
        s.status_callback(text.c_str());
    s.last_progress_tick = now;
}
