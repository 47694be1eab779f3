// The ARM logger's USB boot-loader: request frames (0x0A, escaped payload and
// checksum, 0x0D) answered with reply frames whose code has bit 7 set; the
// identity, memory reads and writes on a sparse memory, the programming
// commands, the applet (after which the logger talks at 19200 bit/s) and calls
// of the routines that write and read the external DataFlash.
#include "sim.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace sim {
namespace {

// A frame opens with LF and closes with CR. Any LF, CR or ESC inside the payload or check is sent
// as ESC followed by the byte XOR 0xFF, so LF goes out as 1B F5, CR as 1B F2 and ESC as 1B E4.
constexpr std::uint8_t lf = 0x0A;
constexpr std::uint8_t cr = 0x0D;
constexpr std::uint8_t esc = 0x1B;

// Bytes beyond this are not stored. The frame is only marked overlong, and end_of_frame then drops
// it as bad.
constexpr std::size_t max_frame = 24000;       // payload bytes kept of one request
// Used when opt.flash_size is zero. It sets both the size of the memory dump and the largest
// memory_in file accepted.
constexpr std::size_t default_memory_out = 0x300000;
// The window written to ram_out. The routine mailbox at 0x20002000 lies inside it.
constexpr std::uint32_t ram_base = 0x20000000;
constexpr std::size_t ram_out_size = 0x100000;
constexpr unsigned applet_baud = 19200;

// The routines the unbrick applet places in RAM, and their mailbox.
constexpr std::uint32_t routine_write_page = 0x2000108E;
constexpr std::uint32_t routine_read_page = 0x20001148;
constexpr std::uint32_t routine_finish = 0x200011D4;
// The page number is two little-endian bytes here. The 528 page bytes follow from page_data_at, so
// the mailbox spans 0x20002000 to 0x20002211.
constexpr std::uint32_t page_number_at = 0x20002000;
constexpr std::uint32_t page_data_at = 0x20002002;
constexpr std::size_t dataflash_page = 528;
// 4096 pages of 528 bytes give a 2,162,688-byte dataflash_out image.
constexpr std::size_t dataflash_pages = 4096;

constexpr std::uint32_t block_size = 4096;

enum class ProgramState { IDLE, PROGRAMMING, ABANDONED, ENDED };

// Shared by every free function below. It is owned through a shared_ptr that the Device lambdas
// capture, so it lives as long as the Device.
struct ArmLogger {
    const Options& opt;
    LinePort line;

    // Sparse memory: 4 KiB blocks created on first write; the rest reads 0xFF.
    std::map<std::uint32_t, std::array<std::uint8_t, block_size>> memory;
    // A page exists only after the write-page routine stores it. read-page and the dump treat
    // absent pages as 0xFF.
    std::map<std::uint32_t, std::vector<std::uint8_t>> dataflash;  // page number -> 528 bytes

    // Request being received.
    bool in_frame = false;
    // escaped means the previous byte was ESC. overlong means the frame passed max_frame and will
    // be dropped at CR.
    bool escaped = false;
    bool overlong = false;
    std::vector<std::uint8_t> frame;

    unsigned baud = 0;
    ProgramState state = ProgramState::IDLE;
    // Once set by the silent-after fault it is never cleared. Frames are still logged as
    // "ignored", but nothing is answered.
    bool silent = false;

    // Counters for the faults.
    unsigned good_requests = 0;
    // These are 1-based ordinals handed to fault_at, so a fault can name, for example, the 3rd
    // reply or the 2nd write.
    unsigned replies = 0;
    unsigned writes = 0;
    unsigned reads = 0;
    unsigned identities = 0;

    // Report.
    std::vector<std::string> frames;
    std::vector<std::string> commands;
    std::vector<std::string> routine_calls;
    std::vector<std::string> faults_fired;
    unsigned bad_frames = 0;
    unsigned applet_bytes = 0;
    unsigned bytes_written = 0;

    explicit ArmLogger(const Options& o, LinePort l) : opt(o), line(std::move(l)) {}

    void note_fault(const std::string& kind, unsigned n) {
        faults_fired.push_back("{\"t_ms\":" + std::to_string(line.now()) + ",\"kind\":" + json_quote(kind) +
                               ",\"n\":" + std::to_string(n) + "}");
    }
    void note_frame(const char* dir, const std::vector<std::uint8_t>& payload, bool check_ok, const std::string& what) {
        frames.push_back("{\"t_ms\":" + std::to_string(line.now()) + ",\"dir\":\"" + dir + "\",\"hex\":\"" +
                         hex_string(payload) + "\",\"check_ok\":" + (check_ok ? "true" : "false") +
                         ",\"what\":" + json_quote(what) + "}");
    }
};

// Block index is address / 4096. For example, 0x20002001 is block 0x20002, offset 1. Addresses in
// blocks never written read as erased 0xFF.
std::uint8_t peek(const ArmLogger& a, std::uint32_t address) {
    auto it = a.memory.find(address / block_size);
    return it == a.memory.end() ? 0xFF : it->second[address % block_size];
}

void poke(ArmLogger& a, std::uint32_t address, std::uint8_t value) {
    // try_emplace value-initialises a new block to zeros. The fill makes its untouched bytes 0xFF,
    // matching what peek returned before the block existed.
    auto [it, created] = a.memory.try_emplace(address / block_size);
    if (created) it->second.fill(0xFF);
    it->second[address % block_size] = value;
}

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened to uint32_t before the 24-bit shift, because a promoted int would
    // overflow for bytes of 0x80 and above.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

void set_baud(ArmLogger& a, unsigned baud) {
    a.baud = baud;
    // set_baud on the port may be empty, so only the stored speed changes then.
    if (a.line.set_baud) a.line.set_baud(baud);
}

// A reply frame: 0x0A, payload and checksum escaped, 0x0D.
void reply(ArmLogger& a, std::vector<std::uint8_t> payload, const std::string& what) {
    // The reply is counted before drop-reply is checked, so a dropped reply still uses up its
    // number.
    ++a.replies;
    if (fault_at(a.opt, "drop-reply", a.replies)) {
        a.note_fault("drop-reply", a.replies);
        return;
    }
    std::uint8_t sum = 0;
    for (auto b : payload) sum = static_cast<std::uint8_t>(sum + b);
    // The check makes payload plus check sum to zero mod 256. For A3 00 the sum is 0xA3, so the
    // check is 0x5D.
    std::uint8_t check = static_cast<std::uint8_t>(-sum);
    if (fault_at(a.opt, "corrupt-reply", a.replies)) {
        a.note_fault("corrupt-reply", a.replies);
        check = static_cast<std::uint8_t>(check + 1);
    }
    // The log holds the unescaped payload without the check byte. check_ok is false only when
    // corrupt-reply altered the check.
    a.note_frame("tx", payload, check == static_cast<std::uint8_t>(-sum), what);
    // The check is appended before escaping, so it is escaped too if it equals LF, CR or ESC.
    payload.push_back(check);
    std::vector<std::uint8_t> out{lf};
    for (auto b : payload) {
        if (b == lf || b == cr || b == esc) {
            out.push_back(esc);
            out.push_back(static_cast<std::uint8_t>(b ^ 0xFF));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(cr);
    a.line.send(out.data(), out.size());
}

void note_command(ArmLogger& a, const std::string& what) {
    a.commands.push_back("{\"t_ms\":" + std::to_string(a.line.now()) + ",\"command\":" + json_quote(what) + "}");
}

// Leaving the boot-loader: the logger restarts at its own speed, and its USB
// serial function leaves the port table and comes back under another number.
void restart(ArmLogger& a) {
    a.state = ProgramState::ENDED;
    set_baud(a, a.opt.baud);
    // re_enumerate is told whether the port comes back. The never-returns fault makes it false.
    bool returns = !has_fault(a.opt, "never-returns");
    if (!returns) a.note_fault("never-returns", 0);
    if (a.line.re_enumerate) a.line.re_enumerate(returns);
}

void identity(ArmLogger& a) {
    ++a.identities;
    // The id is 10 bits: the low 8 go in byte 1, and the top 2 go in bits 7–6 of byte 2 beside the
    // 6-bit variant. Id 0x2C5 with variant 2 gives C5 82.
    unsigned id = a.opt.hardware_id & 0x3FF;
    // The fault hits the first n identity requests. id + 1 is masked, so 0x3FF wraps to 0.
    if (auto n = fault_first(a.opt, "wrong-identity"); n && a.identities <= *n) {
        a.note_fault("wrong-identity", a.identities);
        id = (id + 1) & 0x3FF;
    }
    reply(a,
          {0xA0, static_cast<std::uint8_t>(id & 0xFF),
           static_cast<std::uint8_t>((id >> 8) << 6 | (a.opt.variant & 0x3F)),
           static_cast<std::uint8_t>(a.opt.version_major), static_cast<std::uint8_t>(a.opt.version_minor)},
          "identity");
}

void write_memory(ArmLogger& a, const std::vector<std::uint8_t>& p) {
    // 0x23, address (4), length (2; left out by the target-5 boot-loader), data.
    std::size_t header = a.opt.arm_target == 5 ? 5 : 7;
    if (p.size() < header) {
        reply(a, {0xA3, 0x01}, "write refused: short");
        return;
    }
    std::uint32_t address = le32(&p[1]);
    std::size_t n = p.size() - header;
    // The little-endian length must equal the data count exactly.
    if (header == 7 && static_cast<std::size_t>(p[5] | p[6] << 8) != n) {
        reply(a, {0xA3, 0x01}, "write refused: length");
        return;
    }
    // Only requests that pass the format checks are numbered for nak-write.
    ++a.writes;
    if (fault_at(a.opt, "nak-write", a.writes)) {
        a.note_fault("nak-write", a.writes);
        reply(a, {0xA3, 0x01}, "write refused: fault");
        return;
    }
    for (std::size_t i = 0; i < n; ++i) poke(a, address + static_cast<std::uint32_t>(i), p[header + i]);
    a.bytes_written += static_cast<unsigned>(n);
    reply(a, {0xA3, 0x00}, "write " + std::to_string(n) + " at " + hex_string(&p[1], 4));
}

void read_memory(ArmLogger& a, const std::vector<std::uint8_t>& p) {
    // 0x22, address (4), length (2); answered A2 00, the address, the data.
    if (p.size() != 7) return;
    ++a.reads;
    std::uint32_t address = le32(&p[1]);
    unsigned n = p[5] | p[6] << 8;
    std::vector<std::uint8_t> out{0xA2, 0x00, p[1], p[2], p[3], p[4]};
    for (unsigned i = 0; i < n; ++i) out.push_back(peek(a, address + i));
    // The low bit of the first data byte is flipped before reply() computes the check, so the
    // frame itself still checks as good.
    if (fault_at(a.opt, "corrupt-read", a.reads) && n > 0) {
        a.note_fault("corrupt-read", a.reads);
        out[6] ^= 0x01;
    }
    reply(a, std::move(out), "read " + std::to_string(n) + " at " + hex_string(&p[1], 4));
}

// The routines of the unbrick applet, modelled: one page of the external
// DataFlash between it and the RAM mailbox.
void call_routine(ArmLogger& a, const std::vector<std::uint8_t>& p) {
    // Only the exact 9-byte form is carried out. The address is still read for the log whenever 8
    // bytes are present.
    bool well_formed = p.size() == 9 && p[1] == 0x06 && p[2] == 0x00 && p[3] == 0x95 && p[8] == 0x5F;
    std::uint32_t address = p.size() >= 8 ? le32(&p[4]) : 0;
    // The page number is read from the RAM mailbox, which the host fills with write_memory before
    // the call.
    unsigned page = peek(a, page_number_at) | peek(a, page_number_at + 1) << 8;
    std::string what = "unknown";
    if (!well_formed) {
        what = "malformed";
    } else if (address == routine_write_page && page < dataflash_pages) {
        what = "write-page";
        auto& stored = a.dataflash[page];
        stored.resize(dataflash_page);
        // The whole 528-byte mailbox is copied into the page, creating the page on first use.
        for (std::size_t i = 0; i < dataflash_page; ++i) stored[i] = peek(a, page_data_at + static_cast<std::uint32_t>(i));
    } else if (address == routine_read_page && page < dataflash_pages) {
        what = "read-page";
        auto it = a.dataflash.find(page);
        // Fills the mailbox with the stored page, or with 0xFF for a page never written, ready for
        // the host to read.
        for (std::size_t i = 0; i < dataflash_page; ++i)
            poke(a, page_data_at + static_cast<std::uint32_t>(i), it == a.dataflash.end() ? 0xFF : it->second[i]);
    } else if (address == routine_finish) {
        what = "finish";
    }
    a.routine_calls.push_back("{\"t_ms\":" + std::to_string(a.line.now()) + ",\"address\":\"" + hex_string(&p[4], 4) +
                              "\",\"routine\":\"" + what + "\",\"page\":" + std::to_string(page) + "}");
    // Every call is answered AE 00 whatever its form. For finish, the reply goes out before
    // restart() returns the speed to opt.baud.
    reply(a, {0xAE, 0x00}, "routine " + what);
    if (what == "finish") restart(a);
}

void request(ArmLogger& a, const std::vector<std::uint8_t>& p) {
    // p[0] exists because end_of_frame passes only frames of at least two bytes.
    switch (p[0]) {
    case 0x20:
        identity(a);
        break;
    case 0x22:
        read_memory(a, p);
        break;
    case 0x23:
        write_memory(a, p);
        break;
    case 0x26:
        note_command(a, "prepare");
        reply(a, {0xA6, 0x00}, "prepare");
        break;
    case 0x27:
        // Only a second byte of 01 begins programming. Any other or missing byte abandons.
        if (p.size() >= 2 && p[1] == 0x01) {
            a.state = ProgramState::PROGRAMMING;
            note_command(a, "begin");
        } else {
            a.state = ProgramState::ABANDONED;
            note_command(a, "abandon");
        }
        reply(a, {0xA7, 0x00}, a.state == ProgramState::PROGRAMMING ? "begin" : "abandon");
        break;
    case 0x28:
        note_command(a, "boot-loader");
        reply(a, {0xA8, 0x00}, "boot-loader");
        break;
    case 0x29:
        note_command(a, "end");
        reply(a, {0xA9, 0x00}, "end");
        restart(a);
        break;
    case 0x2E:
        call_routine(a, p);
        break;
    case 0x2F:
        note_command(a, "end-run");  // no answer: the logger leaves its boot-loader
        restart(a);
        break;
    case 0x34:
        // The applet gets no reply. Everything after it runs at 19200 bit/s until restart()
        // restores opt.baud.
        a.applet_bytes = static_cast<unsigned>(p.size() - 1);
        note_command(a, "applet " + std::to_string(a.applet_bytes));
        set_baud(a, applet_baud);
        break;
    default:
        break;  // unknown commands go unanswered
    }
}

void end_of_frame(ArmLogger& a) {
    auto& f = a.frame;
    std::uint8_t sum = 0;
    for (auto b : f) sum = static_cast<std::uint8_t>(sum + b);
    // A good frame needs a command and a check, a zero byte sum, no overflow, and a code below
    // 0x80. Codes with bit 7 set are the reply form and are not taken as requests.
    bool ok = f.size() >= 2 && sum == 0 && !a.overlong && f[0] < 0x80;
    // Strips the check byte. An empty frame never gets here, because receive skips it.
    std::vector<std::uint8_t> payload(f.begin(), f.end() - (f.empty() ? 0 : 1));
    if (!ok) {
        ++a.bad_frames;
        a.note_frame("rx", payload, false, "dropped");
        return;
    }
    ++a.good_requests;
    // With n given, requests n+1 onward are ignored. The fault is noted once, when silence starts.
    if (auto n = fault_first(a.opt, "silent-after"); n && a.good_requests > *n && !a.silent) {
        a.silent = true;
        a.note_fault("silent-after", *n);
    }
    a.note_frame("rx", payload, true, a.silent ? "ignored" : "request");
    if (!a.silent) request(a, payload);
}

void receive(ArmLogger& a, std::uint8_t b) {
    if (b == lf) {
        // A bare line feed always starts a frame; the wake-up text's are overtaken.
        a.in_frame = true;
        a.escaped = false;
        a.overlong = false;
        a.frame.clear();
        return;
    }
    if (!a.in_frame) return;
    if (a.escaped) {
        // The decoded byte is stored even when it equals LF, CR or ESC.
        b ^= 0xFF;
        a.escaped = false;
    } else if (b == esc) {
        a.escaped = true;
        return;
    } else if (b == cr) {
        a.in_frame = false;
        // A bare LF CR pair is ignored without counting a bad frame.
        if (!a.frame.empty()) end_of_frame(a);
        return;
    }
    if (a.frame.size() < max_frame) a.frame.push_back(b);
    else a.overlong = true;
}

std::vector<std::uint8_t> dump(const ArmLogger& a, std::uint32_t base, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0xFF);
    for (const auto& [block, bytes] : a.memory)
        for (std::uint32_t i = 0; i < block_size; ++i) {
            std::uint32_t address = block * block_size + i;
            // The subtraction is unsigned, so addresses below base wrap to large values and fail
            // the one comparison. With base 0x20000000, address 0 gives 0xE0000000 and is skipped.
            if (address - base < size) out[address - base] = bytes[i];
        }
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\n" : "") + items[i];
    return out + "]";
}

std::string report(const ArmLogger& a) {
    // Indexed by the ProgramState value, so the order must follow the enum.
    static const char* states[] = {"idle", "programming", "abandoned", "ended"};
    std::string s;
    s += "\"arm\":{\"hardware_id\":" + std::to_string(a.opt.hardware_id) + ",\"variant\":" +
         std::to_string(a.opt.variant) + ",\"version_major\":" + std::to_string(a.opt.version_major) +
         ",\"version_minor\":" + std::to_string(a.opt.version_minor) + ",\"baud\":" + std::to_string(a.baud) +
         ",\"state\":\"" + states[static_cast<int>(a.state)] + "\",\"silent\":" + (a.silent ? "true" : "false") +
         ",\"bad_frames\":" + std::to_string(a.bad_frames) + ",\"writes\":" + std::to_string(a.writes) +
         ",\"bytes_written\":" + std::to_string(a.bytes_written) + ",\"reads\":" + std::to_string(a.reads) +
         ",\"applet_bytes\":" + std::to_string(a.applet_bytes) +
         ",\"dataflash_pages\":" + std::to_string(a.dataflash.size()) + "},\n";
    s += "\"commands\":" + join(a.commands) + ",\n";
    s += "\"routine_calls\":" + join(a.routine_calls) + ",\n";
    s += "\"faults_fired\":" + join(a.faults_fired) + ",\n";
    s += "\"frames\":" + join(a.frames);
    return s;
}

std::size_t memory_out_size(const Options& opt) { return opt.flash_size ? opt.flash_size : default_memory_out; }

// Returns false when the file is larger than limit, though data then holds the whole file.
bool read_raw(const std::string& path, std::vector<std::uint8_t>& data, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return data.size() <= limit;
}

}  // namespace

Device make_arm_logger(const Options& opt, LinePort line, const std::vector<std::uint8_t>& memory) {
    auto a = std::make_shared<ArmLogger>(opt, std::move(line));
    std::vector<std::uint8_t> data = memory;
    // A non-empty memory argument is used as given. The memory_in file is read only when that
    // argument is empty.
    if (data.empty() && !opt.memory_in.empty() && !read_raw(opt.memory_in, data, memory_out_size(opt)))
        throw std::runtime_error("cannot read " + opt.memory_in + " (at most " + std::to_string(memory_out_size(opt)) +
                                 " bytes)");
    // Only bytes other than 0xFF are poked, so blocks are created only where the image holds data.
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] != 0xFF) poke(*a, opt.memory_base + static_cast<std::uint32_t>(i), data[i]);
    a->baud = opt.baud;

    Device d;
    d.receive = [a](std::uint8_t b) { receive(*a, b); };
    d.tick = [] {};
    // A new connection drops any half-received frame. Program state, baud and memory stay as they
    // are.
    d.connected = [a] {
        a->in_frame = false;
        a->escaped = false;
    };
    d.report = [a] { return report(*a); };
    // Each requested file is attempted even after an earlier write fails. ok ends false if any
    // write failed.
    d.finish = [a] {
        bool ok = true;
        const auto& o = a->opt;
        if (!o.memory_out.empty()) {
            auto image = dump(*a, o.memory_base, memory_out_size(o));
            ok = write_file_atomic(o.memory_out, image.data(), image.size()) && ok;
        }
        if (!o.ram_out.empty()) {
            auto image = dump(*a, ram_base, ram_out_size);
            ok = write_file_atomic(o.ram_out, image.data(), image.size()) && ok;
        }
        if (!o.dataflash_out.empty()) {
            std::vector<std::uint8_t> image(dataflash_pages * dataflash_page, 0xFF);
            for (const auto& [page, bytes] : a->dataflash)
                std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(page * dataflash_page));
            ok = write_file_atomic(o.dataflash_out, image.data(), image.size()) && ok;
        }
        return ok;
    };
    d.baud = opt.baud;
    return d;
}

}  // namespace sim
