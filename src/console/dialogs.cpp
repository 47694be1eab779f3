/*
 * Shows message boxes through the installed renderer; with no renderer, the text goes to standard
 * error, prefixed by "caption: " when there is a caption, and the box takes its kind's default
 * answer.
 */
#include "console/dialogs.h"

#include <cstdarg>
#include <cstdio>

#include "console/keys.h"
#include "platform/options.h"
#include "platform/text.h"

BoxAnswer box_default(BoxKind kind)
{
    switch (kind) {
    case BoxKind::YesNo: return BoxAnswer::No;
    case BoxKind::OkCancel: return BoxAnswer::Cancel;
    default: return BoxAnswer::Ok;
    }
}

std::string shown_text(const std::string& s, bool keep_line_feeds)
{
    std::string out = s;
    // Bytes below 0x20 and 0x7F become '?', and a line feed stays only with keep_line_feeds; the
    // unsigned cast keeps bytes of 0x80 and above as they are.
    for (char& c : out)
        if ((static_cast<unsigned char>(c) < 0x20 && !(keep_line_feeds && c == '\n')) || c == 0x7F)
            c = '?';
    return out;
}

bool boxes_wait() { return options.quiet != QUIET_UNATTENDED; }

BoxAnswer message_box(const char* text, const char* caption, BoxKind kind)
{
    if (renderer)
        return renderer->message_box(text, caption, kind);
    // No window at all: the text still reaches the user, and the box takes its default.
    std::fprintf(stderr, "%s%s%s\n", caption && *caption ? caption : "", caption && *caption ? ": " : "", text);
    return box_default(kind);
}

int message_box_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat_text(format, ap);
    va_end(ap);
    // Always an Info box with no caption; its answer is dropped and 0 returned.
    message_box(text.c_str(), "", BoxKind::Info);
    return 0;
}
