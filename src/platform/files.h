// Files and paths. Paths use '/', and a '\\' typed by a user is taken as a separator too.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

std::string native_path(std::string_view user_path);   // '\\' -> '/'
void make_parent_dirs(const std::string& path);         // creates every folder before the last '/'
std::string temp_dir();                                 // folder of DEBUG.TXT (see platform/files.cpp)
bool file_exists(const std::string& path);

struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
FilePtr open_file(const std::string& path, const char* mode);   // path given as the user typed it
