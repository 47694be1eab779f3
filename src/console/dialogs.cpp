#include "console/dialogs.h"

#include <cstdarg>
#include <cstdio>

#include "console/keys.h"

BoxAnswer message_box(const char* text, const char* caption, BoxKind kind)
{
    if (renderer)
        return renderer->message_box(text, caption, kind);
    // No window at all: the text still reaches the user, and the box takes its default.
    std::fprintf(stderr, "%s%s%s\n", caption && *caption ? caption : "", caption && *caption ? ": " : "", text);
    switch (kind) {
    case BoxKind::YesNo: return BoxAnswer::No;
    case BoxKind::OkCancel: return BoxAnswer::Cancel;
    default: return BoxAnswer::Ok;
    }
}

int message_box_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0)
        std::vsnprintf(buf.data(), buf.size(), format, ap2);
    va_end(ap2);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    message_box(buf.c_str(), "", BoxKind::Info);
    return 0;
}
