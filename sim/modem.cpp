// Modems in front of a logger.
//
// Hayes telephone modem (--mode hayes). Command mode: a line is collected up to CR and taken
// from its "AT"; lines without "AT" are ignored, as modems do. Echo is off (E0) unless turned on.
// Commands: Z (reset), H (hang up), E, V (verbose or numeric results), X, Q, L, M, &x, S r=v,
// S r?, D (dial: T/P/W/"," modifiers, digits, "*", "#", a trailing ";" stays in command mode),
// O (back on line), A (no call to answer). Results after --reply-ms: OK, CONNECT (with the
// speed from X1 on), NO CARRIER, ERROR, or digits 0, 1, 3, 4 with V0. A dial of the logger's
// number connects after --connect-ms; the modem then passes bytes both ways to the logger
// until the escape: one second of silence, "+++", one second of silence ("OK", on-line
// command mode; ATO goes back, ATH or ATZ ends the call).
//
// Radio modem (--mode radio), as set up by the default RADIO.DAT: "$" ESC opens its set-up
// dialogue ("Y/N " prompt); "NBNENNY<channel><unit>$NF" sets the channel and the logger
// radio's unit (two digits each) and prompts "Y/N " again; "Y" CR opens the radio link. Over
// the link a poll byte 0x80|unit (for the configured channel and unit) is answered by the
// logger's radio with 0x80|unit, after which the logger sends "." and everything passes through.
//
// Faults: modem-silent (answers nothing), modem-ignore:N (the first N commands go unanswered),
// modem-garble:N (the first N answers come out garbled), no-carrier:N (the first N logger
// dials end in NO CARRIER; radio: the first N poll bursts go unanswered).
#include "sim.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace sim {
namespace {

constexpr std::size_t command_line_max = 80;   // a longer command line is an error
constexpr ms_t escape_guard_ms = 1000;         // S12 = 50: silence around "+++"
constexpr ms_t radio_answer_ms = 60;           // the logger's radio answers a poll
constexpr ms_t logger_dot_ms = 400;            // then the logger says it is there

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Output of the modem itself, with the faults that act on it.
struct ModemBase {
    const Options& opt;
    LinePort line;
    Device logger;
    std::multimap<ms_t, std::vector<std::uint8_t>> due;   // answers waiting for their time
    unsigned commands = 0;
    unsigned answers = 0;
    unsigned garbled = 0;
    std::vector<std::string> log;                          // JSON objects

    ModemBase(const Options& o, LinePort l) : opt(o), line(std::move(l)) {}

    bool silent() const { return has_fault(opt, "modem-silent"); }

    // Counts a command; false when it is to go unanswered.
    bool take_command(const std::string& text) {
        ++commands;
        log.push_back("{\"t_ms\":" + std::to_string(line.now()) + ",\"command\":" + json_quote(text) + "}");
        if (silent()) return false;
        auto ignore = fault_first(opt, "modem-ignore");
        return !(ignore && commands <= *ignore);
    }

    void answer(const std::string& text, ms_t delay) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        ++answers;
        auto garble = fault_first(opt, "modem-garble");
        if (garble && answers <= *garble) {
            for (auto& b : bytes) b = static_cast<std::uint8_t>((b ^ 0x5A) | 0x80);
            ++garbled;
        }
        due.emplace(line.now() + delay, std::move(bytes));
    }

    void send_due() {
        ms_t now = line.now();
        while (!due.empty() && due.begin()->first <= now) {
            auto bytes = std::move(due.begin()->second);
            due.erase(due.begin());
            line.send(bytes.data(), bytes.size());
        }
    }

    std::string base_report() const {
        std::string s = "\"commands\":" + std::to_string(commands) + ",\"garbled_answers\":" + std::to_string(garbled) +
                        ",\"command_log\":[";
        for (std::size_t i = 0; i < log.size(); ++i) s += (i ? "," : "") + log[i];
        return s + "]";
    }
};

// ---- Hayes ----

enum class HayesState { COMMAND, DIALLING, ONLINE, ONLINE_COMMAND };

struct Hayes : ModemBase {
    HayesState state = HayesState::COMMAND;
    std::string buffer;
    bool echo = false;
    bool verbose = true;
    unsigned x_level = 4;
    std::map<unsigned, unsigned> sregs;
    PagerService pager;
    bool has_pager = false;
    // Dialling.
    ms_t dial_done_at = 0;
    enum class DialKind { LOGGER, PAGER, NO_CARRIER } dialling = DialKind::LOGGER;
    bool dial_semicolon = false;
    unsigned logger_dials = 0;
    unsigned connects = 0;
    unsigned escapes = 0;
    unsigned hangups = 0;
    // Escape detection on line.
    ms_t last_rx = -escape_guard_ms;
    unsigned pluses = 0;
    ms_t plus_at = 0;

    Hayes(const Options& o, LinePort l) : ModemBase(o, std::move(l)) {}

    void result(int code, const std::string& verbose_text) {
        if (verbose) answer("\r\n" + verbose_text + "\r\n", opt.reply_ms);
        else answer(std::to_string(code) + "\r", opt.reply_ms);
    }

    void end_call() {
        if (state == HayesState::ONLINE || state == HayesState::ONLINE_COMMAND) ++hangups;
        if (pager.off_hook) pager.hang_up();
        state = HayesState::COMMAND;
        if (logger.connected) logger.connected();   // the next call meets a fresh logger
    }

    void dial(const std::string& rest) {
        std::string digits;
        bool semicolon = false;
        for (char c : rest) {
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') digits += c;
            else if (c == ';') semicolon = true;
        }
        // Tones keyed in while a pager call is up: the page message.
        if (pager.off_hook) {
            pager.tones(digits);
            result(0, "OK");
            return;
        }
        dial_semicolon = semicolon;
        state = HayesState::DIALLING;
        dial_done_at = line.now() + opt.connect_ms;
        if (has_pager && digits == pager.number) {
            dialling = DialKind::PAGER;
            PagerResult r = pager.dial(digits, semicolon, line.now());
            if (r == PagerResult::CLEARED) dialling = DialKind::NO_CARRIER;
            return;
        }
        ++logger_dials;
        auto nc = fault_first(opt, "no-carrier");
        bool wrong_number = !opt.dial_number.empty() && digits != opt.dial_number;
        if (semicolon) dialling = DialKind::PAGER;   // dialled, back in command mode with OK
        else dialling = (wrong_number || (nc && logger_dials <= *nc)) ? DialKind::NO_CARRIER : DialKind::LOGGER;
    }

    void finish_dial() {
        switch (dialling) {
        case DialKind::PAGER:
            state = HayesState::COMMAND;
            result(0, "OK");
            break;
        case DialKind::NO_CARRIER:
            state = HayesState::COMMAND;
            result(3, "NO CARRIER");
            break;
        case DialKind::LOGGER:
            state = HayesState::ONLINE;
            ++connects;
            if (logger.connected) logger.connected();
            if (x_level == 0) result(1, "CONNECT");
            else result(1, "CONNECT " + std::to_string(opt.baud ? opt.baud : 9600));
            last_rx = line.now();
            pluses = 0;
            break;
        }
    }

    void execute(const std::string& raw) {
        std::string text = upper(raw);
        auto at = text.find("AT");
        if (at == std::string::npos) return;   // not a command line
        if (!take_command(raw.substr(at))) return;
        std::string cmd = text.substr(at + 2);
        std::size_t i = 0;
        auto number = [&]() {
            unsigned v = 0;
            while (i < cmd.size() && std::isdigit(static_cast<unsigned char>(cmd[i])))
                v = std::min(v * 10 + static_cast<unsigned>(cmd[i++] - '0'), 1000000u);
            return v;
        };
        while (i < cmd.size()) {
            char c = cmd[i++];
            switch (c) {
            case ' ': break;
            case 'Z':
                end_call();
                echo = false;
                verbose = true;
                x_level = 4;
                sregs.clear();
                break;
            case 'H': number(); end_call(); break;
            case 'E': echo = number() != 0; break;
            case 'V': verbose = number() != 0; break;
            case 'X': x_level = number(); break;
            case 'Q': case 'L': case 'M': number(); break;
            case '&':
                if (i < cmd.size()) ++i;
                number();
                break;
            case 'S': {
                unsigned reg = number();
                if (i < cmd.size() && cmd[i] == '=') {
                    ++i;
                    sregs[reg] = number();
                } else if (i < cmd.size() && cmd[i] == '?') {
                    ++i;
                    char v[8];
                    std::snprintf(v, sizeof v, "%03u", sregs.count(reg) ? sregs[reg] : 0u);
                    answer(std::string("\r\n") + v + "\r\n", opt.reply_ms);
                } else {
                    result(4, "ERROR");
                    return;
                }
                break;
            }
            case 'D':
                dial(cmd.substr(i));
                return;   // a dial ends the command line
            case 'O':
                if (state == HayesState::ONLINE_COMMAND) {
                    state = HayesState::ONLINE;
                    result(1, "CONNECT");
                } else {
                    result(3, "NO CARRIER");
                }
                return;
            case 'A':
                result(3, "NO CARRIER");
                return;
            default:
                result(4, "ERROR");
                return;
            }
        }
        result(0, "OK");
    }

    void receive(std::uint8_t b) {
        ms_t now = line.now();
        if (state == HayesState::ONLINE) {
            // "+++" counts only after a second of silence and with the pluses close together.
            if (b == '+' && (pluses ? now - plus_at < escape_guard_ms : now - last_rx >= escape_guard_ms)) {
                ++pluses;
                plus_at = now;
            } else {
                pluses = 0;
            }
            last_rx = now;
            if (logger.receive) logger.receive(b);
            return;
        }
        if (state == HayesState::DIALLING) {
            // Any key aborts a dial.
            state = HayesState::COMMAND;
            if (pager.off_hook) pager.hang_up();
            result(3, "NO CARRIER");
            return;
        }
        if (echo && !silent()) line.send(&b, 1);
        if (b == '\r') {
            std::string text = buffer;
            buffer.clear();
            if (text.size() > command_line_max) {
                if (take_command(text)) result(4, "ERROR");
                return;
            }
            execute(text);
        } else if (b == '\n') {
        } else if (b == 8) {
            if (!buffer.empty()) buffer.pop_back();
        } else if (buffer.size() <= command_line_max) {
            buffer += static_cast<char>(b);
        }
    }

    void tick() {
        ms_t now = line.now();
        if (state == HayesState::DIALLING && now >= dial_done_at) finish_dial();
        if (state == HayesState::ONLINE && pluses == 3 && now - plus_at >= escape_guard_ms) {
            pluses = 0;
            ++escapes;
            state = HayesState::ONLINE_COMMAND;
            result(0, "OK");
        }
        send_due();
        if (logger.tick) logger.tick();
    }

    std::string report() const {
        static const char* names[] = {"command", "dialling", "online", "online_command"};
        std::string s = "\"modem\":{\"kind\":\"hayes\",\"state\":\"" + std::string(names[static_cast<int>(state)]) +
                        "\",\"logger_dials\":" + std::to_string(logger_dials) + ",\"connects\":" + std::to_string(connects) +
                        ",\"escapes\":" + std::to_string(escapes) + ",\"hangups\":" + std::to_string(hangups) + "," +
                        base_report() + "}";
        if (has_pager) s += "," + pager.report();
        if (logger.report) {
            std::string inner = logger.report();
            if (!inner.empty()) s += "," + inner;
        }
        return s;
    }
};

// ---- Radio ----

enum class RadioState { IDLE, MENU, CONFIGURED, LINKED };

struct Radio : ModemBase {
    RadioState state = RadioState::IDLE;
    std::string buffer;
    std::uint8_t prev = 0;
    unsigned channel = 0, unit = 0;
    bool logger_radio_up = false;   // the logger's radio answered a poll
    bool dot_sent = false;
    ms_t dot_at = 0;
    unsigned poll_bytes = 0;
    unsigned bursts_seen = 0;
    ms_t last_poll = -1000;
    unsigned end_frames = 0;
    std::vector<std::uint8_t> frame_tail;   // the last bytes the link carried, for the end frame

    Radio(const Options& o, LinePort l) : ModemBase(o, std::move(l)) {}

    void prompt() { answer("Y/N ", opt.reply_ms); }

    bool for_us() const {
        return (opt.channel == 0 || opt.channel == channel) && unit == opt.unit;
    }

    void linked_byte(std::uint8_t b) {
        ms_t now = line.now();
        if (!logger_radio_up && (b & 0x80)) {
            ++poll_bytes;
            if (now - last_poll > 20) {   // a new burst
                ++bursts_seen;
                last_poll = now;
                auto nc = fault_first(opt, "no-carrier");
                bool answer_it = !silent() && for_us() && (b & 0x7F) == unit && !(nc && bursts_seen <= *nc);
                if (answer_it) {
                    logger_radio_up = true;
                    std::uint8_t reply = static_cast<std::uint8_t>(0x80 | unit);
                    due.emplace(now + radio_answer_ms, std::vector<std::uint8_t>{reply});
                    dot_at = now + radio_answer_ms + logger_dot_ms;
                }
            }
            return;
        }
        if (!logger_radio_up) return;
        // The logger's end-of-session frame: 0x0D 0x00 0x1D 0x00, 23 bytes, check byte.
        frame_tail.push_back(b);
        if (frame_tail.size() > 28) frame_tail.erase(frame_tail.begin());
        if (frame_tail.size() == 28 && frame_tail[0] == 0x0D && frame_tail[1] == 0x00 && frame_tail[2] == 0x1D) {
            std::uint8_t sum = 0;
            for (std::size_t i = 1; i < 27; ++i) sum = static_cast<std::uint8_t>(sum + frame_tail[i]);
            if (static_cast<std::uint8_t>(0xF3 - sum) == frame_tail[27]) {
                ++end_frames;
                frame_tail.clear();
                logger_radio_up = false;
                dot_sent = false;
                if (logger.connected) logger.connected();
                return;
            }
        }
        if (logger.receive) logger.receive(b);
    }

    void receive(std::uint8_t b) {
        if (b == 0x1B && prev == '$') {   // "$" ESC: the set-up dialogue, from any state
            prev = b;
            buffer.clear();
            state = RadioState::MENU;
            logger_radio_up = false;
            dot_sent = false;
            if (take_command("$^[")) prompt();
            return;
        }
        prev = b;
        if (state == RadioState::LINKED) {
            linked_byte(b);
            return;
        }
        if (state == RadioState::IDLE) return;
        if (b == '\r' || b == '\n') {
            std::string text = upper(buffer);
            buffer.clear();
            if (state == RadioState::CONFIGURED && text == "Y") {
                if (take_command("Y")) state = RadioState::LINKED;
            }
            return;
        }
        if (buffer.size() < command_line_max) buffer += static_cast<char>(b);
        std::string text = upper(buffer);
        // NBNENNY<cc><uu>$NF: the set-up line, complete at its "$NF".
        if (text.size() == 14 && text.starts_with("NBNENNY") && text.ends_with("$NF") &&
            std::all_of(text.begin() + 7, text.begin() + 11, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            buffer.clear();
            if (!take_command(text)) return;
            channel = static_cast<unsigned>(std::stoi(text.substr(7, 2)));
            unit = static_cast<unsigned>(std::stoi(text.substr(9, 2)));
            state = RadioState::CONFIGURED;
            prompt();
        }
    }

    void tick() {
        ms_t now = line.now();
        if (logger_radio_up && !dot_sent && now >= dot_at) {
            dot_sent = true;
            std::uint8_t dot = '.';
            due.emplace(now, std::vector<std::uint8_t>{dot});
        }
        send_due();
        if (logger.tick) logger.tick();
    }

    std::string report() const {
        static const char* names[] = {"idle", "menu", "configured", "linked"};
        std::string s = "\"modem\":{\"kind\":\"radio\",\"state\":\"" + std::string(names[static_cast<int>(state)]) +
                        "\",\"channel\":" + std::to_string(channel) + ",\"unit\":" + std::to_string(unit) +
                        ",\"poll_bytes\":" + std::to_string(poll_bytes) + ",\"poll_bursts\":" + std::to_string(bursts_seen) +
                        ",\"logger_radio_up\":" + (logger_radio_up ? "true" : "false") +
                        ",\"end_frames\":" + std::to_string(end_frames) + "," + base_report() + "}";
        if (logger.report) {
            std::string inner = logger.report();
            if (!inner.empty()) s += "," + inner;
        }
        return s;
    }
};

// The logger behind a modem speaks only while the call (or radio link) is up.
template <class M>
Device wrap(std::shared_ptr<M> m, LinePort line, const Options& opt, bool (*passes)(const M&)) {
    LinePort logger_line = line;
    std::weak_ptr<M> weak = m;
    logger_line.send = [weak, passes, send = line.send](const std::uint8_t* p, std::size_t n) {
        auto self = weak.lock();
        if (self && passes(*self)) send(p, n);
    };
    logger_line.hang_up = [] {};
    m->logger = make_logger(opt, logger_line);
    Device d;
    d.receive = [m](std::uint8_t b) { m->receive(b); };
    d.tick = [m] { m->tick(); };
    d.connected = [m] {};
    d.report = [m] { return m->report(); };
    d.finish = [m] { return m->logger.finish ? m->logger.finish() : true; };
    d.baud = opt.baud_given ? opt.baud : 0;
    return d;
}

}  // namespace

Device make_hayes_modem(const Options& opt, LinePort line) {
    auto m = std::make_shared<Hayes>(opt, line);
    if (!opt.pager.empty()) {
        m->has_pager = true;
        m->pager.kind = opt.pager;
        m->pager.number = opt.pager_number;
    }
    return wrap<Hayes>(m, line, opt, [](const Hayes& h) { return h.state == HayesState::ONLINE; });
}

Device make_radio_modem(const Options& opt, LinePort line) {
    auto m = std::make_shared<Radio>(opt, line);
    return wrap<Radio>(m, line, opt, [](const Radio& r) { return r.state == RadioState::LINKED && r.dot_sent; });
}

}  // namespace sim
