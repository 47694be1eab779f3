// The modem profile reader: nine bounded lines and two numbers from any file content.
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
    ModemProfile p;
    read_modem_profile(f, &p);
    std::fclose(f);
    if (p.modem_name.size() > PROFILE_LINE_MAX || p.init_reply.size() > INIT_REPLY_MAX ||
        p.hangup_command.size() > HANGUP_COMMAND_MAX)
        __builtin_trap();
    return 0;
}
