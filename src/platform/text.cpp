/*
 * Formats printf-style text in two passes: vsnprintf first measures the length, then writes into a
 * string of that size.
 */
#include "platform/text.h"

#include <cstdio>

std::string vformat_text(const char* format, va_list ap)
{
    va_list copy;
    // Measuring consumes a va_list, so the first pass gets a copy and ap stays fresh for the real
    // write.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}
