// Telephone-number list lines, each handed on as a call target the way the dispatcher does.
#include <cstdint>
#include <cstdio>
#include <string>

#include "link/modem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::FILE* f = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    if (!f)
        return 0;
    std::string line;
    while (read_phone_list_line(f, &line)) {
        if (line.size() > PHONE_LIST_LINE_MAX)
            __builtin_trap();
        if (line.empty())
            continue;
        line[0] = 'R';
        set_call_target(line.c_str());
    }
    std::fclose(f);
    return 0;
}
