// Port table, default numbering from kernel device names, and the port list.
#include "link/ports.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libserialport.h>
#include <sys/stat.h>

#include "platform/files.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

const char* skip_blanks(const char* p)
{
    while (*p && is_blank(*p))
        p++;
    return p;
}

// Decimal digits only, value within [lo, hi].
bool parse_number(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* value)
{
    // More than five characters is refused before any arithmetic, so v cannot overflow; "65535"
    // passes, but "065535" fails although its value fits.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

// Device name "<prefix><k>" with k decimal; -1 otherwise.
long kernel_index(const std::string& device, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // Accepts one to three digits after the prefix: "/dev/ttyUSB12" gives 12, while "/dev/ttyUSB"
    // and "/dev/ttyUSB1234" give -1. Leading zeros are allowed, so "/dev/ttyS01" gives 1.
    if (device.compare(0, n, prefix) != 0 || device.size() == n || device.size() > n + 3)
        return -1;
    long k = 0;
    for (size_t i = n; i < device.size(); i++) {
        if (device[i] < '0' || device[i] > '9')
            return -1;
        k = k * 10 + (device[i] - '0');
    }
    return k;
}

bool device_present(const std::string& path)
{
    struct stat st;
    // A missing path or anything other than a character device counts as absent.
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The same path, or two names (a /dev/serial/by-id link) of one device node.
bool same_device(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    struct stat sa, sb;
    // stat follows symlinks, so two names match when both are character devices with the same
    // device number (st_rdev). A path that cannot be stat'ed only matches itself, through the
    // string comparison above.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
           S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

std::string tcp_text(const PortEntry& e) { return "tcp:" + e.tcp_address + ":" + std::to_string(e.tcp_port); }

}  // namespace

TcpEndpoint parse_tcp_endpoint(const std::string& text, std::string* address, uint16_t* port)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return TcpEndpoint::NoColon;
    *address = text.substr(0, colon);
    *port = 0;
    std::string digits = text.substr(colon + 1);
    // Only the port loses trailing blanks, such as the CR of a line. Leading blanks or blanks
    // around the address make the endpoint Unusable.
    while (!digits.empty() && is_blank(digits.back()))
        digits.pop_back();
    unsigned long value;
    struct in_addr addr;
    // A NUL inside the string would end c_str() early and hide the rest from inet_pton, so it is
    // refused first. inet_pton with AF_INET takes only dotted-decimal IPv4, not host names.
    if (address->find('\0') != std::string::npos || ::inet_pton(AF_INET, address->c_str(), &addr) != 1 ||
        !parse_number(digits, 1, 65535, &value))
        return TcpEndpoint::Unusable;
    *port = static_cast<uint16_t>(value);
    return TcpEndpoint::Usable;
}

PortLine port_table_parse_line(const std::string& line, PortEntry* entry, std::string* problem)
{
    *entry = PortEntry{};
    // The comment is cut at the first '#' wherever it occurs, including inside a description.
    std::string text = line.substr(0, line.find('#'));
    const bool too_long = text.size() > static_cast<size_t>(PORT_TABLE_LINE_MAX);
    const bool has_nul = text.find('\0') != std::string::npos;
    const char* p = skip_blanks(text.c_str());
    // A line that is blank after the cut is Empty only when it is neither too long nor holds a
    // NUL; otherwise it becomes Bad with that reason.
    if (!*p && !too_long && !has_nul)
        return PortLine::Empty;
    const char* start = p;
    while (*p && !is_blank(*p))
        p++;
    std::string number(start, p);
    p = skip_blanks(p);
    start = p;
    while (*p && !is_blank(*p))
        p++;
    std::string device(start, p);
    p = skip_blanks(p);
    std::string description = p;
    while (!description.empty() && is_blank(description.back()))
        description.pop_back();

    unsigned long n;
    // The number is taken before any problem is checked, so a Bad line such as "7 COM3" still
    // reports 7, and the caller can block that number.
    if (parse_number(number, 1, PORT_NUMBER_MAX, &n))
        entry->number = static_cast<uint16_t>(n);
    // Checks run in this order, and only the first problem found is reported.
    if (too_long)
        *problem = "longer than " + std::to_string(PORT_TABLE_LINE_MAX) + " characters";
    else if (has_nul)
        *problem = "holds a NUL byte";
    else if (entry->number == 0)
        *problem = "does not start with a port number from 1 to " + std::to_string(PORT_NUMBER_MAX);
    else if (device.empty())
        *problem = "names no device after the port number";
    else if (device.compare(0, 4, "tcp:") == 0) {
        if (parse_tcp_endpoint(device.substr(4), &entry->tcp_address, &entry->tcp_port) == TcpEndpoint::Usable) {
            entry->is_tcp = true;
            entry->description = description;
            return PortLine::Port;
        }
        // On failure the address and port are cleared, so the entry carries only its number.
        entry->tcp_address.clear();
        entry->tcp_port = 0;
        *problem = "a network adapter is tcp:<IPv4 address>:<port 1 to 65535> (no host names)";
    } else if (device[0] == '/') {
        entry->device = device;
        entry->description = description;
        return PortLine::Port;
    } else
        *problem = "the device is neither a path starting with / nor tcp:<IPv4 address>:<port>";
    return PortLine::Bad;
}

std::vector<PortEntry> port_table_read_file(const std::string& path, std::vector<std::string>* warnings)
{
    std::vector<PortEntry> table;
    FilePtr f = open_file(path, "r");
    // With no file there is no table and no warning.
    if (!f)
        return table;
    std::string line;
    int line_number = 0;
    for (bool at_end = false; !at_end;) {
        line.clear();
        int c;
        // At most PORT_TABLE_LINE_MAX + 1 characters are kept, enough for the parser to see the
        // line is too long. The rest is read and dropped up to the newline.
        while ((c = std::fgetc(f.get())) != EOF && c != '\n')
            if (line.size() <= static_cast<size_t>(PORT_TABLE_LINE_MAX))   // one more marks a line too long
                line += static_cast<char>(c);
        at_end = c == EOF;
        // A last line without a newline is still parsed; end of file right after a newline stops
        // the loop.
        if (at_end && line.empty())
            break;
        // Every line is counted, including blank and comment-only lines, so the numbers match the
        // file.
        ++line_number;
        PortEntry e;
        std::string problem;
        PortLine kind = port_table_parse_line(line, &e, &problem);
        if (kind == PortLine::Empty)
            continue;
        // Blocked entries count too. After "5 foo" is refused and blocked, a later valid "5
        // /dev/ttyS0" is reported as already given.
        bool taken = e.number != 0 &&
                     std::any_of(table.begin(), table.end(), [&](const PortEntry& t) { return t.number == e.number; });
        if (kind == PortLine::Port && !taken) {
            table.push_back(e);
            continue;
        }
        std::string outcome = "; the line is ignored";
        if (taken) {
            problem = "port " + std::to_string(e.number) + " is already given on an earlier line";
        } else if (e.number != 0) {
            // The number opens nothing rather than the device it would have by default.
            PortEntry blocked;
            blocked.number = e.number;
            blocked.unusable = true;
            table.push_back(blocked);
            outcome = "; port " + std::to_string(e.number) + " is Not Available";
        }
        // Blocked entries enter the table whether or not warnings are collected.
        if (warnings)
            warnings->push_back(path + " line " + std::to_string(line_number) + ": " + problem + outcome);
    }
    return table;
}

std::vector<PortEntry> port_table_read(std::vector<std::string>* warnings)
{
    // The variable counts only when set and non-empty; otherwise the relative name is looked up in
    // the current directory.
    if (const char* env = std::getenv("VTREL_COMPORTS"); env && *env)
        return port_table_read_file(env, warnings);
    return port_table_read_file("COMPORTS.INI", warnings);
}

uint16_t port_default_number(const std::string& device)
{
    long k;
    // ttyS0..ttyS98 map to 1..99. ttyS99 has no default because 100 starts the USB range.
    // kernel_index's three-digit limit and these bounds keep each range to 100 numbers.
    if ((k = kernel_index(device, "/dev/ttyS")) >= 0 && k < 99)
        return static_cast<uint16_t>(k + 1);
    if ((k = kernel_index(device, "/dev/ttyUSB")) >= 0 && k < 100)
        return static_cast<uint16_t>(PORT_USB_BASE + k);
    if ((k = kernel_index(device, "/dev/ttyACM")) >= 0 && k < 100)
        return static_cast<uint16_t>(PORT_ACM_BASE + k);
    return 0;
}

std::string port_default_device(uint16_t number)
{
    // The inverse of port_default_number: 1 gives /dev/ttyS0, 105 gives /dev/ttyUSB5, and 300 or
    // more gives "".
    if (number >= 1 && number < PORT_USB_BASE)
        return "/dev/ttyS" + std::to_string(number - 1);
    if (number >= PORT_USB_BASE && number < PORT_ACM_BASE)
        return "/dev/ttyUSB" + std::to_string(number - PORT_USB_BASE);
    if (number >= PORT_ACM_BASE && number < PORT_ACM_BASE + 100)
        return "/dev/ttyACM" + std::to_string(number - PORT_ACM_BASE);
    return "";
}

bool port_lookup(uint16_t number, PortEntry* entry)
{
    // The table file is read again on every lookup. A table line wins over the default numbering,
    // and a blocked number fails even when its default device exists.
    for (const PortEntry& e : port_table_read()) {
        if (e.number == number) {
            if (e.unusable)
                return false;
            *entry = e;
            return true;
        }
    }
    // The default device is returned without checking that it exists.
    std::string device = port_default_device(number);
    if (device.empty())
        return false;
    *entry = PortEntry{};
    entry->number = number;
    entry->device = device;
    return true;
}

std::vector<PortEntry> port_merge(const std::vector<PortEntry>& present, const std::vector<PortEntry>& table)
{
    std::vector<PortEntry> list;
    for (const PortEntry& dev : present) {
        PortEntry e = dev;
        auto t = std::find_if(table.begin(), table.end(),
                              [&](const PortEntry& x) { return !x.is_tcp && same_device(x.device, dev.device); });
        if (t != table.end()) {
            e.number = t->number;
            if (!t->description.empty())
                e.description = t->description;
        } else {
            e.number = port_default_number(dev.device);
            // Example: present /dev/ttyUSB3 would get 103, but the table gives 103 to another
            // line, so ttyUSB3 is left out of the list.
            if (e.number == 0 ||
                std::any_of(table.begin(), table.end(), [&](const PortEntry& x) { return x.number == e.number; }))
                continue;
        }
        list.push_back(e);
    }
    for (const PortEntry& t : table) {
        // Skips blocked lines and numbers already taken by the first pass.
        if (t.unusable ||
            std::any_of(list.begin(), list.end(), [&](const PortEntry& x) { return x.number == t.number; }))
            continue;
        if (t.is_tcp) {
            list.push_back(t);
            continue;
        }
        if (std::any_of(list.begin(), list.end(), [&](const PortEntry& x) { return same_device(x.device, t.device); }))
            continue;   // a second number for a device already listed
        // Catches devices that exist but were not enumerated; a table path that does not exist is
        // dropped.
        if (device_present(t.device))
            list.push_back(t);
    }
    // Sorted in ascending order of port number.
    std::stable_sort(list.begin(), list.end(), [](const PortEntry& a, const PortEntry& b) { return a.number < b.number; });
    return list;
}

std::vector<PortEntry> port_list()
{
    std::vector<PortEntry> present;
    struct sp_port** ports = nullptr;
    // Names and descriptions are copied into std::string before sp_free_port_list, because the
    // library's strings belong to the list.
    if (sp_list_ports(&ports) == SP_OK && ports) {
        for (int i = 0; ports[i]; i++) {
            PortEntry e;
            const char* name = sp_get_port_name(ports[i]);
            if (!name)
                continue;
            e.device = name;
            const char* text = nullptr;
            // A USB product string is preferred; a non-USB port, or an empty or missing product
            // string, falls back to the generic description.
            if (sp_get_port_transport(ports[i]) == SP_TRANSPORT_USB)
                text = sp_get_port_usb_product(ports[i]);
            if (!text || !*text)
                text = sp_get_port_description(ports[i]);
            if (text)
                e.description = text;
            present.push_back(e);
        }
        sp_free_port_list(ports);
    }
    // The table is read here without collecting warnings.
    return port_merge(present, port_table_read());
}

int list_ports_main()
{
    std::vector<std::string> warnings;
    // This read only collects warnings; port_list reads the file again for the entries.
    port_table_read(&warnings);
    for (const std::string& w : warnings)
        std::fprintf(stderr, "vtrelw: %s\n", w.c_str());
    for (const PortEntry& e : port_list()) {
        std::string device = e.is_tcp ? tcp_text(e) : e.device;
        if (e.description.empty())
            std::printf("%u %s\n", e.number, device.c_str());
        else
            std::printf("%u %s %s\n", e.number, device.c_str(), e.description.c_str());
    }
    // The printed bases come from the same constants the numbering uses, so the note always
    // matches the numbers above it.
    std::printf("# Port numbers: /dev/ttyS<k> = k+1, /dev/ttyUSB<k> = %u+k, /dev/ttyACM<k> = %u+k.\n",
                PORT_USB_BASE, PORT_ACM_BASE);
    std::printf("# Port table: $VTREL_COMPORTS or ./COMPORTS.INI, lines \"<number> <device|tcp:<IPv4>:<port>> "
                "[description]\"; its numbers and descriptions take precedence.\n");
    return 0;
}
