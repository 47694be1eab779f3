/*
 * Turns user paths into POSIX paths by making backslashes slashes, and builds folder creation,
 * existence checks and guarded opening on that. Reading opens only regular files, and creating
 * refuses existing names and symbolic links.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

std::string native_path(std::string_view user_path)
{
    std::string p(user_path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

void make_parent_dirs(const std::string& path)
{
    std::string p = native_path(path);
    // Starting at 1 skips a leading '/', so the root is never passed to mkdir; for "a/b/c.txt" it
    // makes "a" then "a/b".
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/')
            continue;
        std::string dir = p.substr(0, i);
        ::mkdir(dir.c_str(), 0755);   // existing folders are fine
    }
}

// $VTREL_TEMP_DIR, else $XDG_CACHE_HOME/VELMORAX, else ~/.cache/VELMORAX.
std::string temp_dir()
{
    if (const char* d = std::getenv("VTREL_TEMP_DIR"); d && *d)
        return native_path(d);
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x)
        return std::string(x) + "/VELMORAX";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.cache/VELMORAX";
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(native_path(path).c_str(), &st) == 0;
}

FilePtr open_file(const std::string& path, const char* mode)
{
    return FilePtr(std::fopen(native_path(path).c_str(), mode));
}

int open_regular_file(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer and a serial device for its line.
    int fd = ::open(native_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // Checking the type on the open descriptor tests the very object opened, not whatever the path
    // names later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool is_special_file(const std::string& path)
{
    struct stat st;
    return ::stat(native_path(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int create_new_file(const std::string& path)
{
    // O_EXCL fails when the name exists, O_NOFOLLOW refuses a final symbolic link, and the umask
    // further limits mode 0666.
    return ::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
