// vtrel-sim: the helpers the devices share with the transport (hex text, JSON strings, output
// files, requested faults) and the choice of device. Kept apart from main.cpp so that a device
// can run without the transport.
#include "sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

// Each byte becomes two upper-case hex digits, high nibble first, so 0x3A gives "3A" and the
// result is exactly 2n characters.
std::string hex_string(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Quote and backslash are escaped; every other byte outside printable ASCII 0x20..0x7E becomes
// '?', including control characters and any byte with the top bit set.
std::string json_quote(std::string_view text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (c >= 0x20 && c < 0x7F) {
            s += c;
        } else {
            s += '?';
        }
    }
    return s + "\"";
}

// Writes to a temporary name beside the path and then renames it over the path, so the path is
// never left holding a partial image; on any failure the temporary file is removed and false
// returned.
bool write_file_atomic(const std::string& path, const void* data, std::size_t n) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (w <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Any mode not matched here other than "none" builds the plain logger, wrapped in a probe on the
// same line when a probe is requested.
Device make_device(const Options& opt, LinePort line) {
    Device dev;
    if (opt.mode == "hayes") {
        dev = make_hayes_modem(opt, line);
    } else if (opt.mode == "radio") {
        dev = make_radio_modem(opt, line);
    } else if (opt.mode == "arm") {
        dev = make_arm_logger(opt, line);
    } else if (opt.mode == "samba") {
        dev = make_samba_monitor(opt, line);
    } else if (opt.mode != "none") {
        dev = make_logger(opt, line);
        if (!opt.probe.empty()) dev = make_probe(opt, line, opt.probe, std::move(dev));
    } else {
        // "none" only discards bytes; tick, connected, report and finish stay unset.
        dev.receive = [](std::uint8_t) {};
        dev.baud = opt.baud;
    }
    return dev;
}

// Needs both kind and count to match exactly, unlike has_fault, which ignores the count.
bool fault_at(const Options& opt, std::string_view kind, unsigned n) {
    for (const auto& f : opt.faults)
        if (f.kind == kind && f.n == n) return true;
    return false;
}

std::optional<unsigned> fault_first(const Options& opt, std::string_view kind) {
    std::optional<unsigned> best;
    for (const auto& f : opt.faults)
        if (f.kind == kind && (!best || f.n < *best)) best = f.n;
    return best;
}

bool has_fault(const Options& opt, std::string_view kind) {
    for (const auto& f : opt.faults)
        if (f.kind == kind) return true;
    return false;
}

}  // namespace sim
