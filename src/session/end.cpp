/*
 * Provides the three session ends that install_session_ends puts into session_ends, plus end_run,
 * which every end reaches, and refuse_run for a run stopped before it starts. A failure shows its
 * message on status rows 3 and 4 and logs it to the upload record. It then writes the error file
 * or waits for a key, depending on the quiet mode. end_run closes the phone list, keys, link and
 * screen, and exits with options.result_code.
 */
#include <cstdio>

#include "console/keys.h"
#include "console/screen.h"
#include "link/link.h"
#include "platform/process.h"
#include "platform/session_end.h"
#include "session/options.h"
#include "session/session.h"

namespace {

void session_end(const char* message)
{
    if (message) {
        console_status(3, message);
        console_status(4, "Press Any Key To Exit");
        upload_log_printf("%s\n", message);
        if (options.phone_list)
            return;   // batch dialling: only this number has failed
        if (options.quiet == QUIET_UNATTENDED)
            write_error_file(message);
        else
            wait_key();
        // Only a message sets code 1; a nullptr message ends the run with the code already set.
        options.result_code = 1;
    }
    end_run();
}

[[noreturn]] void session_end_now(const char* message)
{
    if (options.phone_list) {
        upload_log_printf("%s\n", message);
        std::fclose(options.phone_list);
        options.phone_list = nullptr;
    }
    session_end(message);
    // end_run never returns, which keeps the [[noreturn]] promise even if session_end returned.
    end_run();   // not reached: without a list end_session ends the process
}

[[noreturn]] void session_end_success(const char* message)
{
    console_status(3, message);
    console_status(4, "Press Any Key To Exit");
    upload_log_printf("%s\n", message);
    if (options.quiet != QUIET_UNATTENDED)
        wait_key();
    options.result_code = 0;
    end_run();
}

}  // namespace

void install_session_ends()
{
    session_ends = SessionEnds{.end_session = session_end,
                               .end_session_now = session_end_now,
                               .end_session_success = session_end_success};
}

void end_run()
{
    // copy_not_started turns even a success into exit code 1.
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
    // The screen is closed before exiting so that the terminal is left usable.
    console_close();
    process_exit(options.result_code);
}

void refuse_run(const std::string& message)
{
    if (options.quiet == QUIET_UNATTENDED)
        write_error_file(message.c_str());
    // The screen's end would wipe a message written while it is up.
    console_close();
    std::fprintf(stderr, "vtrelw: %s\n", message.c_str());
    process_exit(1);
}
