// Call target texts as typed by a user or read from a number list.
#include <cstdint>
#include <string>

#include "link/modem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();   // a C text ends at its first zero byte
    modem_reset();
    set_call_target(text.c_str());
    const ModemCall& m = modem_call;
    if (m.call_text.size() > CALL_TEXT_MAX || m.dial_number.size() > DIAL_NUMBER_MAX ||
        m.pager_number.size() > DIAL_NUMBER_MAX)
        __builtin_trap();
    return 0;
}
