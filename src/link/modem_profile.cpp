// Call targets ("R" + what the user typed), the modem profile files and the opening of the
// link to the modem.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "console/screen.h"
#include "link/link.h"
#include "link/modem.h"
#include "platform/files.h"
#include "platform/options.h"

ModemCall modem_call;
std::string call_text;

namespace {

// Set when the profile of a kind was missing and could not be created: the call then runs on
// the built-in defaults held in memory.
bool builtin_profile[2] = {false, false};

// Leading decimal digits of s as a 16-bit value (0 when there are none). Wraps like a 16-bit
// store of the number, never overflows.
uint16_t decimal_value(const std::string& s, size_t from = 0)
{
    uint32_t v = 0;
    for (size_t i = from; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++)
        v = (v * 10 + static_cast<uint32_t>(s[i] - '0')) & 0xFFFF;
    return static_cast<uint16_t>(v);
}

const char* const HAYES_DEFAULTS[PROFILE_LINES] = {
    "HAYES Modem", "~~~+++~~~^MATZH0^M", "OK", "ATX0E0S0=1S7=60^M", "OK",
    "ATDT", "^M", "CONNECT", "~~~+++~~~^MATZH0^M",
};
const char* const RADIO_DEFAULTS[PROFILE_LINES] = {
    "RADIO modem", "$^[", "Y/N ", "NBNENNY0201$NF", "Y/N ", "Y^M", "", ".", "",
};

const char* const* defaults_of(ModemKind kind)
{
    return kind == MODEM_RADIO ? RADIO_DEFAULTS : HAYES_DEFAULTS;
}

// Skips white space, then reads an unsigned decimal number. False (nothing consumed beyond the
// white space) when no digit follows. Saturates instead of overflowing.
bool read_number(std::FILE* f, uint32_t* out)
{
    int c;
    do
        c = std::fgetc(f);
    while (c != EOF && std::isspace(c));
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF)
            std::ungetc(c, f);
        return false;
    }
    uint64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX)
            v = UINT32_MAX;
        c = std::fgetc(f);
    }
    if (c != EOF)
        std::ungetc(c, f);
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

const char* modem_kind_name(ModemKind kind) { return kind == MODEM_RADIO ? "Radio" : "Hayes"; }

const char* pager_kind_name(PagerKind kind)
{
    switch (kind) {
    case PAGER_BT: return "BT";
    case PAGER_MOTOROLA: return "Motorola";
    default: return "";
    }
}

const char* profile_file_name(ModemKind kind) { return kind == MODEM_RADIO ? "RADIO.DAT" : "MODEM.DAT"; }

ModemProfile default_profile(ModemKind kind)
{
    const char* const* d = defaults_of(kind);
    ModemProfile p;
    p.modem_name = d[0];
    p.reset_command = d[1];
    p.reset_reply = d[2];
    p.init_command = d[3];
    p.init_reply = d[4];
    p.dial_prefix = d[5];
    p.dial_suffix = d[6];
    p.connect_reply = d[7];
    p.hangup_command = d[8];
    return p;
}

std::string default_profile_text(ModemKind kind)
{
    std::string text;
    for (int i = 0; i < PROFILE_LINES; i++) {
        text += defaults_of(kind)[i];
        text += '\n';
    }
    return text;
}

bool read_limited_line(std::FILE* f, size_t limit, std::string* line)
{
    line->clear();
    int c = std::fgetc(f);
    if (c == EOF)
        return false;
    bool cut = false;
    while (c != EOF && c != '\n') {
        if (line->size() < limit)
            line->push_back(static_cast<char>(c));
        else
            cut = true;
        c = std::fgetc(f);
    }
    // A file written with CR LF line ends: the CR belongs to the line end, not to the text.
    if (!cut && c == '\n' && !line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

void read_modem_profile(std::FILE* f, ModemProfile* p)
{
    std::string* fields[PROFILE_LINES] = {
        &p->modem_name, &p->reset_command, &p->reset_reply, &p->init_command, &p->init_reply,
        &p->dial_prefix, &p->dial_suffix, &p->connect_reply, &p->hangup_command,
    };
    for (int i = 0; i < PROFILE_LINES; i++) {
        size_t limit = PROFILE_LINE_MAX;
        if (i == 4)
            limit = INIT_REPLY_MAX;
        else if (i == 8)
            limit = HANGUP_COMMAND_MAX;
        std::string line;
        read_limited_line(f, PROFILE_LINE_MAX, &line);
        if (line.size() > limit)
            line.resize(limit);
        *fields[i] = line;
    }
    uint32_t v;
    if (!read_number(f, &v))
        return;
    p->has_profile_baud = true;
    p->profile_baud = v;
    if (!read_number(f, &v))
        return;
    p->has_page_pause = true;
    p->page_pause_s = static_cast<uint16_t>(v > UINT16_MAX ? UINT16_MAX : v);
}

bool read_phone_list_line(std::FILE* f, std::string* line)
{
    return read_limited_line(f, PHONE_LIST_LINE_MAX, line);
}

bool load_call_profile(ModemKind kind, ModemProfile* profile)
{
    FilePtr f = open_file(profile_file_name(kind), "r");
    if (f) {
        *profile = ModemProfile{};
        read_modem_profile(f.get(), profile);
        return true;
    }
    if (builtin_profile[kind] && !file_exists(profile_file_name(kind))) {
        *profile = default_profile(kind);
        return true;
    }
    return false;
}

namespace {

// A number is spliced into a modem command, where "^x" and "~" are command escapes and a
// control byte could end the dial command and start another ("G12^MAT&F&W" would reset the
// modem's stored settings): only printable characters other than those two are kept.
void keep_dialling_characters(std::string* number)
{
    std::erase_if(*number, [](char c) { return c < 0x20 || c > 0x7E || c == '^' || c == '~'; });
}

}  // namespace

void set_call_target(const char* text)
{
    ModemCall& m = modem_call;
    m.logger_answers = false;
    std::string whole = text ? text : "";
    if (whole.size() > CALL_TEXT_MAX)
        whole.resize(CALL_TEXT_MAX);
    m.call_text = whole;
    call_text = whole;

    std::string t = whole.empty() ? std::string() : whole.substr(1);
    if (t.empty() || t.size() > 2) {
        m.modem_kind = MODEM_HAYES;
        m.logger_answers = true;
        m.dial_number = t.substr(0, DIAL_NUMBER_MAX);
        trace_printf("Calling Tarnex Logger\n");
    } else {
        m.modem_kind = MODEM_RADIO;
        m.radio_unit = 1;
        m.radio_channel = static_cast<uint8_t>(decimal_value(t) & 0xFF);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(m.radio_channel));
        m.dial_number = digits;
        size_t at = t.find('@');
        if (at != std::string::npos)
            m.modem_port = decimal_value(t, at + 1);
    }

    m.pager_number.clear();
    m.pager_kind = PAGER_NONE;

    size_t star = m.dial_number.find('*');
    if (star != std::string::npos && m.dial_number.size() - star > 2) {
        m.dial_number.resize(star);
        std::string pager = whole.substr(whole.find('*') + 1);
        if (!pager.empty() && pager[0] == 'M') {
            m.pager_kind = PAGER_MOTOROLA;
            pager.erase(0, 1);
        } else {
            m.pager_kind = PAGER_BT;
        }
        m.pager_number = pager.substr(0, DIAL_NUMBER_MAX);
        size_t at = m.pager_number.find('@');
        if (at != std::string::npos) {
            m.pager_port = decimal_value(m.pager_number, at + 1);
            m.pager_number.resize(at);
        }
    }

    size_t at = m.dial_number.find('@');
    if (at != std::string::npos) {
        m.modem_port = decimal_value(m.dial_number, at + 1);
        m.dial_number.resize(at);
    }
    keep_dialling_characters(&m.dial_number);
    keep_dialling_characters(&m.pager_number);
}

int open_modem_link()
{
    ModemCall& m = modem_call;
    m.page_pause_s = DEFAULT_PAGE_PAUSE_S;
    const char* name = profile_file_name(m.modem_kind);
    FilePtr f = open_file(name, "r");
    if (f) {
        builtin_profile[m.modem_kind] = false;
        ModemProfile p;
        read_modem_profile(f.get(), &p);
        if (p.has_page_pause)
            m.page_pause_s = p.page_pause_s;
    } else if (!file_exists(name)) {
        // "x": never replace a file that appeared meanwhile or that only could not be read.
        FilePtr out = open_file(name, "wx");
        bool created = out != nullptr;
        std::string text = default_profile_text(m.modem_kind);
        bool written = created && std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
        if (created && std::fclose(out.release()) != 0)
            written = false;
        if (created && !written)
            std::remove(name);   // a half-written profile would later be read as the real one
        builtin_profile[m.modem_kind] = !written;
        if (!written)
            trace_printf("Cannot create %s, using built-in settings\n", name);
    }

    if (m.modem_port == 0)
        m.modem_port = options.port;
    if (m.pager_port == 0)
        m.pager_port = m.modem_port;

    if (m.modem_port == 0)
        trace_printf("%s TCP\n", "Modem on");
    else
        trace_printf("%s %s COM%u at %u %s\n", "Modem on", modem_kind_name(m.modem_kind),
                     static_cast<unsigned>(m.modem_port), static_cast<unsigned>(options.modem_baud), "baud");
    if (m.pager_kind != PAGER_NONE)
        trace_printf("%s %s COM%u at %u %s\n", "Pager on", pager_kind_name(m.pager_kind),
                     static_cast<unsigned>(m.pager_port), static_cast<unsigned>(options.modem_baud), "baud");

    return link_open(m.modem_port, options.modem_baud) ? 0 : 1;
}

void modem_reset()
{
    modem_call = ModemCall{};
    call_text.clear();
    builtin_profile[MODEM_HAYES] = builtin_profile[MODEM_RADIO] = false;
    call_state = CallState{};
    call_connected = false;
    init_reply.clear();
    hangup_command.clear();
    last_poll_tick = 0;
}
