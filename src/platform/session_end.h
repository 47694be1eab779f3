// Ending the run, for every floor. How a run ends (the message on the screen, the key to wait
// for, the link and the window closed) belongs to the session at the top; the floors below
// reach it through this record, which the session fills at start-up. The two files a run
// writes its outcome to are written here.
#pragma once
#include <string>

struct SessionEnds {
    void (*end_session)(const char* message) = nullptr;
    void (*end_session_now)(const char* message) = nullptr;   // never returns
    void (*end_session_success)(const char* message) = nullptr;   // never returns
};
extern SessionEnds session_ends;   // owner: the session (install_session_ends)

// Shows the message, records it and ends the run (nullptr: no message). While a telephone-number
// list is open it returns: only this number has failed.
void end_session(const char* message);
// end_session that also ends a telephone-number list run, for a fault that every further
// number would meet again (the image, the port): the list is recorded and closed first.
[[noreturn]] void end_session_now(const char* message);
// The final message of a run that has done what it was asked: shown like end_session's, but the
// run ends with exit code 0 and no error file.
[[noreturn]] void end_session_success(const char* message);
// Before the session has filled the record, both end the process at once: exit code 1 with a
// message, result_code without one.

// The error file of -QX: exactly the final message, without a line end.
void write_error_file(const char* message);
// A piece of the batch-dialling record (uploads.txt); nothing without a telephone-number list.
void upload_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr int UPLOAD_PIECE_MAX = 107;
