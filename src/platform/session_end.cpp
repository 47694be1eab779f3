#include "platform/session_end.h"

#include <cstdarg>
#include <cstdio>

#include "platform/options.h"
#include "platform/process.h"

SessionEnds session_ends;

void end_session(const char* message)
{
    if (session_ends.end_session)
        session_ends.end_session(message);
    else
        process_exit(message ? 1 : options.result_code);
}

void end_session_now(const char* message)
{
    if (session_ends.end_session_now)
        session_ends.end_session_now(message);
    process_exit(1);   // not reached with the session's ending installed
}

void end_session_success(const char* message)
{
    if (session_ends.end_session_success)
        session_ends.end_session_success(message);
    process_exit(0);
}

void upload_log_printf(const char* format, ...)
{
    if (!options.phone_list)
        return;
    char buf[UPLOAD_PIECE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // A piece longer than the record buffer is cut; a line end it carried is kept, so that
    // the next record still starts on a line of its own.
    if (n > UPLOAD_PIECE_MAX) {
        size_t len = std::char_traits<char>::length(format);
        if (len && format[len - 1] == '\n')
            buf[UPLOAD_PIECE_MAX - 1] = '\n';
    }
    std::FILE* f = std::fopen("uploads.txt", "a");
    if (!f)
        return;   // the record line is lost, the run goes on
    std::fputs(buf, f);
    std::fclose(f);
}

void write_error_file(const char* message)
{
    if (std::FILE* f = std::fopen("vtrelw.err", "w")) {
        std::fputs(message, f);
        std::fclose(f);
    }
}
