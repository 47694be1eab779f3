// printf-style formatting into a string of whatever length the text needs.
#pragma once
#include <cstdarg>
#include <string>

std::string vformat_text(const char* format, va_list ap);
