#include <cstdarg>
#include <cstdio>

#include "console/keys.h"
#include "console/screen.h"
#include "link/link.h"
#include "platform/process.h"
#include "session/options.h"
#include "session/session.h"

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

void end_session(const char* message)
{
    if (message) {
        console_status(3, message);
        console_status(4, "Press Any Key To Exit");
        upload_log_printf("%s\n", message);
        if (options.phone_list)
            return;   // batch dialling: only this number has failed
        if (options.quiet == 2)
            write_error_file(message);
        else
            wait_key();
        options.result_code = 1;
    }
    end_run();
}

void end_session_now(const char* message)
{
    if (options.phone_list) {
        upload_log_printf("%s\n", message);
        std::fclose(options.phone_list);
        options.phone_list = nullptr;
    }
    end_session(message);
    end_run();   // not reached: without a list end_session ends the process
}

void end_run()
{
    if (options.copy_not_started)
        options.result_code = 1;
    if (options.phone_list) {
        std::fclose(options.phone_list);
        options.phone_list = nullptr;
    }
    flush_keys();
    if (options.dial_mode)
        link_hangup_close();
    else
        close_session_link();
    console_close();
    process_exit(options.result_code);
}

void refuse_run(const std::string& message)
{
    if (options.quiet == 2)
        write_error_file(message.c_str());
    // The screen's end would wipe a message written while it is up.
    console_close();
    std::fprintf(stderr, "vtrelw: %s\n", message.c_str());
    process_exit(1);
}
