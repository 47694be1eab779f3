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

// Opens a file for reading only when it is a regular file (or a link to one). A pipe, a FIFO,
// a device or a folder is not opened: it may give its bytes only once, never end, or not be a
// file at all, and opening it never waits for a writer. The descriptor, or -1.
int open_regular_file(const std::string& path);
// True when the path names something that is there but neither a regular file nor a folder.
bool is_special_file(const std::string& path);

// Creates a file for writing that did not exist: never through a symbolic link, never an
// existing file. The descriptor, or -1 with errno set.
int create_new_file(const std::string& path);
