// The ROM monitor (Atmel's SAM-BA boot program) of the Omnark's chip, reached over USB serial:
// its text commands "N#", "T#", "W<addr>,<value>#", "w<addr>,#", "S<addr>,<len>#" (then the
// raw data) and "G<addr>#"; the applets it runs, modelled through their mailbox (INIT, WRITE
// into the internal flash, GPNVM); and the reset, after which the chip boots from its flash
// (the ARM logger's own boot-loader, with the firmware just written) or into the monitor again.
#include "sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

namespace sim {
namespace {

constexpr std::uint32_t flash_base = 0x00400000;
constexpr std::size_t default_flash_size = 0x200000;
constexpr std::size_t ram_out_size = 0x100000;
constexpr std::size_t max_command = 64;  // longer commands are malformed
constexpr std::uint32_t block_size = 4096;

// The applets' mailbox (32-bit little-endian words from the applet's start + 0x40).
constexpr std::uint32_t mailbox_offset = 0x40;
constexpr std::uint32_t applet_init = 0x00;
constexpr std::uint32_t applet_write = 0x02;
constexpr std::uint32_t applet_gpnvm = 0x06;
constexpr std::uint32_t status_ok = 0x00;
constexpr std::uint32_t status_write_fail = 0x02;
constexpr std::uint32_t status_fail = 0x0F;
constexpr unsigned gpnvm_bits = 9;
constexpr std::uint32_t boot_from_flash = 1u << 1;  // GPNVM bit 1

// Reset controller control register: key 0xA5 in the top byte, bit 0 resets the processor.
constexpr std::uint32_t reset_key = 0xA5;
constexpr std::uint32_t processor_reset = 1u << 0;

struct Chip {
    std::uint32_t ram_base;
    std::uint32_t reset_register;
};
constexpr Chip chips[] = {{0x20400000, 0x400E1800}, {0x20000000, 0x400E1400}};

enum class State { MONITOR, GONE, LOGGER, LOCKED };

struct Applet {
    std::uint32_t bytes = 0;   // sent by the Send data command that started at its address
    bool initialised = false;  // INIT has run since then
};

struct Samba {
    const Options& opt;
    LinePort line;
    Chip chip;

    std::vector<std::uint8_t> flash;  // at flash_base
    // Everything but the flash, in 4 KiB blocks created on first write; the rest reads 0.
    std::map<std::uint32_t, std::array<std::uint8_t, block_size>> memory;
    std::map<std::uint32_t, Applet> applets;  // by start address
    std::uint32_t gpnvm = 0;
    bool terminal = false;

    // Command being received; a Send data command's bytes still to come.
    std::string command;
    bool overlong = false;
    std::uint32_t data_at = 0;
    std::uint32_t data_left = 0;

    State state = State::MONITOR;
    bool silent = false;
    ms_t back_at = 0;           // while GONE: when the USB function is back
    bool boots_flash = false;   // while GONE: it comes back as the logger
    std::shared_ptr<Options> logger_opt;
    Device logger;              // the firmware's boot-loader once the chip has booted its flash

    // Report.
    unsigned resets = 0;
    unsigned flash_bytes_written = 0;
    unsigned out_of_range_bytes = 0;
    unsigned flash_bus_writes = 0;
    unsigned ignored_bytes = 0;
    std::vector<std::string> commands;
    std::vector<std::string> applet_calls;
    std::vector<std::string> faults_fired;

    Samba(const Options& o, LinePort l) : opt(o), line(std::move(l)), chip(chips[o.samba_row == 2 ? 1 : 0]) {}

    std::string stamp() const { return "{\"t_ms\":" + std::to_string(line.now()); }
    void note_fault(const std::string& kind) { faults_fired.push_back(stamp() + ",\"kind\":" + json_quote(kind) + "}"); }
};

std::string hex32(std::uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

bool in_flash(const Samba& m, std::uint32_t address) { return address - flash_base < m.flash.size(); }

std::uint8_t load(const Samba& m, std::uint32_t address) {
    if (in_flash(m, address)) return m.flash[address - flash_base];
    auto it = m.memory.find(address / block_size);
    return it == m.memory.end() ? 0 : it->second[address % block_size];
}

// The flash is written only by an applet; a bus write to it changes nothing.
void store(Samba& m, std::uint32_t address, std::uint8_t value) {
    if (in_flash(m, address)) {
        ++m.flash_bus_writes;
        return;
    }
    auto [it, created] = m.memory.try_emplace(address / block_size);
    if (created) it->second.fill(0);
    it->second[address % block_size] = value;
}

std::uint32_t load_word(const Samba& m, std::uint32_t address) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t(load(m, address + i)) << (8 * i);
    return v;
}

void store_word(Samba& m, std::uint32_t address, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) store(m, address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

void send_text(Samba& m, const std::string& text) {
    m.line.send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void note_command(Samba& m, const std::string& text, const std::string& what, const std::string& extra = "") {
    m.commands.push_back(m.stamp() + ",\"command\":" + json_quote(text) + ",\"what\":" + json_quote(what) + extra + "}");
}

// The chip's USB function leaves the port table; the monitor comes back under its own line,
// the firmware under the logger's.
void leave_port_table(Samba& m, bool comes_back, bool as_logger) {
    if (comes_back && m.line.re_enumerate_as && m.opt.port_number) {
        if (as_logger)
            m.line.re_enumerate_as(m.opt.return_number.value_or(*m.opt.port_number + 1), m.opt.return_description);
        else
            m.line.re_enumerate_as(*m.opt.port_number, m.opt.description);
    } else if (m.line.re_enumerate) {
        m.line.re_enumerate(comes_back);
    }
}

// A write of the reset controller's control register.
std::string reset(Samba& m, std::uint32_t value) {
    if (value >> 24 != reset_key) return "reset refused: key";
    if (!(value & processor_reset)) return "reset: processor not reset";
    if (has_fault(m.opt, "no-reset")) {
        m.note_fault("no-reset");
        return "reset ignored: fault";
    }
    ++m.resets;
    m.boots_flash = m.gpnvm & boot_from_flash;
    // An erased vector table sends the processor into a lock-up: nothing comes back.
    bool erased = std::all_of(m.flash.begin(), m.flash.begin() + 8, [](std::uint8_t b) { return b == 0xFF; });
    if (m.boots_flash && erased) {
        m.state = State::LOCKED;
        leave_port_table(m, false, false);
        return "reset: erased flash, locked up";
    }
    m.state = State::GONE;
    m.back_at = m.line.now() + m.opt.return_ms;
    leave_port_table(m, true, m.boots_flash);
    return m.boots_flash ? "reset: boots from flash" : "reset: boots the monitor";
}

// The chip is back on USB after a reset.
void come_back(Samba& m) {
    if (!m.boots_flash) {
        m.state = State::MONITOR;
        m.terminal = false;
        m.command.clear();
        m.overlong = false;
        m.data_left = 0;
        for (auto& [address, applet] : m.applets) applet.initialised = false;
        return;
    }
    auto o = std::make_shared<Options>(m.opt);
    o->mode = "arm";
    o->memory_in.clear();
    o->memory_base = flash_base;
    o->flash_size = m.flash.size();
    o->ram_out.clear();  // the RAM image stays the monitor's
    o->description = m.opt.return_description;
    m.logger_opt = o;
    m.logger = make_arm_logger(*o, m.line, m.flash);
    if (m.line.set_baud) m.line.set_baud(m.logger.baud);
    m.state = State::LOGGER;
}

// G: the applet at `address` runs the command in its mailbox and returns to the monitor.
void run_applet(Samba& m, std::uint32_t address) {
    auto it = m.applets.find(address);
    std::string call = m.stamp() + ",\"address\":\"" + hex32(address) + "\"";
    if (it == m.applets.end()) {
        m.applet_calls.push_back(call + ",\"command\":\"no applet\"}");
        return;
    }
    Applet& applet = it->second;
    const std::uint32_t mailbox = address + mailbox_offset;
    const std::uint32_t code = load_word(m, mailbox);
    const std::uint32_t a0 = load_word(m, mailbox + 0x08);
    const std::uint32_t a1 = load_word(m, mailbox + 0x0C);
    const std::uint32_t a2 = load_word(m, mailbox + 0x10);
    std::uint32_t status = status_fail;
    std::string name = "code " + hex32(code);
    if (code == applet_init) {
        name = "init";
        applet.initialised = true;
        status = status_ok;
    } else if (code == applet_write) {
        name = "write";
        if (applet.initialised) {
            // Buffer a0 in RAM, a1 bytes, to flash offset a2.
            std::uint64_t room = a2 < m.flash.size() ? m.flash.size() - a2 : 0;
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(a1, room));
            for (std::uint32_t i = 0; i < n; ++i) m.flash[a2 + i] = load(m, a0 + i);
            m.flash_bytes_written += n;
            m.out_of_range_bytes += a1 - n;
            store_word(m, mailbox + 0x08, n);
            status = n == a1 ? status_ok : status_write_fail;
        }
    } else if (code == applet_gpnvm) {
        name = "gpnvm";
        // a0: 1 sets, 0 clears bit a1.
        if (applet.initialised && a1 < gpnvm_bits && a0 <= 1) {
            if (a0) m.gpnvm |= 1u << a1;
            else m.gpnvm &= ~(1u << a1);
            status = status_ok;
        }
    }
    store_word(m, mailbox + 0x04, status);
    m.applet_calls.push_back(call + ",\"applet_bytes\":" + std::to_string(applet.bytes) + ",\"command\":\"" + name +
                             "\",\"arg0\":\"" + hex32(a0) + "\",\"arg1\":\"" + hex32(a1) + "\",\"arg2\":\"" +
                             hex32(a2) + "\",\"status\":" + std::to_string(status) + "}");
}

// 1 to 8 upper-case hexadecimal digits.
bool parse_hex(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') value = value << 4 | std::uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F') value = value << 4 | std::uint32_t(c - 'A' + 10);
        else return false;
    }
    return true;
}

// One command, without its '#'.
void execute(Samba& m, const std::string& cmd) {
    const std::string text = cmd + "#";
    if (m.overlong || cmd.empty()) {
        note_command(m, text, "malformed");
        return;
    }
    const char letter = cmd[0];
    const std::string rest = cmd.substr(1);
    const auto comma = rest.find(',');
    const std::string first = rest.substr(0, comma);
    const std::string second = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const bool has_comma = comma != std::string::npos;
    std::uint32_t address = 0, value = 0;
    const bool address_ok = parse_hex(first, address);
    const bool value_ok = parse_hex(second, value);

    if ((letter == 'N' || letter == 'T') && rest.empty()) {
        m.terminal = letter == 'T';
        send_text(m, "\n\r");
        note_command(m, text, m.terminal ? "terminal" : "non-interactive");
    } else if (letter == 'W' && address_ok && has_comma && value_ok) {
        if (address == m.chip.reset_register) {
            note_command(m, text, reset(m, value));
            if (m.state != State::MONITOR) return;  // no prompt from a chip that is gone
        } else {
            store_word(m, address, value);
            note_command(m, text, "write-word");
        }
    } else if (letter == 'w' && address_ok && has_comma && second.empty()) {
        // The word as it lies in memory: least significant byte first; in terminal mode as text.
        std::uint32_t word = load_word(m, address);
        if (m.terminal) {
            send_text(m, "\n\r0x" + hex32(word));
        } else {
            std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                     static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
            m.line.send(bytes, 4);
        }
        note_command(m, text, "read-word", ",\"value\":\"" + hex32(word) + "\"");
    } else if (letter == 'S' && address_ok && has_comma && value_ok) {
        m.data_at = address;
        m.data_left = value;
        if (value) m.applets[address] = Applet{value, false};
        note_command(m, text, "send-data", ",\"bytes\":" + std::to_string(value));
    } else if (letter == 'G' && address_ok && !has_comma) {
        if (has_fault(m.opt, "ignore-go")) {
            m.note_fault("ignore-go");
            note_command(m, text, "go ignored: fault");
        } else {
            note_command(m, text, "go");
            run_applet(m, address);
        }
    } else {
        note_command(m, text, "malformed");
        return;
    }
    if (m.terminal && m.data_left == 0) send_text(m, "\n\r>");
}

void catch_up(Samba& m) {
    if (m.state == State::GONE && m.line.now() >= m.back_at) come_back(m);
}

void receive(Samba& m, std::uint8_t b) {
    catch_up(m);
    if (m.state == State::LOGGER) {
        m.logger.receive(b);
        return;
    }
    if (m.state != State::MONITOR || m.silent) {
        ++m.ignored_bytes;
        return;
    }
    if (has_fault(m.opt, "no-monitor")) {
        m.silent = true;
        m.note_fault("no-monitor");
        ++m.ignored_bytes;
        return;
    }
    if (m.data_left) {
        store(m, m.data_at++, b);
        if (--m.data_left == 0 && m.terminal) send_text(m, "\n\r>");
        return;
    }
    if (b == '#') {
        execute(m, m.command);
        m.command.clear();
        m.overlong = false;
        return;
    }
    if (m.command.empty() && (b == '\r' || b == '\n' || b == ' ')) return;  // between commands
    if (m.command.size() < max_command) m.command += static_cast<char>(b);
    else m.overlong = true;
}

std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\n" : "") + items[i];
    return out + "]";
}

std::string report(const Samba& m) {
    static const char* states[] = {"monitor", "gone", "logger", "locked"};
    std::string s = "\"samba\":{\"row\":" + std::to_string(m.opt.samba_row == 2 ? 2 : 1) + ",\"ram_base\":\"" +
                    hex32(m.chip.ram_base) + "\",\"reset_register\":\"" + hex32(m.chip.reset_register) +
                    "\",\"flash_base\":\"" + hex32(flash_base) + "\",\"flash_size\":" + std::to_string(m.flash.size()) +
                    ",\"state\":\"" + states[static_cast<int>(m.state)] + "\",\"terminal\":" +
                    (m.terminal ? "true" : "false") + ",\"silent\":" + (m.silent ? "true" : "false") +
                    ",\"gpnvm\":" + std::to_string(m.gpnvm) + ",\"resets\":" + std::to_string(m.resets) +
                    ",\"flash_bytes_written\":" + std::to_string(m.flash_bytes_written) +
                    ",\"out_of_range_bytes\":" + std::to_string(m.out_of_range_bytes) +
                    ",\"flash_bus_writes\":" + std::to_string(m.flash_bus_writes) +
                    ",\"ignored_bytes\":" + std::to_string(m.ignored_bytes) + ",\n\"commands\":" + join(m.commands) +
                    ",\n\"applet_calls\":" + join(m.applet_calls) + ",\n\"faults_fired\":" + join(m.faults_fired) + "}";
    if (m.state == State::LOGGER) s += ",\n" + m.logger.report();
    return s;
}

}  // namespace

Device make_samba_monitor(const Options& opt, LinePort line) {
    auto m = std::make_shared<Samba>(opt, std::move(line));
    m->flash.assign(opt.flash_size ? opt.flash_size : default_flash_size, 0xFF);
    if (m->flash.size() < 8) m->flash.resize(8, 0xFF);

    Device d;
    d.receive = [m](std::uint8_t b) { receive(*m, b); };
    d.tick = [m] {
        catch_up(*m);
        if (m->state == State::LOGGER && m->logger.tick) m->logger.tick();
    };
    d.connected = [m] {
        if (m->state == State::LOGGER) {
            if (m->logger.connected) m->logger.connected();
            return;
        }
        m->command.clear();
        m->overlong = false;
        m->data_left = 0;
    };
    d.report = [m] { return report(*m); };
    d.finish = [m] {
        bool ok = true;
        const auto& o = m->opt;
        if (!o.ram_out.empty()) {
            std::vector<std::uint8_t> image(ram_out_size);
            for (std::size_t i = 0; i < image.size(); ++i) image[i] = load(*m, m->chip.ram_base + static_cast<std::uint32_t>(i));
            ok = write_file_atomic(o.ram_out, image.data(), image.size()) && ok;
        }
        if (m->state == State::LOGGER) {
            // The firmware's boot-loader may have written its flash since: its image is the flash.
            m->logger_opt->memory_out = o.memory_out;
            m->logger_opt->dataflash_out = o.dataflash_out;
            return m->logger.finish() && ok;
        }
        if (!o.memory_out.empty()) ok = write_file_atomic(o.memory_out, m->flash.data(), m->flash.size()) && ok;
        return ok;
    };
    d.baud = opt.baud;
    return d;
}

}  // namespace sim
