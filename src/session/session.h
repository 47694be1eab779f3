// The session driver and its services.
#pragma once
#include <cstdint>
#include <string>

#include "platform/options.h"
#include "platform/session_end.h"

[[noreturn]] void session_main(int argc, char** argv);
std::string window_title();
uint16_t load_once();
void session_menu();
int broadcast_key(int key);
int start_copy(const std::string& command_line);
void close_session_link();

// end.cpp
// Fills the record through which every floor ends the run (platform/session_end.h) with the
// session's ending: message, key, link and window closed, exit.
void install_session_ends();
[[noreturn]] void end_run();   // the end sequence: link closed, console closed, exit with result_code
// Ends a run that its command line (or a path typed at a prompt) does not allow: the message
// goes to standard error once the screen is given back, and under -QX to the error file as
// every final message does; exit code 1.
[[noreturn]] void refuse_run(const std::string& message);

// prompts.cpp
void prompt_port();
void prompt_file(std::string* result, const char* filter_name, const char* pattern);
int prompt_text(const char* prompt, std::string* result, bool (*validator)(char* c, int pos));
bool validate_phone_char(char* c, int pos);
bool validate_digit_char(char* c, int pos);

// readback.cpp
[[noreturn]] void read_back();
