// The session driver and its services.
#pragma once
#include <cstdint>
#include <string>

[[noreturn]] void session_main(int argc, char** argv);
std::string caption_text();
std::string window_title();
uint16_t load_once();
void session_menu();
int broadcast_key(int key);
int start_copy(const std::string& command_line);
void close_session_link();

// end.cpp
void end_session(const char* message);                      // nullptr: no message
// end_session that also ends a telephone-number list run, for a fault that every further
// number would meet again (the image, the port): the list is recorded and closed first.
[[noreturn]] void end_session_now(const char* message);
[[noreturn]] void end_run();   // the end sequence: link closed, console closed, exit with result_code
// Ends a run that its command line (or a path typed at a prompt) does not allow: the message
// goes to standard error once the screen is given back, and under -QX to the error file as
// every final message does; exit code 1.
[[noreturn]] void refuse_run(const std::string& message);
// The error file of -QX: exactly the final message, without a line end.
void write_error_file(const char* message);
void upload_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr int UPLOAD_PIECE_MAX = 107;

// prompts.cpp
void prompt_port();
void prompt_file(std::string* result, const char* filter_name, const char* pattern);
int prompt_text(const char* prompt, std::string* result, bool (*validator)(char* c, int pos));
bool validate_phone_char(char* c, int pos);
bool validate_digit_char(char* c, int pos);

// readback.cpp
[[noreturn]] void read_back();
