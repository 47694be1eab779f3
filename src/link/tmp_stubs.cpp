// Temporary stand-ins for functions of other subsystems that are not on this branch yet.
// Every one is weak: the real definitions replace them. Remove this file once they are in.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "platform/files.h"
#include "session/options.h"

namespace {
std::FILE* stub_trace_file = nullptr;   // DEBUG.TXT while the Debug Window is "open"
}

__attribute__((weak)) void debug_window_open()
{
    if (stub_trace_file)
        return;
    std::string path = temp_dir() + "/DEBUG.TXT";
    make_parent_dirs(path);
    stub_trace_file = std::fopen(path.c_str(), "w");
}

__attribute__((weak)) void debug_window_close()
{
    if (stub_trace_file)
        std::fclose(stub_trace_file);
    stub_trace_file = nullptr;
}

__attribute__((weak)) void console_trace(const char* text)
{
    if (stub_trace_file)
        std::fputs(text, stub_trace_file);
}

__attribute__((weak)) void trace_printf(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    console_trace(buf);
}

__attribute__((weak)) void console_reset() { debug_window_close(); }
__attribute__((weak)) void options_reset() {}
__attribute__((weak)) void keys_reset() {}
__attribute__((weak)) void image_info_reset() {}
