// vtrel-sim: shared declarations between the transport (main.cpp) and the
// simulated devices (one file per device family).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using ms_t = std::int64_t;

// One fault requested on the command line, e.g. "drop-ack:3".
struct Fault {
    std::string kind;
    unsigned n = 0;
};

// The boot signature given with --signature.
struct SignatureArg {
    std::string name;
    std::string suffix;
    std::uint32_t code_start = 0;
    std::uint32_t code_end = 0;
    std::uint8_t flags = 0;
    std::uint8_t options = 0;
    std::optional<std::uint32_t> at;  // where it is placed in flash
};

struct Options {
    std::string mode;                 // logger, tarnex, irwand, hayes, radio, arm, samba, none
    std::string probe;                // probe in front of the logger: "", tarnex, irwand
    std::optional<unsigned> tcp_port; // listen on TCP instead of a pseudo-terminal
    std::optional<unsigned> port_number;
    std::string comports = "COMPORTS.INI";
    std::string ready_file;
    std::string memory_in;
    std::string memory_out;
    std::string ram_out;
    std::string wire_log;
    std::optional<SignatureArg> signature;
    unsigned baud = 0;                // 0: the device takes any line speed
    bool baud_given = false;
    bool throttle = false;
    std::vector<Fault> faults;
    double max_seconds = 300;
    // Modems (--mode hayes / radio) with the logger behind them.
    std::string dial_number;          // the logger's number; empty: any number but the pager's
    std::string pager;                // "", bt, motorola
    std::string pager_number;
    unsigned reply_ms = 100;          // how long the modem takes to answer a command
    unsigned connect_ms = 8000;       // from a dial to CONNECT (or to the pager's answer)
    unsigned channel = 0;             // radio: the logger radio's channel; 0 answers any
    unsigned unit = 1;                // radio: the logger radio's unit address
    // ARM logger (--mode arm): its identity and memory layout.
    unsigned hardware_id = 138;       // 10 bits
    unsigned variant = 2;             // 6 bits
    unsigned version_major = 3;
    unsigned version_minor = 90;
    unsigned arm_target = 1;          // 5: write requests carry no length field
    std::uint32_t memory_base = 0;    // logger address of --memory-in / --memory-out offset 0
    std::string dataflash_out;        // external DataFlash image written at the end
    std::string arm_memory_out;       // logger: memory of the ARM processor behind "...LSOJJC"
    std::string description;          // third field of the port-table line (arm: "KVX Device")
    std::optional<unsigned> return_number;  // arm: number the logger comes back under (default --port-number + 1)
    std::string return_description;   // arm: its description then (default --description)
    unsigned return_ms = 2000;        // arm: how long the logger is gone after leaving its boot-loader
    std::size_t flash_size = 0;       // samba: internal flash bytes; arm: bytes of --memory-out (0: default)
    // The chip's ROM monitor (--mode samba).
    unsigned samba_row = 1;           // 1: RAM 0x20400000, reset register 0x400E1800; 2: 0x20000000, 0x400E1400
};

// What a device may do with its line. Supplied by the transport.
struct LinePort {
    std::function<void(const std::uint8_t*, std::size_t)> send;
    std::function<void()> hang_up;  // TCP: close the connection; pty: unplug
    std::function<ms_t()> now;      // milliseconds since the simulator started
    std::function<void(unsigned)> set_baud;  // the device now talks at this speed (0 = any); may be unset
    std::function<void(bool)> re_enumerate;  // USB: leave the port table, come back (true) or not; may be unset
    // USB: leave the port table and come back, --return-ms later, under this number and
    // description (another USB function of the same device); may be unset.
    std::function<void(unsigned, const std::string&)> re_enumerate_as;
};

// A simulated device as the transport sees it.
struct Device {
    std::function<void(std::uint8_t)> receive;   // one byte from the line
    std::function<void()> tick;                  // called at least every 20 ms
    std::function<void()> connected;             // a new TCP connection came in
    std::function<std::string()> report;         // JSON members, "a":1,"b":[..] (no braces)
    std::function<bool()> finish;                // write the device's output files
    unsigned baud = 0;                           // speed the device runs at, 0 = any
};

// Helpers shared by the devices (shared.cpp).
std::string hex_string(const std::uint8_t* data, std::size_t n);
inline std::string hex_string(const std::vector<std::uint8_t>& v) { return hex_string(v.data(), v.size()); }
std::string json_quote(std::string_view text);  // printable ASCII only; anything else becomes '?'
bool write_file_atomic(const std::string& path, const void* data, std::size_t n);
bool fault_at(const Options& opt, std::string_view kind, unsigned n);      // kind:n was requested
std::optional<unsigned> fault_first(const Options& opt, std::string_view kind);  // smallest n of kind
bool has_fault(const Options& opt, std::string_view kind);

// A pager service behind the telephone network (pager.cpp).
enum class PagerResult { CLEARED, LINE_UP };
struct PagerService {
    std::string kind;     // bt, motorola
    std::string number;
    bool off_hook = false;
    std::string message;  // tone digits keyed in during the current call
    unsigned pages_keyed = 0;
    std::vector<std::string> calls;      // JSON objects
    std::vector<std::string> messages;
    PagerResult dial(const std::string& digits, bool stay_in_command_mode, ms_t now);
    void tones(const std::string& digits);
    void hang_up();
    std::string report() const;
};

// Devices.
Device make_logger(const Options& opt, LinePort line);
// The ARM logger's USB boot-loader. `memory` (from --memory-base) is what the logger's flash holds
// when it starts; when empty, --memory-in is read.
Device make_arm_logger(const Options& opt, LinePort line, const std::vector<std::uint8_t>& memory = {});
Device make_samba_monitor(const Options& opt, LinePort line); // the chip's ROM monitor (SAM-BA)
Device make_hayes_modem(const Options& opt, LinePort line);   // with a logger behind it
Device make_radio_modem(const Options& opt, LinePort line);   // with a logger behind it
Device make_probe(const Options& opt, LinePort line, const std::string& kind, Device behind);
// The device --mode (and --probe) name, on any transport (shared.cpp).
Device make_device(const Options& opt, LinePort line);

}  // namespace sim
