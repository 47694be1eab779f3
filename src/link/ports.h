// Port numbers and devices.
//
// The port table is the file named by $VTREL_COMPORTS when it is set and not empty, otherwise
// "COMPORTS.INI" in the current directory (no table when neither exists). One port a line:
//
//     <number> <device path> [description]       e.g.  12 /dev/ttyUSB3 Logger cable, bench 2
//     <number> tcp:<IPv4 address>:<port> [description]    a network serial adapter
//
// '#' starts a comment (to the end of the line); fields are separated by blanks or tabs; the
// description is the rest of the line with outer blanks removed. Numbers run from 1 to 9999
// (port 0 is TCP.INI; 10000 and up are the session's special port codes). A line that breaks
// these rules, or is longer than PORT_TABLE_LINE_MAX characters before its comment, cannot be
// used: it gets a warning naming the file and line, and when it starts with a port number,
// that number opens nothing ("Not Available"), never the device it would have by default.
// When a number appears twice, the first line wins and the second gets a warning.
//
// Ports not in the table get default numbers from their kernel names:
//     /dev/ttyS<k>    COM k+1     (1 to 99)
//     /dev/ttyUSB<k>  100+k       (100 to 199)
//     /dev/ttyACM<k>  200+k       (200 to 299)
// A device listed in the table is known by its table number (its default number still
// opens it too).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int PORT_TABLE_LINE_MAX = 511;
constexpr uint16_t PORT_NUMBER_MAX = 9999;
constexpr uint16_t PORT_USB_BASE = 100;   // /dev/ttyUSB<k>
constexpr uint16_t PORT_ACM_BASE = 200;   // /dev/ttyACM<k>

struct PortEntry {
    uint16_t number = 0;
    std::string device;        // "/dev/ttyUSB0", or empty for a TCP endpoint
    std::string description;
    bool is_tcp = false;
    std::string tcp_address;   // dotted IPv4
    uint16_t tcp_port = 0;
    bool unusable = false;     // a table line with this number that cannot be used
};

// "<IPv4 address>:<port>": the first line of TCP.INI, and a table entry after its "tcp:". The
// address is dotted decimal (no name lookup), the port a decimal number from 1 to 65535 that
// blanks (a CR) may follow.
enum class TcpEndpoint {
    NoColon,    // not an endpoint at all
    Unusable,   // *address is the text before the first colon; it is never connected
    Usable,     // *address and *port hold the endpoint
};
TcpEndpoint parse_tcp_endpoint(const std::string& text, std::string* address, uint16_t* port);

// The device (or TCP endpoint) behind a port number: the table first, then the default
// numbering. False when neither names one, or the table's line for it cannot be used (the
// device itself may still be absent).
bool port_lookup(uint16_t number, PortEntry* entry);

// One table line. Port: *entry is set. Bad: a line that cannot be used; *problem says why,
// and entry->number holds its number when it starts with one (else 0).
enum class PortLine { Empty, Port, Bad };
PortLine port_table_parse_line(const std::string& line, PortEntry* entry, std::string* problem);
// The table file as described above (lines that cannot be used are entries marked unusable
// when they have a number); empty when there is none. Each line that cannot be used adds a
// warning "<file> line <n>: <why>; ..." to *warnings when it is given.
std::vector<PortEntry> port_table_read(std::vector<std::string>* warnings = nullptr);
std::vector<PortEntry> port_table_read_file(const std::string& path, std::vector<std::string>* warnings = nullptr);

// Default numbering: 0 when a device name has none; "" when a number has no default device.
uint16_t port_default_number(const std::string& device);
std::string port_default_device(uint16_t number);

// Present devices (device + description, number unset) merged with the table: each present
// device gets its table number and description when the table lists it (a table description
// overrides; an empty one keeps the device's), otherwise its default number; devices with
// neither are left out. Table entries for TCP endpoints and for present devices not found by
// enumeration (a pseudo-terminal) are added. A default number that the table gives to another
// line (or to a line that cannot be used) is not the device's. Sorted by number.
std::vector<PortEntry> port_merge(const std::vector<PortEntry>& present, const std::vector<PortEntry>& table);

// The ports of this machine: serial devices from libserialport (USB product strings as
// descriptions) merged with the table.
std::vector<PortEntry> port_list();

// --list-ports: one line a port, "<number> <device> <description>" (the table's own format,
// TCP endpoints as tcp:<address>:<port>), then '#' lines that explain the numbering; the
// table's warnings go to standard error. Returns 0.
int list_ports_main();
