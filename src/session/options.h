// The command line: splitting, limits and the switches that fill the session's options.
#pragma once
#include <string>
#include <vector>

#include "platform/options.h"

// Splits a command-line text into arguments; an "@file" text is read from the file's first
// line. Returns false (with *error set) when the text breaks a limit, the file cannot be read
// or its first line is longer than MAX_INDIRECTION_CHARS; *args then holds what could still
// be split (the line, or the text after '@' when there is no file), so that the caller can
// find a -QX among the refused arguments.
bool split_command_line(const std::string& text, std::vector<std::string>* args, std::string* error);
// The quiet mode the -Q switches among args ask for (the last one counts); 0 without one.
uint16_t quiet_switch(const std::vector<std::string>& args);
// The limits of the argument list, for arguments that did not come through a split.
bool check_argument_limits(const std::vector<std::string>& args, std::string* error);
// Applies the arguments to options, then runs the prompts and the first image read.
void parse_options(const std::vector<std::string>& args);
// Only the switches, no prompts and no image read (the first half of parse_options).
void apply_options(const std::vector<std::string>& args);
std::string usage_text();
void show_usage();
