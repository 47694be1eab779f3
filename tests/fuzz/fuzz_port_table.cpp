// The port table from any file content: every entry a usable device or endpoint, or a number
// that opens nothing; every number once; the lookup never gives a number the table refused.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "link/ports.h"

namespace {
std::string work_dir;
void remove_work_dir() { std::filesystem::remove_all(work_dir); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/vtrel-fuzz-ports-XXXXXX";
        if (!::mkdtemp(tmpl))
            std::abort();
        work_dir = tmpl;
        std::atexit(remove_work_dir);
        std::string p = work_dir + "/COMPORTS.INI";
        ::setenv("VTREL_COMPORTS", p.c_str(), 1);
        return p;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

    std::vector<std::string> warnings;
    std::vector<PortEntry> table = port_table_read_file(path, &warnings);
    for (const std::string& w : warnings)
        if (w.rfind(path + " line ", 0) != 0)
            __builtin_trap();
    for (size_t i = 0; i < table.size(); ++i) {
        const PortEntry& e = table[i];
        if (e.number < 1 || e.number > PORT_NUMBER_MAX)
            __builtin_trap();
        for (size_t j = 0; j < i; ++j)
            if (table[j].number == e.number)
                __builtin_trap();
        bool usable = e.is_tcp ? e.tcp_port != 0 && e.device.empty() : !e.device.empty() && e.device[0] == '/';
        if (e.unusable == usable)
            __builtin_trap();
        PortEntry found;
        bool looked_up = port_lookup(e.number, &found);
        if (looked_up != usable || (usable && (found.device != e.device || found.tcp_port != e.tcp_port)))
            __builtin_trap();
    }
    // The merged list never lists a number twice, nor one the table refused.
    std::vector<PortEntry> list = port_merge({}, table);
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].unusable || (i > 0 && list[i].number == list[i - 1].number))
            __builtin_trap();

    // The whole input as one line.
    PortEntry e;
    std::string problem;
    PortLine kind = port_table_parse_line(text, &e, &problem);
    if ((kind == PortLine::Bad) == problem.empty())
        __builtin_trap();
    return 0;
}
