// Port numbers and devices: COMPORTS.INI (or $VTREL_COMPORTS), default numbering from kernel
// names, and the port list with USB descriptions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PortEntry {
    uint16_t number = 0;
    std::string device;        // "/dev/ttyUSB0", or empty for a TCP endpoint
    std::string description;
    bool is_tcp = false;
    std::string tcp_address;   // dotted IPv4
    uint16_t tcp_port = 0;
};

// The device (or TCP endpoint) behind a port number; false when none is known.
bool port_lookup(uint16_t number, PortEntry* entry);
std::vector<PortEntry> port_list();
int list_ports_main();         // --list-ports: prints "number device description" lines
