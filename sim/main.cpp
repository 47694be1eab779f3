// vtrel-sim: plays a field device on a pseudo-terminal or a TCP socket so
// that the loader can be run against it. This file holds the command line,
// the transport (pty or TCP, line speed, pacing), the port table and ready
// file, and the wire log. The devices live in their own files.
#include "sim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// Set only by on_signal and read once per pass of run. Each pass waits at most 20 ms in ppoll, so
// a SIGTERM, SIGINT or SIGHUP ends the run within about one pass, and the output files are still
// written after it.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

using clock_type = std::chrono::steady_clock;
// Every timestamp here counts from this point, taken during static initialisation. It uses the
// steady clock, so changing the wall clock moves neither the pacing nor the wire-log times.
const clock_type::time_point start_time = clock_type::now();

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start_time).count();
}
// Truncates toward zero, e.g. 2999 µs since start reads as 2 ms.
ms_t now_ms() { return now_us() / 1000; }

// ---------------------------------------------------------------------------
// Command line

const char usage_text[] = R"(usage: vtrel-sim --mode logger|tarnex|irwand|hayes|radio|arm|samba|none [options]

Plays a device on a pseudo-terminal (default) or on TCP 127.0.0.1 until
SIGTERM/SIGINT or --max-seconds, then writes the requested output files.

  --mode M               logger: serial logger (memory monitor, HEX boot-loader,
                         binary mode); tarnex / irwand: that infra-red probe with
                         a logger behind it; arm: the ARM logger's USB
                         boot-loader (frames); samba: the Omnark chip's ROM
                         monitor (SAM-BA); none: a line with nothing on it
  --probe tarnex|irwand  with --mode logger: put that probe in front of it
  --tcp PORT             listen on 127.0.0.1:PORT (0 = any free port)
  --port-number N        write "N <pty path>" (or "N tcp:127.0.0.1:<port>") into
                         the port table, replacing an earlier line for N
  --comports FILE        port table to update (default ./COMPORTS.INI)
  --ready-file FILE      written once listening: line 1 the pty path or
                         tcp:127.0.0.1:<port>, line 2 "pid <pid>"
  --memory-in FILE       initial flash contents (raw, offset 0, at most 3 MiB);
                         default all 0xFF
  --memory-out FILE      flash image (3 MiB raw) written at the end
  --ram-out FILE         RAM image (1 MiB raw) written at the end
  --wire-log FILE        JSON wire log written at the end
  --signature NAME,SUFFIX,START,END,FLAGS,OPTIONS[,AT]
                         put this boot signature into flash (name and suffix
                         padded with NUL to 8 bytes; numbers decimal or 0x..) at
                         AT (default: where the pointer at address 4 of
                         --memory-in points, else 0x100) and point address 4 at it
  --baud N               the device's line speed; a pty opened at another speed
                         garbles every byte both ways (default: logger any
                         speed, tarnex 9600, irwand 19200)
  --throttle             pace bytes at 10 bits a character at --baud (9600 if
                         none) in both directions; a USB device (arm, samba)
                         hands its bytes to the host in 1 ms bus frames
  --fault KIND[:N]       repeatable; KIND is one of
                           drop-ack:N         no ACK for the N-th good record
                           lose-record:N      the N-th good record is lost on the line
                           corrupt-ack:N      0x86 instead of ACK for the N-th
                           wrong-count:N      the N-th 'Q' answer is one off
                           silent-after:N     nothing answered after N records
                           disconnect-after:N hang up after the N-th record
                           no-probe           the probe ignores its ID command
                           modem-silent       the modem answers nothing
                           modem-ignore:N     the first N modem commands go unanswered
                           modem-garble:N     the first N modem answers are garbled
                           no-carrier:N       the first N logger dials end in NO CARRIER
                                              (radio: the first N poll bursts go unanswered)
                         arm: drop-reply:N, corrupt-reply:N (N-th reply frame),
                           nak-write:N (N-th write answered A3 01), corrupt-read:N,
                           wrong-identity:N (first N identities one id off),
                           silent-after:N (nothing answered after N requests),
                           never-returns (gone from the port table after the end)
                         samba: no-monitor (nothing answered), ignore-go (G runs
                           nothing), no-reset (the reset write is ignored)
  --dial-number N        hayes: the logger's number (default: any but the pager's)
  --pager bt|motorola    hayes: a pager service on --pager-number
  --pager-number N
  --reply-ms MS          modem: time to answer a command (default 100)
  --connect-ms MS        hayes: dial to CONNECT or pager answer (default 8000)
  --channel N            radio: the logger radio's channel (default 0: any)
  --unit N               radio: the logger radio's unit address (default 1)
  --hardware-id N        arm: identity's hardware id (default 138)
  --variant N            arm: identity's variant (default 2)
  --version-major N      arm: boot-loader version (default 3; 0x80/0x81 for the
  --version-minor N        Kp8 Hub's applet kinds) and minor number (default 90)
  --arm-target N         arm: 5 = write requests carry no length field (default 1)
  --memory-base ADDR     arm: logger address of offset 0 of --memory-in and
                         --memory-out (default 0); --ram-out is 1 MiB from 0x20000000
  --dataflash-out FILE   arm: external DataFlash (4096 pages of 528 bytes) at the end
  --arm-memory-out FILE  logger: memory of the ARM processor that "...LSOJJC" hands
                         the line to (3 MiB from --memory-base) written at the end
  --description TEXT     third field of the port-table line (arm: "KVX Device";
                         samba: "AT91 USB to Serial Converter")
  --return-number N      arm: after the end command the line for --port-number is
                         removed and, --return-ms later (default 2000), the logger
                         comes back as N (default --port-number + 1) with
  --return-description TEXT   this description (default --description; samba:
                         "KVX Device"); samba: the same after a reset into the
                         flashed firmware
  --return-ms MS         arm, samba: how long the device is gone (default 2000)
  --samba-row 1|2        samba: the chip; 1: RAM 0x20400000, reset register
                         0x400E1800; 2: RAM 0x20000000, reset register 0x400E1400
                         (default 1)
  --flash-size N         samba: internal flash bytes at 0x00400000 (default
                         0x200000); arm: bytes of --memory-out (default 3 MiB)
  --max-seconds S        end by itself after S seconds (default 300)
  --help                 this text
)";

// Base 0 lets strtoul take decimal, 0x-prefixed hex and 0-prefixed octal, e.g. "0x100" gives 256
// and "010" gives 8. Empty text, trailing characters ("12abc"), ERANGE and values above 32 bits
// all throw, naming the option in the message.
unsigned parse_unsigned(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != 0 || errno != 0 || v > 0xFFFFFFFFul)
        throw std::runtime_error(std::string("bad number for ") + what + ": " + text);
    return static_cast<unsigned>(v);
}

// getline drops a trailing empty field, so the check below puts it back: "a,b," splits into
// {"a","b",""} and "a,,b" into {"a","","b"}. An empty string gives no parts, which parse_signature
// then rejects for its field count.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// START and END keep only their low 24 bits, e.g. 0x1234567 becomes 0x234567. FLAGS and OPTIONS
// keep their low byte through the cast, e.g. 0x1FF becomes 0xFF. `at` is set only when the seventh
// field is present.
SignatureArg parse_signature(const std::string& text) {
    auto p = split(text, ',');
    if (p.size() != 6 && p.size() != 7)
        throw std::runtime_error("--signature wants NAME,SUFFIX,START,END,FLAGS,OPTIONS[,AT]");
    SignatureArg s;
    s.name = p[0];
    s.suffix = p[1];
    if (s.name.size() > 8 || s.suffix.size() > 8) throw std::runtime_error("signature name and suffix: 8 characters at most");
    s.code_start = parse_unsigned(p[2], "START") & 0xFFFFFF;
    s.code_end = parse_unsigned(p[3], "END") & 0xFFFFFF;
    s.flags = static_cast<std::uint8_t>(parse_unsigned(p[4], "FLAGS"));
    s.options = static_cast<std::uint8_t>(parse_unsigned(p[5], "OPTIONS"));
    if (p.size() == 7) s.at = parse_unsigned(p[6], "AT");
    return s;
}

// The kind is the text before the first colon, or all of it when there is none. Kinds without a
// count return at once, so "no-probe:5" is accepted and its number ignored. A counted kind without
// ":N" throws, e.g. "drop-ack" alone, while "drop-ack:3" gives kind drop-ack and n 3. An unknown
// kind throws before the colon is checked.
Fault parse_fault(const std::string& text) {
    bool counted_ok = false;
    static const std::set<std::string> counted = {"drop-ack", "lose-record", "corrupt-ack", "wrong-count", "silent-after",
                                                  "disconnect-after", "drop-reply", "corrupt-reply", "nak-write",
                                                  "corrupt-read", "wrong-identity"};
    Fault f;
    auto colon = text.find(':');
    f.kind = text.substr(0, colon);
    static const std::set<std::string> uncounted = {"no-probe", "modem-silent", "never-returns", "no-monitor",
                                                    "ignore-go", "no-reset"};
    if (uncounted.count(f.kind)) return f;
    static const std::set<std::string> modem_counted = {"modem-ignore", "modem-garble", "no-carrier"};
    // The modem kinds are counted too, but are kept in their own set. This flag folds them into
    // the check below.
    if (modem_counted.count(f.kind)) counted_ok = true;
    if (!counted.count(f.kind) && !counted_ok) throw std::runtime_error("unknown fault: " + text);
    if (colon == std::string::npos) throw std::runtime_error("fault " + f.kind + " needs :N");
    f.n = parse_unsigned(text.substr(colon + 1), "fault");
    return f;
}

// Takes both "--opt value" and "--opt=value". A repeated option overwrites the earlier one, except
// --fault, which accumulates. Cross-option checks and mode defaults come after the loop, so they
// see the final values whatever the order on the command line.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        bool has_value = false;
        // Only arguments starting with "--" are split at '='. The value then comes from the same
        // argument, and next() will not consume the following one.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Hands back the inline value, or else consumes the next argv entry. It advances i so the
        // outer loop skips that entry, and throws when the option is the last argument.
        auto next = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        // Exits before the checks below, so --help works without --mode.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (arg == "--mode") o.mode = next();
        else if (arg == "--probe") o.probe = next();
        else if (arg == "--tcp") o.tcp_port = parse_unsigned(next(), "--tcp");
        else if (arg == "--port-number") o.port_number = parse_unsigned(next(), "--port-number");
        else if (arg == "--comports") o.comports = next();
        else if (arg == "--ready-file") o.ready_file = next();
        else if (arg == "--memory-in") o.memory_in = next();
        else if (arg == "--memory-out") o.memory_out = next();
        else if (arg == "--ram-out") o.ram_out = next();
        else if (arg == "--wire-log") o.wire_log = next();
        else if (arg == "--signature") o.signature = parse_signature(next());
        else if (arg == "--baud") {
            o.baud = parse_unsigned(next(), "--baud");
            // Records that the speed came from the command line, apart from the value itself.
            o.baud_given = true;
        } else if (arg == "--throttle") o.throttle = true;
        else if (arg == "--fault") o.faults.push_back(parse_fault(next()));
        else if (arg == "--dial-number") o.dial_number = next();
        else if (arg == "--pager") o.pager = next();
        else if (arg == "--pager-number") o.pager_number = next();
        else if (arg == "--reply-ms") o.reply_ms = parse_unsigned(next(), "--reply-ms");
        else if (arg == "--connect-ms") o.connect_ms = parse_unsigned(next(), "--connect-ms");
        else if (arg == "--channel") o.channel = parse_unsigned(next(), "--channel");
        else if (arg == "--unit") o.unit = parse_unsigned(next(), "--unit");
        else if (arg == "--hardware-id") o.hardware_id = parse_unsigned(next(), "--hardware-id");
        else if (arg == "--variant") o.variant = parse_unsigned(next(), "--variant");
        else if (arg == "--version-major") o.version_major = parse_unsigned(next(), "--version-major");
        else if (arg == "--version-minor") o.version_minor = parse_unsigned(next(), "--version-minor");
        else if (arg == "--arm-target") o.arm_target = parse_unsigned(next(), "--arm-target");
        else if (arg == "--memory-base") o.memory_base = parse_unsigned(next(), "--memory-base");
        else if (arg == "--dataflash-out") o.dataflash_out = next();
        else if (arg == "--arm-memory-out") o.arm_memory_out = next();
        else if (arg == "--description") o.description = next();
        else if (arg == "--return-number") o.return_number = parse_unsigned(next(), "--return-number");
        else if (arg == "--return-description") o.return_description = next();
        else if (arg == "--return-ms") o.return_ms = parse_unsigned(next(), "--return-ms");
        else if (arg == "--flash-size") o.flash_size = parse_unsigned(next(), "--flash-size");
        else if (arg == "--samba-row") o.samba_row = parse_unsigned(next(), "--samba-row");
        else if (arg == "--max-seconds") o.max_seconds = std::strtod(next().c_str(), nullptr);
        else throw std::runtime_error("unknown option: " + arg + " (see --help)");
    }
    // The mode is checked only after every option is read, so any mode string reaches this point
    // and is rejected here.
    static const std::set<std::string> modes = {"logger", "tarnex", "irwand", "none", "hayes", "radio", "arm", "samba"};
    if (!modes.count(o.mode))
        throw std::runtime_error("--mode must be logger, tarnex, irwand, hayes, radio, arm, samba or none");
    if (o.samba_row != 1 && o.samba_row != 2) throw std::runtime_error("--samba-row must be 1 or 2");
    // The limits match the stated field widths: 10 bits of hardware id, 6 of variant and one byte
    // for each version number.
    if (o.hardware_id > 0x3FF || o.variant > 0x3F || o.version_major > 0xFF || o.version_minor > 0xFF)
        throw std::runtime_error("identity out of range: hardware id 0..1023, variant 0..63, versions 0..255");
    if (!o.pager.empty() && o.pager != "bt" && o.pager != "motorola")
        throw std::runtime_error("--pager must be bt or motorola");
    if (!o.probe.empty() && o.probe != "tarnex" && o.probe != "irwand")
        throw std::runtime_error("--probe must be tarnex or irwand");
    // A probe mode names its own probe, overriding any --probe given with it.
    if (o.mode == "tarnex" || o.mode == "irwand") o.probe = o.mode;
    // Port 0 passes and means any free port; bind picks it and open_tcp reads the real one back.
    if (o.tcp_port && *o.tcp_port > 65535) throw std::runtime_error("--tcp: port out of range");
    // strtod reads an unparsable value as 0, so "--max-seconds abc" and negative values both fall
    // back to 300 s.
    if (o.max_seconds <= 0) o.max_seconds = 300;
    if (o.mode == "arm" && o.description.empty()) o.description = "KVX Device";
    if (o.mode == "samba") {
        // The monitor's USB function; the firmware it loads comes back as the logger's own.
        if (o.description.empty()) o.description = "AT91 USB to Serial Converter";
        if (o.return_description.empty()) o.return_description = "KVX Device";
        if (!o.memory_in.empty()) throw std::runtime_error("--mode samba takes no --memory-in: its flash starts erased");
    }
    // Runs after the mode defaults above, so arm's return description is its default description
    // unless one was given.
    if (o.return_description.empty()) o.return_description = o.description;
    return o;
}

// ---------------------------------------------------------------------------
// Transport

struct WireEvent {
    // Milliseconds since start when the first byte of this event was logged; later merged bytes
    // keep this time.
    ms_t t;
    // True for bytes the simulated device sent toward the loader, false for bytes read from it.
    bool tx;
    bool garbled;
    std::string bytes;
};

// State for both transports, of which only one is live, chosen by `tcp`. It also holds the byte
// queues and throttle clocks that run drives each pass, and the port-table and wire-log records
// read at the end.
struct Transport {
    const Options& opt;
    bool tcp = false;
    int master = -1, slave = -1;  // pty; the slave stays open so the master never sees EIO
    int watch = -1;               // inotify on the slave: the loader opening and closing the port
    // Outstanding opens of the slave seen through inotify. Each close lowers it, never below 0.
    int loader_opens = 0;
    std::string pty_path;
    // Only one connection at a time: run polls the listener only while conn is -1.
    int listener = -1, conn = -1;
    unsigned tcp_port = 0;
    // Set when a pty hang-up closes the master. From then on data_fd is -1, so sends are dropped
    // and nothing is read.
    bool unplugged = false;
    // Set by the device's hang_up. run acts on it at the end of the pass, after the device's
    // queued bytes have been written. Until then deliver_due and read_in pass no more bytes to the
    // device.
    bool hangup_requested = false;
    bool tx_blocked = false;  // the last write found the line full: wait for POLLOUT
    // Each inotify open of the pty or accepted TCP connection adds one. It is reported in the wire
    // log.
    unsigned connections = 0;

    // 0 means the device takes any speed, and speed_mismatch then never reports a mismatch.
    unsigned device_baud = 0;
    std::int64_t char_us = 0;  // throttle: time of one character on the line
    bool usb_frames = false;   // throttle of a USB device: its bytes reach the host in 1 ms frames
    // Bytes the device sent that are not yet written to the loader.
    std::deque<std::uint8_t> txq;
    // Used only while throttling: bytes read from the loader that have not yet had their line
    // time.
    std::deque<std::uint8_t> rxq;
    // Throttle: the time each direction of the line has carried everything handed to it so far.
    // A character reaches the far end when its 10 bits have passed, one character time after the
    // line was free for it.
    std::int64_t tx_line_us = 0, rx_line_us = 0;

    // Ordered set, so the wire log lists each speed once and in ascending order.
    std::set<unsigned> speeds_seen;
    // Counts garbled bytes in both directions.
    unsigned garbled_bytes = 0;
    std::optional<unsigned> listed_number;  // the device's line in the port table, while it has one
    std::int64_t return_at_us = -1;       // the device comes back into the port table then
    unsigned return_number = 0;           // under this number
    std::string return_description;       // and description
    std::vector<std::string> port_table_log;
    std::vector<WireEvent> events;

    // Keeps a reference, so the Options must outlive the Transport; in main_checked both are
    // locals of the same function.
    explicit Transport(const Options& o) : opt(o) {}
    // Only descriptors still >= 0 are closed; close_connection sets the ones it closes to -1, so
    // none is closed twice.
    ~Transport() {
        for (int fd : {master, slave, watch, listener, conn})
            if (fd >= 0) ::close(fd);
    }
    // TCP gives -1 until a connection is accepted, and a pty gives -1 after it is unplugged.
    int data_fd() const { return tcp ? conn : (unplugged ? -1 : master); }
    // The one string used by the ready file, the port table and the wire log. tcp_port holds the
    // bound port, so "--tcp 0" reports the port the system chose.
    std::string endpoint() const { return tcp ? "tcp:127.0.0.1:" + std::to_string(tcp_port) : pty_path; }
};

// Speeds outside this table open the pty at 9600, e.g. 14400. device_baud keeps the value asked
// for.
speed_t speed_constant(unsigned baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B9600;
    }
}

// Any other constant gives 0, which line_speed and speed_mismatch treat as an unknown speed.
unsigned speed_value(speed_t s) {
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

// The master is the simulator's end. The slave path is what the loader opens, and the simulator
// holds it open as well. The slave starts raw at the device's speed, and the master is made
// non-blocking so that the run loop's reads and writes never stall. The inotify watch is added
// after this function's own open of the slave, so that open is not counted as the loader's.
void open_pty(Transport& t) {
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0)
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    const char* name = ::ptsname(t.master);
    if (!name) throw std::runtime_error("ptsname failed");
    t.pty_path = name;
    t.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.slave < 0) throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
    termios tio{};
    ::tcgetattr(t.slave, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // A device with no fixed speed (0) starts the pty at 9600.
    speed_t sp = speed_constant(t.device_baud ? t.device_baud : 9600);
    ::cfsetispeed(&tio, sp);
    ::cfsetospeed(&tio, sp);
    ::tcsetattr(t.slave, TCSANOW, &tio);
    ::fcntl(t.master, F_SETFL, ::fcntl(t.master, F_GETFL) | O_NONBLOCK);
    t.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without the watch the simulator still runs. Loader opens are then neither counted nor passed
    // to dev.connected, and the exclusive flag is never cleared.
    if (t.watch >= 0 && ::inotify_add_watch(t.watch, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(t.watch);
        t.watch = -1;
    }
}

// Opens and closes of the pty by the loader. A pty keeps its exclusive-use
// flag while the master is open; a real serial port drops it on the last
// close, so the flag is cleared here when the loader has closed the port.
void watch_events(Transport& t, Device& dev) {
    // The buffer is aligned for inotify_event, because records are read in place from it.
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking; on an error n is -1 and the loop below does not run.
    ssize_t n = ::read(t.watch, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // Each record is its header plus `len` bytes of name, and the next record starts right
        // after it.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_OPEN) {
            ++t.loader_opens;
            ++t.connections;
            // The connected hook is optional; the device may leave it empty.
            if (dev.connected) dev.connected();
        } else if (ev->mask & IN_CLOSE) {
            if (t.loader_opens > 0) --t.loader_opens;
            // Exclusive use is cleared only when the last outstanding open has closed, e.g. two
            // opens and one close keep it.
            if (t.loader_opens == 0 && t.slave >= 0) ::ioctl(t.slave, TIOCNXCL);
        }
    }
}

// Listens on loopback only. SO_REUSEADDR lets a new run bind a port still in TIME_WAIT from an
// earlier one. getsockname reads back the real port when 0 was asked for.
void open_tcp(Transport& t) {
    t.tcp = true;
    t.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t.listener < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(t.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // parse_options has already rejected ports above 65535, so the cast to 16 bits keeps the
    // value.
    addr.sin_port = htons(static_cast<std::uint16_t>(*t.opt.tcp_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(t.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(t.listener, 4) != 0)
        throw std::runtime_error(std::string("listen on 127.0.0.1: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(t.listener, reinterpret_cast<sockaddr*>(&addr), &len);
    t.tcp_port = ntohs(addr.sin_port);
}

// For TCP only the connection closes; the listener stays, so run goes back to accepting and the
// loader can reconnect. A pty stays unplugged for the rest of the run. The queues are cleared in
// both cases, so no byte of the old connection reaches a new one.
void close_connection(Transport& t) {
    if (t.tcp) {
        if (t.conn >= 0) ::close(t.conn);
        t.conn = -1;
    } else {
        // A pty cannot be hung up while the loader holds it; the device is unplugged instead.
        for (int* fd : {&t.master, &t.slave, &t.watch}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        t.unplugged = true;
    }
    t.txq.clear();
    t.tx_blocked = false;
    t.rxq.clear();
}

// The speed the loader set on the pty, 0 if unknown (TCP).
unsigned line_speed(Transport& t) {
    // Reads the termios the loader set on its end of the pty, through the slave descriptor the
    // simulator holds. Only the output speed is checked.
    if (t.tcp || t.slave < 0) return 0;
    termios tio{};
    if (::tcgetattr(t.slave, &tio) != 0) return 0;
    unsigned s = speed_value(::cfgetospeed(&tio));
    // Each known speed the loader used is kept for the wire log.
    if (s) t.speeds_seen.insert(s);
    return s;
}

bool speed_mismatch(Transport& t) {
    // Example: device 9600 and loader set to 19200 gives true. A device of any speed, or an
    // unknown line speed, gives false.
    if (t.device_baud == 0) return false;
    unsigned s = line_speed(t);
    return s != 0 && s != t.device_baud;
}

// What a byte sent at the wrong speed turns into at the other end.
std::uint8_t garble(std::uint8_t b) { return static_cast<std::uint8_t>((b ^ 0x5A) | 0x80); }

// A chunk joins the previous event when direction and garbled flag match and it comes within 2 ms
// of that event's first byte. The event must also be under 4096 bytes. Example: tx chunks at 10,
// 11 and 12 ms merge, while one at 13 ms starts a new event. The size check comes before the
// append, so an event can end past 4096 bytes.
void log_bytes(Transport& t, bool tx, bool garbled, const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    ms_t now = now_ms();
    if (!t.events.empty()) {
        auto& last = t.events.back();
        if (last.tx == tx && last.garbled == garbled && now - last.t <= 2 && last.bytes.size() < 4096) {
            last.bytes.append(reinterpret_cast<const char*>(p), n);
            return;
        }
    }
    t.events.push_back({now, tx, garbled, std::string(reinterpret_cast<const char*>(p), n)});
}

// Writes at most max_bytes from the head of txq. With no descriptor the queue is dropped, since
// nothing can receive it. Garbling is applied to a copy, so unwritten bytes stay unchanged in the
// queue. A partial write logs and removes only the bytes written, and the rest stay queued.
void write_out(Transport& t, std::size_t max_bytes) {
    int fd = t.data_fd();
    if (fd < 0) {
        t.txq.clear();
        return;
    }
    std::size_t n = std::min(max_bytes, t.txq.size());
    if (n == 0) return;
    bool garbled = speed_mismatch(t);
    std::vector<std::uint8_t> buf(t.txq.begin(), t.txq.begin() + static_cast<std::ptrdiff_t>(n));
    if (garbled) {
        for (auto& b : buf) b = garble(b);
        t.garbled_bytes += static_cast<unsigned>(n);
    }
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
    ssize_t w = t.tcp ? ::send(fd, buf.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, buf.data(), n);
    if (w <= 0) {
        t.tx_blocked = true;  // full: try again when the line can take more
        return;
    }
    log_bytes(t, true, garbled, buf.data(), static_cast<std::size_t>(w));
    t.txq.erase(t.txq.begin(), t.txq.begin() + w);
}

// When a character whose line time ends at `line_done` reaches the host: at once from a serial
// line, at the start of the next bus frame from a USB device, which the host polls once a
// millisecond.
constexpr std::int64_t usb_frame_us = 1000;
// Rounds up to the next 1000 µs boundary for USB, e.g. 2300 gives 3000, while 3000 stays 3000.
std::int64_t delivered_at(const Transport& t, std::int64_t line_done) {
    return t.usb_frames ? (line_done + usb_frame_us - 1) / usb_frame_us * usb_frame_us : line_done;
}

// Unthrottled, the whole queue is written at once. Throttled, it counts the leading bytes whose
// line time, and for USB their frame, has passed. Example: char_us 1041, tx_line_us 0, now 3500
// gives byte ends at 1041, 2082 and 3123, so 3 are due; USB frames make those 2000, 3000 and 4000,
// so 2 are due. The line clock advances only by the bytes actually written.
void flush_tx(Transport& t) {
    if (t.txq.empty()) return;
    if (!t.char_us) {
        write_out(t, t.txq.size());
        return;
    }
    std::int64_t now = now_us();
    std::size_t due = 0;
    while (due < t.txq.size() && delivered_at(t, t.tx_line_us + static_cast<std::int64_t>(due + 1) * t.char_us) <= now)
        ++due;
    std::size_t before = t.txq.size();
    write_out(t, due);
    t.tx_line_us += static_cast<std::int64_t>(before - t.txq.size()) * t.char_us;
}

// Bytes from the loader are garbled on the way in too, judged against the line speed at the moment
// of delivery.
void deliver(Transport& t, Device& dev, std::uint8_t b) {
    if (speed_mismatch(t)) {
        b = garble(b);
        ++t.garbled_bytes;
    }
    dev.receive(b);
}

// Each released byte moves rx_line_us on by one character time. Unthrottled, rxq stays empty, so
// this returns at once. A pending hang-up stops delivery; close_connection then drops what is
// left.
void deliver_due(Transport& t, Device& dev) {
    if (t.rxq.empty()) return;
    std::int64_t now = now_us();
    while (!t.rxq.empty() && t.rx_line_us + t.char_us <= now && !t.hangup_requested) {
        std::uint8_t b = t.rxq.front();
        t.rxq.pop_front();
        t.rx_line_us += t.char_us;
        deliver(t, dev, b);
    }
}

// Throttle: bytes taken from the loader but not yet on the line, at most a serial driver's
// transmit buffer. Beyond it the loader's writes wait for the line, as they do on a real port.
constexpr std::size_t RX_QUEUE_LIMIT = 4096;

// Applies only while throttling; unthrottled, bytes go straight to the device and no queue builds.
bool rx_queue_full(const Transport& t) { return t.char_us && t.rxq.size() >= RX_QUEUE_LIMIT; }

// While the queue is full nothing is read, and run also withholds POLLIN. The loader's data then
// backs up in the kernel, and its writes wait.
void read_in(Transport& t, Device& dev) {
    if (rx_queue_full(t)) return;
    int fd = t.data_fd();
    std::uint8_t buf[RX_QUEUE_LIMIT];
    std::size_t room = t.char_us ? RX_QUEUE_LIMIT - t.rxq.size() : sizeof buf;
    ssize_t n = t.tcp ? ::recv(fd, buf, room, MSG_DONTWAIT) : ::read(fd, buf, room);
    // EAGAIN and EINTR mean nothing to read now, and EIO is also skipped. A 0 or any other error
    // ends a TCP connection and is ignored on a pty.
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) return;
    if (n <= 0) {
        if (t.tcp) close_connection(t);
        return;
    }
    line_speed(t);  // notes the speed the loader chose, for the wire log
    // Throttled bytes are logged unflagged here; whether they are garbled is decided when
    // deliver_due hands them over.
    log_bytes(t, false, !t.char_us && speed_mismatch(t), buf, static_cast<std::size_t>(n));
    // An idle receive line restarts its clock at now, so bytes after a pause do not all arrive at
    // once. The first byte then arrives one character time after this read.
    if (t.char_us && t.rxq.empty()) t.rx_line_us = std::max(t.rx_line_us, now_us());
    // A hang-up raised by one of these bytes stops the loop. The rest of this read is neither
    // delivered nor queued.
    for (ssize_t i = 0; i < n && !t.hangup_requested; ++i) {
        if (t.char_us) t.rxq.push_back(buf[i]);
        else deliver(t, dev, buf[i]);
    }
}

// The socket is non-blocking for the loop's reads and writes. TCP_NODELAY keeps Nagle's algorithm
// from holding back small replies. The queues are cleared so the new connection starts empty.
void accept_connection(Transport& t, Device& dev) {
    int c = ::accept4(t.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    t.conn = c;
    ++t.connections;
    t.txq.clear();
    t.tx_blocked = false;
    t.rxq.clear();
    if (dev.connected) dev.connected();
}

void update_port_table(const std::string& path, unsigned number, const std::string& endpoint,
                       const std::string& description);

// The device's USB function goes: its line leaves the port table at once and, when it comes
// back, --return-ms later it is listed under `number` with `description`.
void leave_port_table(Transport& t, bool comes_back, unsigned number, const std::string& description) {
    if (!t.listed_number) return;
    update_port_table(t.opt.comports, *t.listed_number, "", "");
    t.port_table_log.push_back("{\"t_ms\":" + std::to_string(now_ms()) + ",\"removed\":" +
                               std::to_string(*t.listed_number) + "}");
    t.listed_number.reset();
    if (!comes_back) return;
    t.return_at_us = now_us() + std::int64_t(t.opt.return_ms) * 1000;
    t.return_number = number;
    t.return_description = description;
}

// Each pass builds the poll set and waits until the next due byte, 20 ms at most. It then handles
// opens, accepts or reads, delivers due bytes, re-lists a returning port, ticks the device,
// flushes its output, and finally carries out a requested hang-up. tick comes before flush_tx so
// bytes queued by a tick can leave in the same pass.
void run(Transport& t, Device& dev) {
    // Example: the default 300 s gives an end at 300,000,000 µs after start.
    const std::int64_t end_us = static_cast<std::int64_t>(t.opt.max_seconds * 1e6);
    while (!stop_requested && now_us() < end_us) {
        pollfd fds[2]{};
        int nfds = 0;
        // While TCP waits for a connection, only the listener is polled.
        if (t.tcp && t.conn < 0) {
            fds[0] = {t.listener, POLLIN, 0};
            nfds = 1;
        } else if (t.data_fd() >= 0) {
            short ev = rx_queue_full(t) ? 0 : POLLIN;
            // POLLOUT is asked for only when something would be written now: after a failed write,
            // unthrottled, or when the head byte is due. A writable descriptor would otherwise
            // wake ppoll at once on every pass.
            if (!t.txq.empty() && (t.tx_blocked || !t.char_us || delivered_at(t, t.tx_line_us + t.char_us) <= now_us()))
                ev |= POLLOUT;
            fds[0] = {t.data_fd(), ev, 0};
            nfds = 1;
        }
        // The watch, when there is one, is always the last entry, which the check after ppoll
        // relies on.
        if (t.watch >= 0) fds[nfds++] = {t.watch, POLLIN, 0};
        std::int64_t wait_us = 20000;
        // Throttled, the wait shrinks to the next due byte in either direction, and an overdue
        // byte clamps it to 0. Example: head byte due in 700 µs gives a 700 µs wait.
        if (t.char_us && (!t.txq.empty() || !t.rxq.empty())) {
            std::int64_t now = now_us(), soonest = wait_us;
            if (!t.txq.empty() && !t.tx_blocked)
                soonest = std::min(soonest, delivered_at(t, t.tx_line_us + t.char_us) - now);
            if (!t.rxq.empty()) soonest = std::min(soonest, t.rx_line_us + t.char_us - now);
            wait_us = std::clamp<std::int64_t>(soonest, 0, wait_us);
        }
        // Example: 1500 µs becomes 0 s and 1,500,000 ns.
        timespec ts{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
        int r = ::ppoll(fds, static_cast<nfds_t>(nfds), &ts, nullptr);
        // EINTR from one of the handled signals passes, and the loop condition then sees
        // stop_requested.
        if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (r > 0) {
            // Opens before data, so that a fresh open does not reset a command already under way.
            if (t.watch >= 0 && (fds[nfds - 1].revents & POLLIN)) watch_events(t, dev);
            if (fds[0].revents & POLLOUT) t.tx_blocked = false;
            if (t.tcp && t.conn < 0) {
                if (fds[0].revents & POLLIN) accept_connection(t, dev);
            } else if (t.data_fd() >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                read_in(t, dev);
            }
        }
        deliver_due(t, dev);
        // The scheduled return puts the line back under its new number and records the addition in
        // the port-table log.
        if (t.return_at_us >= 0 && now_us() >= t.return_at_us) {
            update_port_table(t.opt.comports, t.return_number, t.endpoint(), t.return_description);
            t.port_table_log.push_back("{\"t_ms\":" + std::to_string(now_ms()) + ",\"added\":" +
                                       std::to_string(t.return_number) + ",\"description\":" +
                                       json_quote(t.return_description) + "}");
            t.listed_number = t.return_number;
            t.return_at_us = -1;
        }
        if (dev.tick) dev.tick();
        flush_tx(t);
        // Queued bytes are written unpaced before closing, so the device's last reply leaves ahead
        // of the hang-up. The flag is cleared so that one request closes one connection.
        if (t.hangup_requested) {
            write_out(t, t.txq.size());
            close_connection(t);
            t.hangup_requested = false;
        }
    }
}

// ---------------------------------------------------------------------------
// Port table and ready file

// Writes "N endpoint [description]" for N, replacing an earlier line for N; an empty endpoint
// only removes it.
void update_port_table(const std::string& path, unsigned number, const std::string& endpoint,
                       const std::string& description) {
    // The exclusive flock serialises writers that use flock on the same file. The file is read
    // whole, rebuilt, truncated and rewritten. A line matches when its first word is exactly the
    // decimal number, so "03" does not match 3. The first match is replaced where it stands, later
    // matches are dropped, and with no match the entry is appended. Example: "3 /dev/pts/4" with
    // number 3 and endpoint /dev/pts/7 becomes "3 /dev/pts/7". Every line leaves ending in a
    // newline.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open port table " + path + ": " + std::strerror(errno));
    ::flock(fd, LOCK_EX);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    std::string out, line;
    std::istringstream in(text);
    bool replaced = false;
    const std::string entry =
        endpoint.empty() ? "" : std::to_string(number) + " " + endpoint + (description.empty() ? "" : " " + description);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == std::to_string(number)) {
            if (!replaced && !entry.empty()) out += entry + "\n";
            replaced = true;
        } else {
            out += line + "\n";
        }
    }
    if (!replaced && !entry.empty()) out += entry + "\n";
    ::ftruncate(fd, 0);
    ::pwrite(fd, out.data(), out.size(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// The JSON is built by hand. The device's report is inserted as it comes, so it must be whole JSON
// members without a trailing comma. ended_ms is the time of writing, after finish has run. The
// port-table section appears only when the line left or returned at least once.
std::string wire_log_json(const Transport& t, const Device& dev) {
    std::string s = "{\n\"simulator\":\"vtrel-sim\",\"mode\":" + json_quote(t.opt.mode) +
                    ",\"transport\":" + json_quote(t.tcp ? "tcp" : "pty") + ",\"endpoint\":" + json_quote(t.endpoint()) +
                    ",\"device_baud\":" + std::to_string(t.device_baud) + ",\"line_speeds_seen\":[";
    bool first = true;
    for (unsigned sp : t.speeds_seen) {
        s += (first ? "" : ",") + std::to_string(sp);
        first = false;
    }
    s += "],\"connections\":" + std::to_string(t.connections) + ",\"garbled_bytes\":" + std::to_string(t.garbled_bytes) +
         ",\"ended_ms\":" + std::to_string(now_ms()) + ",\n";
    if (dev.report) {
        std::string r = dev.report();
        if (!r.empty()) s += r + ",\n";
    }
    if (!t.port_table_log.empty()) {
        s += "\"port_table\":[";
        for (std::size_t i = 0; i < t.port_table_log.size(); ++i) s += (i ? "," : "") + t.port_table_log[i];
        s += "],\n";
    }
    s += "\"events\":[";
    for (std::size_t i = 0; i < t.events.size(); ++i) {
        const auto& e = t.events[i];
        s += (i ? ",\n" : "\n") + std::string("{\"t_ms\":") + std::to_string(e.t) + ",\"dir\":\"" +
             (e.tx ? "tx" : "rx") + "\",\"hex\":\"" +
             hex_string(reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()) + "\"" +
             (e.garbled ? ",\"garbled\":true" : "") + "}";
    }
    return s + "\n]}\n";
}

// The Transport and its callbacks exist before make_device, so the device can be given them while
// it is built. The port table and ready file are written only after the transport is listening and
// its endpoint is known. The exit code is 1 when an output file could not be written, and main
// gives 2 for any exception.
int main_checked(int argc, char** argv) {
    Options opt = parse_options(argc, argv);

    struct sigaction sa{};
    // The handler only sets the flag; SIGHUP also ends the run in the same way.
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Transport t(opt);
    LinePort line;
    line.now = now_ms;
    // Bytes are dropped when no descriptor is open. An idle transmit line restarts its clock at
    // now. Past 8 MiB (8u << 20 = 8,388,608 bytes) a whole chunk is dropped; the check comes
    // before the insert, so the queue can exceed that by one chunk.
    line.send = [&t](const std::uint8_t* p, std::size_t n) {
        if (t.data_fd() < 0) return;
        if (t.char_us && t.txq.empty()) t.tx_line_us = std::max(t.tx_line_us, now_us());
        if (t.txq.size() < (8u << 20)) t.txq.insert(t.txq.end(), p, p + n);
    };
    // Only flags the request; run closes the connection at the end of the pass.
    line.hang_up = [&t] { t.hangup_requested = true; };
    // Only with --port-number. The device returns under --return-number, or else the next number,
    // e.g. 7 returns as 8.
    line.re_enumerate = [&t](bool returns) {
        if (t.opt.port_number)
            leave_port_table(t, returns, t.opt.return_number.value_or(*t.opt.port_number + 1), t.opt.return_description);
    };
    line.re_enumerate_as = [&t](unsigned number, const std::string& description) {
        leave_port_table(t, true, number, description);
    };
    // Queued bytes are written unpaced at the old speed before the switch. Throttled pacing then
    // follows the new speed, e.g. 115200 gives 10,000,000 / 115200 = 86 µs. baud 0 paces at 9600
    // but disables the speed check.
    line.set_baud = [&t](unsigned baud) {
        write_out(t, t.txq.size());  // what was sent before the change goes at the old speed
        t.device_baud = baud;
        if (t.opt.throttle) t.char_us = 10'000'000 / static_cast<std::int64_t>(baud ? baud : 9600);
    };

    Device dev = make_device(opt, line);
    t.device_baud = dev.baud;
    // Ten bits per character in integer microseconds, e.g. 9600 gives 1041 µs (10,000,000 / 9600
    // truncated).
    if (opt.throttle) t.char_us = 10'000'000 / static_cast<std::int64_t>(dev.baud ? dev.baud : 9600);
    // Frame rounding applies only when throttling the two USB modes.
    t.usb_frames = opt.throttle && (opt.mode == "arm" || opt.mode == "samba");

    if (opt.tcp_port) open_tcp(t);
    else open_pty(t);
    if (opt.port_number) update_port_table(opt.comports, *opt.port_number, t.endpoint(), opt.description);
    // Stays empty without --port-number, so leave_port_table then has nothing to remove.
    t.listed_number = opt.port_number;
    if (!opt.ready_file.empty()) {
        std::string ready = t.endpoint() + "\npid " + std::to_string(getpid()) + "\n";
        if (!write_file_atomic(opt.ready_file, ready.data(), ready.size()))
            throw std::runtime_error("cannot write " + opt.ready_file);
    }
    std::fprintf(stderr, "vtrel-sim: %s on %s\n", opt.mode.c_str(), t.endpoint().c_str());

    run(t, dev);

    // A device without finish counts as success. The wire log is written even when finish failed,
    // and either failure gives exit code 1.
    bool ok = dev.finish ? dev.finish() : true;
    if (!opt.wire_log.empty()) {
        std::string log = wire_log_json(t, dev);
        ok = write_file_atomic(opt.wire_log, log.data(), log.size()) && ok;
    }
    if (!ok) std::fprintf(stderr, "vtrel-sim: could not write an output file\n");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace sim

// Any exception from parsing, setup or the run is printed and ends with 2, apart from 0 and 1 of a
// normal run.
int main(int argc, char** argv) {
    try {
        return sim::main_checked(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vtrel-sim: %s\n", e.what());
        return 2;
    }
}
