// The older serial data logger: its memory monitor (command words after
// "...", memory reads), its serial boot-loader (Intel HEX records ended by
// CR, per-record ACK or counted blocks with 'Q'), its binary mode (the
// SYN-framed requests used to write the clock into EEPROM), and the ARM
// processor beside it, whose boot-loader gets the line after "...LSOJJC".
#include "sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {
namespace {

// Also the largest memory_in file that read_raw accepts, since it copies into this vector.
constexpr std::size_t flash_size = 0x300000;  // 3 MiB program memory
constexpr std::size_t ram_size = 0x100000;    // 1 MiB data memory
// BOOTB erases from just after the application code up to this address, inclusive.
constexpr std::uint32_t boot_region_end = 0x7FFFF;
// A complete memory-read word has no terminator, so tick runs it after this much quiet.
constexpr ms_t read_idle_ms = 250;            // a memory-read command ends after this much quiet
constexpr ms_t word_timeout_ms = 1500;        // a half-typed command word is forgotten after this

// ACK answers records in direct mode. SYN, EOT and DLE frame and escape binary mode.
constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t syn = 0x16;
constexpr std::uint8_t eot = 0x04;
constexpr std::uint8_t dle = 0x10;

// MONITOR takes no records. DIRECT answers each record. COUNTED stays quiet until asked with 'Q'.
enum class LoaderMode { MONITOR, DIRECT, COUNTED };
// Selects the vector that data records write to, through target_memory.
enum class WriteTarget { FLASH, STAGING, RAM };

struct Logger {
    const Options& opt;
    LinePort line;

    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(flash_size, 0xFF);
    std::vector<std::uint8_t> staging;  // flash copy being built by a counted load, committed at the end
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(ram_size, 0x00);
    // 256 entries, so any 8-bit EEPROM index from a binary frame is in range.
    std::array<std::uint8_t, 256> eeprom{};

    // Command words: "..." then a word.
    unsigned dots = 0;
    bool in_word = false;
    std::string word;
    ms_t word_last = 0;

    // Boot-loader.
    LoaderMode mode = LoaderMode::MONITOR;
    WriteTarget target = WriteTarget::FLASH;
    bool in_record = false;
    std::string record;
    // Set by type 02 or 04 records and added to each data record's 16-bit address.
    std::uint32_t base = 0;        // from extended address records
    unsigned since_query = 0;      // records taken since the last 'Q'
    unsigned good_records = 0;     // records with a good checksum, for fault numbering
    unsigned queries = 0;
    bool p_after_query = false;    // counted mode: 'P' follows the count that confirms the end record
    // Set by silent-after. send() then writes nothing, though records are still logged and
    // counted.
    bool silent = false;

    // Binary mode.
    bool binary = false;
    bool in_frame = false;
    bool escaped = false;
    std::vector<std::uint8_t> frame;

    // Report.
    std::vector<std::string> commands;
    std::vector<std::string> count_answers;
    std::vector<std::string> memory_reads;
    std::vector<std::string> binary_frames;
    std::vector<std::string> faults_fired;
    std::string clock_json = "null";

    // The ARM processor: "...LSOJJC" hands the line to its boot-loader until it leaves it.
    Options arm_opt;
    Device arm;
    // While true, every received byte goes to the ARM part. Its re_enumerate clears it.
    bool arm_has_line = false;
    unsigned arm_handovers = 0;
    unsigned records_accepted = 0, records_rejected = 0, records_ignored = 0;
    unsigned data_records = 0, end_records = 0, acks_sent = 0, final_p_sent = 0;
    unsigned out_of_range_bytes = 0;

    explicit Logger(const Options& o, LinePort l) : opt(o), line(std::move(l)) {}

    // Both overloads drop output while silent. Callers need not check.
    void send(std::string_view s) {
        if (!silent) line.send(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    void send(const std::vector<std::uint8_t>& v) {
        if (!silent) line.send(v.data(), v.size());
    }
    void note_fault(const std::string& kind, unsigned n) {
        faults_fired.push_back("{\"t_ms\":" + std::to_string(line.now()) + ",\"kind\":" + json_quote(kind) +
                               ",\"n\":" + std::to_string(n) + "}");
    }
};

std::uint32_t le24(const std::uint8_t* p) { return p[0] | p[1] << 8 | std::uint32_t(p[2]) << 16; }

// The signature pointer lives at address 4: offset in block, block low, block high.
std::optional<std::uint32_t> signature_offset(const std::vector<std::uint8_t>& mem) {
    // Offset 4 holds a 24-bit offset, and byte 7 must be 0 or 0xFF. The 24-byte signature must fit
    // inside the memory.
    std::uint32_t at = le24(&mem[4]);
    if (mem[7] != 0 && mem[7] != 0xFF) return std::nullopt;
    if (at + 24 > mem.size()) return std::nullopt;
    return at;
}

// The application code range named by the signature in flash, if there is a sane one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> code_range(const std::vector<std::uint8_t>& mem) {
    auto at = signature_offset(mem);
    if (!at) return std::nullopt;
    // The code start sits at signature +16 and the code end at +20, each 24-bit little-endian,
    // inclusive.
    std::uint32_t start = le24(&mem[*at + 16]), end = le24(&mem[*at + 20]);
    if (start > end || end >= mem.size()) return std::nullopt;
    return std::pair{start, end};
}

// The range is inclusive. last is clamped to the end of memory, and a range starting past the end
// erases nothing.
void erase(std::vector<std::uint8_t>& mem, std::uint32_t first, std::uint32_t last) {
    if (first >= mem.size()) return;
    last = std::min<std::uint32_t>(last, mem.size() - 1);
    std::fill(mem.begin() + first, mem.begin() + last + 1, 0xFF);
}

// ---------------------------------------------------------------------------
// Command words

void enter_loader(Logger& lg, LoaderMode mode, WriteTarget target) {
    // Resets record parsing and the address base for a fresh load. "W" tells the host the loader
    // is ready.
    lg.mode = mode;
    lg.target = target;
    lg.binary = false;
    lg.in_record = false;
    lg.base = 0;
    lg.since_query = 0;
    lg.p_after_query = false;
    lg.send("W");
}

// For example, "1APDAD01" gives block 0x1A, memory D and 2 blocks: 32 lines of 16 bytes from
// 0x1A00 to 0x1BFF.
void run_memory_read(Logger& lg, const std::string& w) {
    // <block hex>PDA<P|D><count-1 hex>
    auto pda = w.find("PDA");
    unsigned block = std::stoul(w.substr(0, pda), nullptr, 16);
    char memory = w[pda + 3];
    unsigned count = std::stoul(w.substr(pda + 4), nullptr, 16) + 1;
    lg.memory_reads.push_back("{\"t_ms\":" + std::to_string(lg.line.now()) + ",\"memory\":\"" + memory +
                              "\",\"first_block\":" + std::to_string(block) + ",\"blocks\":" +
                              std::to_string(count) + "}");
    // D reads RAM and P reads flash. Printed addresses keep only their low 16 bits.
    const auto& mem = memory == 'D' ? lg.ram : lg.flash;
    std::string out;
    char buf[8];
    for (std::uint32_t line = 0; line < count * 16; ++line) {
        std::uint32_t addr = block * 256 + line * 16;
        std::snprintf(buf, sizeof buf, "%04X ", addr & 0xFFFF);
        out += buf;
        for (std::uint32_t i = 0; i < 16; ++i) {
            std::uint8_t b = addr + i < mem.size() ? mem[addr + i] : 0xFF;
            std::snprintf(buf, sizeof buf, "%02X ", b);
            out += buf;
        }
        out += "\r\n";
    }
    lg.send(out);
}

void run_word(Logger& lg, const std::string& w) {
    // Logged even while silent, but nothing runs then.
    lg.commands.push_back("{\"t_ms\":" + std::to_string(lg.line.now()) + ",\"word\":" + json_quote("..." + w) + "}");
    if (lg.silent) return;
    if (w == "BOOTU") {
        // Direct cable: erase the application code now, ACK every record.
        if (auto r = code_range(lg.flash)) erase(lg.flash, r->first, r->second);
        else erase(lg.flash, 0, flash_size - 1);
        enter_loader(lg, LoaderMode::DIRECT, WriteTarget::FLASH);
    } else if (w == "PSTNFW") {
        // Dial-up: the new code is gathered in RAM and programmed when the end record arrives.
        lg.staging = lg.flash;
        if (auto r = code_range(lg.flash)) erase(lg.staging, r->first, r->second);
        else erase(lg.staging, 0, flash_size - 1);
        enter_loader(lg, LoaderMode::COUNTED, WriteTarget::STAGING);
    } else if (w == "PSTNRM") {
        // RAM loads start from zeros, matching RAM's initial contents.
        std::fill(lg.ram.begin(), lg.ram.end(), 0x00);
        enter_loader(lg, LoaderMode::COUNTED, WriteTarget::RAM);
    } else if (w == "BOOTB") {
        // Boot region: everything after the application code, below 512 KB.
        lg.staging = lg.flash;
        // Nothing is erased when there is no code range or it reaches boot_region_end.
        if (auto r = code_range(lg.flash); r && r->second < boot_region_end)
            erase(lg.staging, r->second + 1, boot_region_end);
        enter_loader(lg, LoaderMode::COUNTED, WriteTarget::STAGING);
    } else if (w == "JXJKJO") {
        // Binary mode sends no "W" and leaves the loader.
        lg.binary = true;
        lg.in_frame = false;
        lg.mode = LoaderMode::MONITOR;
    } else if (w == "LSOJJC") {
        // Every byte from now on is the ARM boot-loader's; nothing is answered here.
        lg.mode = LoaderMode::MONITOR;
        lg.binary = false;
        lg.in_record = false;
        // From here on, receive forwards bytes to the ARM part until it restarts.
        lg.arm_has_line = true;
        ++lg.arm_handovers;
    } else if (w == "UIPIC" || w == "PODSEL") {
        // Selects the processor whose memory the monitor reads; one memory here.
    } else {
        // Only a complete memory-read word reaches here, because command_byte and tick run nothing
        // else.
        run_memory_read(lg, w);
    }
}

// Upper case only. command_byte upper-cases letters before this is used.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// 0: not a memory-read command, 1: could still become one, 2: complete.
int read_command_state(const std::string& w) {
    std::size_t i = 0;
    while (i < w.size() && is_hex(w[i])) ++i;
    if (i == w.size()) return 1;
    if (i == 0) return 0;
    const std::string_view pda = "PDA";
    for (char c : pda) {
        if (i == w.size()) return 1;
        if (w[i++] != c) return 0;
    }
    if (i == w.size()) return 1;
    if (w[i] != 'P' && w[i] != 'D') return 0;
    ++i;
    if (i == w.size()) return 1;
    while (i < w.size() && is_hex(w[i])) ++i;
    return i == w.size() ? 2 : 0;
}

constexpr std::array<std::string_view, 8> words = {"BOOTU",  "BOOTB",  "PSTNFW", "PSTNRM",
                                                   "UIPIC", "PODSEL", "JXJKJO", "LSOJJC"};

void reset_word(Logger& lg) {
    lg.in_word = false;
    lg.word.clear();
    lg.dots = 0;
}

// Feeds one byte to the command-word recogniser. Returns true when the byte was used.
bool command_byte(Logger& lg, std::uint8_t b) {
    char c = static_cast<char>(b);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A finished memory read runs when a non-digit arrives, before that byte is handled, so the
    // byte can begin the next word.
    if (lg.in_word && read_command_state(lg.word) == 2 && !is_hex(c)) {
        // A memory read ends at the first character that is not a digit.
        std::string w = lg.word;
        reset_word(lg);
        run_word(lg, w);
    }
    if (c == '.') {
        // A dot in the middle of a word drops the word and starts a new run of dots.
        if (lg.in_word) reset_word(lg);
        ++lg.dots;
        lg.word_last = lg.line.now();
        return true;
    }
    if (!lg.in_word) {
        // Letters after fewer than three dots are not a command. The dot count is cleared and the
        // byte is reported unused.
        if (lg.dots < 3) {
            lg.dots = 0;
            return false;
        }
        lg.in_word = true;
    }
    lg.word += c;
    lg.word_last = lg.line.now();
    // An exact fixed word runs at once. Memory reads wait for a terminator or for tick.
    for (auto w : words) {
        if (lg.word == w) {
            std::string done = lg.word;
            reset_word(lg);
            run_word(lg, done);
            return true;
        }
    }
    bool maybe = read_command_state(lg.word) != 0;
    // A word is kept while it could still become a memory read or a fixed word. Otherwise it is
    // discarded.
    for (auto w : words) maybe = maybe || w.starts_with(lg.word);
    if (!maybe) {
        reset_word(lg);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Boot-loader records

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::vector<std::uint8_t>> parse_record(const std::string& text) {
    // The text must be ':' plus an even count of at least 10 hex digits, that is length, two
    // address bytes, type and checksum.
    if (text.size() < 11 || text[0] != ':' || (text.size() - 1) % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i + 1 < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // The byte count must be the length byte plus 5, and all bytes must sum to zero. For
    // ":00000001FF", 00+00+00+01+FF is 0x100, which is 0 mod 256.
    if (bytes.size() != bytes[0] + 5u) return std::nullopt;
    std::uint8_t sum = 0;
    for (auto b : bytes) sum += b;
    if (sum != 0) return std::nullopt;
    return bytes;
}

std::vector<std::uint8_t>& target_memory(Logger& lg) {
    switch (lg.target) {
    case WriteTarget::RAM: return lg.ram;
    case WriteTarget::STAGING: return lg.staging;
    default: return lg.flash;
    }
}

void finish_load(Logger& lg) {
    // Staging is committed only when it holds a full flash-size image, which PSTNFW and BOOTB
    // create.
    if (lg.target == WriteTarget::STAGING && lg.staging.size() == lg.flash.size()) lg.flash = lg.staging;
}

void send_final_p(Logger& lg) {
    lg.send("P");
    // Counted only when the P actually went out.
    if (!lg.silent) ++lg.final_p_sent;
}

void record_line(Logger& lg) {
    auto rec = parse_record(lg.record);
    if (!rec) {
        ++lg.records_rejected;
        return;
    }
    // Good records are numbered from 1. Every record fault uses this number.
    unsigned n = ++lg.good_records;
    if (auto after = fault_first(lg.opt, "silent-after"); after && n > *after && !lg.silent) {
        lg.note_fault("silent-after", *after);
        lg.silent = true;
    }
    if (lg.silent) {
        ++lg.records_ignored;
        return;
    }
    if (fault_at(lg.opt, "lose-record", n)) {
        // Garbled on the line: the boot-loader never sees it, stores nothing, counts nothing
        // and does not answer.
        lg.note_fault("lose-record", n);
        return;
    }
    auto& r = *rec;
    std::uint8_t type = r[3];
    std::uint32_t addr = r[1] << 8 | r[2];
    switch (type) {
    case 0x00: {
        auto& mem = target_memory(lg);
        for (std::size_t i = 0; i < r[0]; ++i) {
            // The offset wraps within 64 KiB. With base 0x10000 and addr 0xFFF8, byte 8 goes to
            // 0x10000, not 0x20000.
            std::uint32_t a = lg.base + ((addr + i) & 0xFFFF);
            if (a < mem.size()) mem[a] = r[4 + i];
            else ++lg.out_of_range_bytes;
        }
        ++lg.data_records;
        break;
    }
    case 0x01: ++lg.end_records; break;
    // A type 02 value is shifted by 4, so 1000 gives 0x10000. A type 04 value is shifted by 16, so
    // 0001 gives 0x10000.
    case 0x02: lg.base = (r[4] << 8 | r[5]) << 4; break;
    case 0x04: lg.base = std::uint32_t(r[4] << 8 | r[5]) << 16; break;
    case 0x03:
    case 0x05: break;  // start address: nothing to do
    default:
        ++lg.records_rejected;
        // An unknown type is rejected and its number handed back, so the next good record reuses
        // it.
        --lg.good_records;
        return;
    }
    ++lg.records_accepted;
    ++lg.since_query;

    // The end record commits the staging copy before any answer goes out.
    if (type == 0x01) finish_load(lg);
    if (lg.mode == LoaderMode::DIRECT) {
        // In direct mode the end record is answered with 'P' instead of ACK, and drop-ack and
        // corrupt-ack never hit it.
        if (type == 0x01) {
            send_final_p(lg);
        } else if (fault_at(lg.opt, "drop-ack", n)) {
            lg.note_fault("drop-ack", n);
        } else if (fault_at(lg.opt, "corrupt-ack", n)) {
            lg.note_fault("corrupt-ack", n);
            // The corrupted answer is 0x86.
            lg.send(std::string(1, static_cast<char>(ack ^ 0x80)));
        } else {
            lg.send(std::string(1, static_cast<char>(ack)));
            ++lg.acks_sent;
        }
    } else if (type == 0x01) {
        // Counted mode sends 'P' only after the next 'Q' is answered with the true count.
        lg.p_after_query = true;
    }
    // The hang-up comes after any answer to this record.
    if (fault_at(lg.opt, "disconnect-after", n)) {
        lg.note_fault("disconnect-after", n);
        lg.line.hang_up();
    }
}

void answer_count(Logger& lg) {
    unsigned n = ++lg.queries;
    unsigned count = lg.since_query;
    // The counter restarts even when the answer given is wrong.
    lg.since_query = 0;
    unsigned answer = count;
    if (fault_at(lg.opt, "wrong-count", n)) {
        lg.note_fault("wrong-count", n);
        // The wrong answer is one short, or 1 when nothing was taken.
        answer = count > 0 ? count - 1 : count + 1;
    }
    char buf[8];
    // Three digits modulo 1000: 7 gives "#007" and 1234 gives "#234".
    std::snprintf(buf, sizeof buf, "#%03u", answer % 1000);
    lg.count_answers.push_back("{\"t_ms\":" + std::to_string(lg.line.now()) + ",\"answer\":\"" + buf +
                               "\",\"taken\":" + std::to_string(count) + (lg.silent ? ",\"silent\":true" : "") +
                               "}");
    lg.send(buf);
    // After a wrong count, p_after_query stays set, so a later correct answer sends the P.
    if (lg.p_after_query && answer == count) {
        lg.p_after_query = false;
        send_final_p(lg);
    }
}

// ---------------------------------------------------------------------------
// Binary mode

void binary_reply(Logger& lg, const std::vector<std::uint8_t>& data) {
    std::uint8_t s1 = 0, s2 = 0;
    for (auto b : data) {
        s1 += b;
        s2 += s1;
    }
    std::vector<std::uint8_t> body = data;
    // These two bytes bring both running sums to zero. The first makes s1 equal -s2, so s2 becomes
    // 0, and adding s2 then returns s1 to 0. binary_frame tests exactly this.
    body.push_back(static_cast<std::uint8_t>(-(s1 + s2)));
    body.push_back(s2);
    std::vector<std::uint8_t> out{syn};
    for (auto b : body) {
        // These four bytes go out as DLE and the byte plus 0x20, so 0x16 becomes 10 36.
        if (b == 0x04 || b == 0x0D || b == 0x10 || b == 0x16) {
            out.push_back(dle);
            out.push_back(static_cast<std::uint8_t>(b + 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(eot);
    out.push_back(0x0D);
    lg.send(out);
}

void binary_frame(Logger& lg) {
    auto& f = lg.frame;
    std::uint8_t s1 = 0, s2 = 0;
    for (auto b : f) {
        s1 += b;
        s2 += s1;
    }
    // A good frame has at least one data byte plus two check bytes, and both running sums end at
    // zero.
    bool ok = f.size() >= 3 && s1 == 0 && s2 == 0;
    // Drops the two check bytes. Requests fail the check unless at least three bytes arrived.
    std::vector<std::uint8_t> data(f.begin(), f.end() - (f.size() >= 2 ? 2 : f.size()));
    std::string what = "unknown";
    if (ok && !lg.silent) {
        static const std::vector<std::uint8_t> hello = {0x02, 0x00, 0x00, 0x00, 0x03, 0x02, 0x57, 0x00};
        // Only this exact request is answered. The reply carries EEPROM byte 0x57.
        if (data == hello) {
            what = "identify";
            binary_reply(lg, {0x04, 0x00, 0x00, 0x00, 0x03, 0x57, lg.eeprom[0x57], 0x00});
        } else if (data.size() >= 8 && data[0] == 0x80 && data.back() == 0x5F) {
            what = "eeprom-write";
            bool clock = false;
            // Items are 6 bytes from index 7: 83 45, EEPROM index, two bytes, value. The trailing
            // 0x5F is excluded, and the first item without 83 45 ends the loop.
            for (std::size_t i = 7; i + 6 <= data.size() - 1; i += 6) {
                if (data[i] != 0x83 || data[i + 1] != 0x45) break;
                lg.eeprom[data[i + 2]] = data[i + 5];
                clock = clock || (data[i + 2] >= 0x70 && data[i + 2] <= 0x75);
            }
            // Any write to 0x70–0x75 re-renders the clock from all six bytes: second, minute,
            // hour, day, month, and year less 2000.
            if (clock) {
                const auto& e = lg.eeprom;
                char buf[160];
                std::snprintf(buf, sizeof buf,
                              "{\"year\":%u,\"month\":%u,\"day\":%u,\"hour\":%u,\"minute\":%u,\"second\":%u,"
                              "\"utc\":\"%04u-%02u-%02uT%02u:%02u:%02uZ\"}",
                              2000u + e[0x75], e[0x74], e[0x73], e[0x72], e[0x71], e[0x70], 2000u + e[0x75],
                              e[0x74], e[0x73], e[0x72], e[0x71], e[0x70]);
                lg.clock_json = buf;
            }
            binary_reply(lg, {0x03, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00});
        }
    }
    // Every frame is logged, including bad ones. Other requests are neither answered nor
    // identified.
    lg.binary_frames.push_back("{\"t_ms\":" + std::to_string(lg.line.now()) + ",\"hex\":\"" + hex_string(data) +
                               "\",\"check_ok\":" + (ok ? "true" : "false") + ",\"request\":\"" + what + "\"}");
}

// Returns true when the byte belonged to a binary frame.
bool binary_byte(Logger& lg, std::uint8_t b) {
    if (!lg.in_frame) {
        // Outside a frame only SYN is consumed. Other bytes go on to the loader and command words.
        if (b != syn) return false;
        lg.in_frame = true;
        lg.escaped = false;
        lg.frame.clear();
        return true;
    }
    if (lg.escaped) {
        lg.frame.push_back(static_cast<std::uint8_t>(b - 0x20));
        lg.escaped = false;
    } else if (b == dle) {
        lg.escaped = true;
    } else if (b == eot) {
        lg.in_frame = false;
        binary_frame(lg);
    } else if (b == syn) {
        lg.frame.clear();
    } else if (lg.frame.size() < 1024) {
        lg.frame.push_back(b);
    }
    return true;
}

// ---------------------------------------------------------------------------

void receive(Logger& lg, std::uint8_t b) {
    // Order of handling: ARM handover first, then binary frames, then loader records and 'Q', and
    // command words last.
    if (lg.arm_has_line) {
        lg.arm.receive(b);
        return;
    }
    if (lg.binary && binary_byte(lg, b)) return;
    if (lg.mode != LoaderMode::MONITOR) {
        if (lg.in_record) {
            if (b == '\r') {
                lg.in_record = false;
                record_line(lg);
                return;
            }
            // Records are capped at 600 characters. A longer or broken record is abandoned
            // unprocessed, and the byte falls through.
            if (hex_digit(static_cast<char>(b)) >= 0 && lg.record.size() < 600) {
                lg.record += static_cast<char>(b);
                return;
            }
            lg.in_record = false;  // anything else breaks the record off
        }
        if (b == ':') {
            lg.in_record = true;
            lg.record = ":";
            // A colon drops any half-typed command word.
            reset_word(lg);
            return;
        }
        if (b == 'Q') {
            answer_count(lg);
            return;
        }
    }
    // Command words reach here even in loader modes, so a "..." word can switch modes mid-load.
    command_byte(lg, b);
}

void tick(Logger& lg) {
    if (!lg.in_word && lg.dots == 0) return;
    ms_t idle = lg.line.now() - lg.word_last;
    // A complete read runs after 250 ms of quiet. Any other partial word, or stray dots, is
    // forgotten after 1500 ms.
    if (lg.in_word && read_command_state(lg.word) == 2 && idle >= read_idle_ms) {
        std::string w = lg.word;
        reset_word(lg);
        run_word(lg, w);
    } else if (idle >= word_timeout_ms) {
        reset_word(lg);
    }
}

void place_signature(Logger& lg, const SignatureArg& s) {
    // The offset comes from the argument, else from the existing pointer, else 0x100. An offset
    // that does not fit also falls back to 0x100.
    std::uint32_t at = s.at ? *s.at : signature_offset(lg.flash).value_or(0x100);
    if (at + 24 > flash_size) at = 0x100;
    std::uint8_t* p = &lg.flash[at];
    std::memset(p, 0, 24);
    // Name and suffix take up to 8 bytes each, and the rest stays zero.
    std::memcpy(p, s.name.data(), std::min<std::size_t>(8, s.name.size()));
    std::memcpy(p + 8, s.suffix.data(), std::min<std::size_t>(8, s.suffix.size()));
    for (int i = 0; i < 3; ++i) {
        p[16 + i] = static_cast<std::uint8_t>(s.code_start >> (8 * i));
        p[20 + i] = static_cast<std::uint8_t>(s.code_end >> (8 * i));
    }
    // Flags and options fill the fourth byte after the start and after the end.
    p[19] = s.flags;
    p[23] = s.options;
    // The pointer is written as four bytes. Its top byte is 0 for any offset inside 3 MiB, so
    // signature_offset accepts it.
    for (int i = 0; i < 4; ++i) lg.flash[4 + i] = static_cast<std::uint8_t>(at >> (8 * i));
}

std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

std::string report(const Logger& lg) {
    std::string s;
    auto num = [&](const char* k, unsigned v) { s += std::string("\"") + k + "\":" + std::to_string(v) + ","; };
    num("records_accepted", lg.records_accepted);
    num("records_rejected", lg.records_rejected);
    num("records_ignored", lg.records_ignored);
    num("data_records", lg.data_records);
    num("end_records", lg.end_records);
    num("acks_sent", lg.acks_sent);
    num("final_p_sent", lg.final_p_sent);
    num("out_of_range_bytes", lg.out_of_range_bytes);
    s += "\"loader_mode\":\"" +
         std::string(lg.mode == LoaderMode::DIRECT    ? "direct"
                     : lg.mode == LoaderMode::COUNTED ? "counted"
                                                       : "monitor") +
         "\",";
    s += "\"binary_mode\":" + std::string(lg.binary ? "true" : "false") + ",";
    s += "\"silent\":" + std::string(lg.silent ? "true" : "false") + ",";
    s += "\"commands\":" + join(lg.commands) + ",";
    s += "\"count_queries\":" + join(lg.count_answers) + ",";
    s += "\"memory_reads\":" + join(lg.memory_reads) + ",";
    s += "\"binary_frames\":" + join(lg.binary_frames) + ",";
    s += "\"clock\":" + lg.clock_json + ",";
    s += "\"faults_fired\":" + join(lg.faults_fired);
    // The ARM part appears only after at least one handover.
    if (lg.arm_handovers > 0)
        s += ",\n\"arm_part\":{\"handovers\":" + std::to_string(lg.arm_handovers) + ",\"has_line\":" +
             (lg.arm_has_line ? "true" : "false") + ",\n" + lg.arm.report() + "}";
    return s;
}

bool read_raw(const std::string& path, std::vector<std::uint8_t>& mem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > mem.size()) return false;
    // The file fills flash from address 0, and the rest keeps its 0xFF.
    std::copy(data.begin(), data.end(), mem.begin());
    return true;
}

// The ARM boot-loader behind the logger: the identity options apply, its memory goes to
// --arm-memory-out, and the logger's own faults stay the logger's. Leaving its boot-loader
// (which on USB would re-enumerate) gives the line back to the logger.
void make_arm_part(Logger& lg) {
    lg.arm_opt = lg.opt;
    // The ARM part gets neither the logger's memory file nor its RAM or DataFlash outputs.
    lg.arm_opt.memory_in.clear();
    lg.arm_opt.memory_out = lg.opt.arm_memory_out;
    lg.arm_opt.ram_out.clear();
    lg.arm_opt.dataflash_out.clear();
    // Removing silent-after keeps that fault on the logger alone.
    std::erase_if(lg.arm_opt.faults, [](const Fault& f) { return f.kind == "silent-after"; });
    LinePort port;
    // A raw pointer is enough here, because arm is a member and cannot outlive its Logger.
    Logger* owner = &lg;
    port.send = [owner](const std::uint8_t* p, std::size_t n) { owner->line.send(p, n); };
    port.hang_up = lg.line.hang_up;
    port.now = lg.line.now;
    // Leaving the boot-loader always returns the line, whether or not the USB port comes back.
    port.re_enumerate = [owner](bool) { owner->arm_has_line = false; };
    lg.arm = make_arm_logger(lg.arm_opt, std::move(port));
}

}  // namespace

Device make_logger(const Options& opt, LinePort line) {
    auto lg = std::make_shared<Logger>(opt, std::move(line));
    // Memory is loaded first, so the signature below overwrites it, and the ARM part is built
    // last.
    if (!opt.memory_in.empty() && !read_raw(opt.memory_in, lg->flash))
        throw std::runtime_error("cannot read " + opt.memory_in + " (at most 3 MiB)");
    if (opt.signature) place_signature(*lg, *opt.signature);
    make_arm_part(*lg);

    Device d;
    d.receive = [lg](std::uint8_t b) { receive(*lg, b); };
    d.tick = [lg] { tick(*lg); };
    // Resets every parser, including the ARM part's. An ARM handover stays in force.
    d.connected = [lg] {
        reset_word(*lg);
        lg->in_record = false;
        lg->in_frame = false;
        lg->arm.connected();
    };
    d.report = [lg] { return report(*lg); };
    d.finish = [lg] {
        bool ok = true;
        if (!lg->opt.memory_out.empty())
            ok = write_file_atomic(lg->opt.memory_out, lg->flash.data(), lg->flash.size()) && ok;
        if (!lg->opt.ram_out.empty()) ok = write_file_atomic(lg->opt.ram_out, lg->ram.data(), lg->ram.size()) && ok;
        // arm.finish runs even when the logger's own writes failed.
        return lg->arm.finish() && ok;
    };
    d.baud = opt.baud;
    return d;
}

}  // namespace sim
