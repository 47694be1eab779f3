// Pager services reached through the Hayes modem before the logger is called.
//   BT: the service takes the call, plays its announcement and clears the line; the modem
//       reports NO CARRIER (numeric result 3).
//   Motorola: dialled with a trailing ";" so the modem stays in command mode with the line up;
//       the service answers (the modem says OK) and then takes the page message keyed in as
//       tone digits ("ATDT1#1;"), each answered OK, until the modem hangs up.
#include "sim.h"

namespace sim {

PagerResult PagerService::dial(const std::string& digits, bool stay_in_command_mode, ms_t now) {
    calls.push_back("{\"t_ms\":" + std::to_string(now) + ",\"number\":" + json_quote(digits) + "}");
    if (kind == "bt") return PagerResult::CLEARED;
    if (!stay_in_command_mode) return PagerResult::CLEARED;   // a Motorola service wants tones
    off_hook = true;
    message.clear();
    return PagerResult::LINE_UP;
}

void PagerService::tones(const std::string& digits) {
    if (!off_hook) return;
    message += digits;
    pages_keyed++;
}

void PagerService::hang_up() {
    if (off_hook && !message.empty()) messages.push_back(message);
    off_hook = false;
    message.clear();
}

std::string PagerService::report() const {
    std::string s = "\"pager\":{\"kind\":\"" + kind + "\",\"number\":" + json_quote(number) + ",\"calls\":[";
    for (std::size_t i = 0; i < calls.size(); ++i) s += (i ? "," : "") + calls[i];
    s += "],\"tone_commands\":" + std::to_string(pages_keyed) + ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) s += (i ? "," : "") + json_quote(messages[i]);
    s += "]}";
    return s;
}

}  // namespace sim
