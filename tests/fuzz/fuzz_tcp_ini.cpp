// The "address:port" text of TCP.INI (and of the port table's tcp: entries): a usable endpoint
// is a real IPv4 address and a port from 1 to 65535, and it reads back the same.
#include <arpa/inet.h>
#include <cstdint>
#include <string>

#include "link/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string address;
    uint16_t port = 0;
    TcpEndpoint kind = parse_tcp_endpoint(text, &address, &port);
    if ((kind == TcpEndpoint::NoColon) != (text.find(':') == std::string::npos))
        __builtin_trap();
    if (kind != TcpEndpoint::Usable)
        return 0;
    struct in_addr addr;
    if (port == 0 || address.find(':') != std::string::npos || ::inet_pton(AF_INET, address.c_str(), &addr) != 1)
        __builtin_trap();
    std::string again_address;
    uint16_t again_port = 0;
    if (parse_tcp_endpoint(address + ":" + std::to_string(port), &again_address, &again_port) != TcpEndpoint::Usable ||
        again_address != address || again_port != port)
        __builtin_trap();
    return 0;
}
