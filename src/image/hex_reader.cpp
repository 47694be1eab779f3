// Intel HEX reader: fills a FirmwareImage from a HEX file.
//
// The whole file is read into one buffer (kept between reads) and parsed in place. Each line
// is one record; a line is ended by LF, CR LF or a lone CR. Lines that do not begin with ':'
// are not records and are only counted. For records, the low type digit decides: '1' ends the
// file, '0' is data, '2' and '4' set the extended address, anything else is ignored. Data and
// extended-address records must be complete and well formed (hexadecimal fields, type 00/02/04,
// byte count 2 for the address records, checksum adding up to 0): a record that is not is
// skipped and the first such line is noted in bad_record_line, so that the caller can refuse
// the file instead of sending a damaged image.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/image.h"
#include "platform/files.h"

namespace {

constexpr uint8_t BAD = 0xFF;

constexpr std::array<uint8_t, 256> make_digit_table()
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = BAD;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = uint8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = uint8_t(c - 'a' + 10);
    return t;
}
constexpr std::array<uint8_t, 256> DIGIT = make_digit_table();

// Room after the file's bytes: a line end, then enough blank bytes that a record of the
// largest byte count can be decoded without bounds checks (a short line simply fails the
// digit test at its line end).
constexpr size_t TAIL_PAD = 1024;

char* file_buffer = nullptr;
size_t file_capacity = 0;

bool ensure_capacity(size_t need)
{
    if (need <= file_capacity)
        return true;
    size_t cap = std::max(need, file_capacity * 2);
    char* p = static_cast<char*>(std::realloc(file_buffer, cap));
    if (!p)
        return false;
    file_buffer = p;
    file_capacity = cap;
    return true;
}

// Reads the whole file; returns its length, or -1 when it cannot be opened or read.
long long read_whole_file(const char* path)
{
    int fd = ::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    size_t guess = 1 << 16;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        guess = size_t(st.st_size) + 1;
    size_t len = 0;
    for (;;) {
        if (!ensure_capacity(len + guess + TAIL_PAD + 1)) {
            ::close(fd);
            return -1;
        }
        ssize_t got = ::read(fd, file_buffer + len, file_capacity - TAIL_PAD - 1 - len);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return -1;
        }
        if (got == 0)
            break;
        len += size_t(got);
        if (len + TAIL_PAD + 1 >= file_capacity)
            guess = file_capacity;   // grow for files that outgrow their size (pipes, growing files)
        else
            guess = 0;
    }
    ::close(fd);
    file_buffer[len] = '\n';
    std::memset(file_buffer + len + 1, 0, TAIL_PAD);
    return (long long)len;
}

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Moves p past the rest of the line and its line end.
inline const char* skip_line(const char* p)
{
    while (!is_line_end(*p))
        ++p;
    if (*p == '\r' && p[1] == '\n')
        return p + 2;
    return p + 1;
}

inline bool all_blank(const uint8_t* d, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, d + i, 8);
        if (w != ~uint64_t(0))
            return false;
    }
    for (; i < n; ++i)
        if (d[i] != 0xFF)
            return false;
    return true;
}

}  // namespace

void read_hex_file(const char* path, FirmwareImage* image)
{
    long long length = read_whole_file(path);
    if (length < 0)
        return;

    image->line_count = 0;
    image->lowest = 0xFFFFFFFF;
    image->highest = 0;
    image->base = 0;
    image->bad_record_line = 0;

    const char* p = file_buffer;
    const char* const end = file_buffer + length;
    uint32_t run = 0;
    uint32_t line = 0;
    uint8_t data[256];

    auto note_bad = [&](uint32_t at) {
        if (image->bad_record_line == 0)
            image->bad_record_line = at;
    };

    while (p < end) {
        ++line;
        if (*p != ':') {
            p = skip_line(p);
            continue;
        }
        // The header up to the type digit must lie within the line.
        bool cut = false;
        for (int k = 1; k <= 8; ++k)
            if (is_line_end(p[k])) {
                cut = true;
                break;
            }
        if (cut) {
            note_bad(line);
            p = skip_line(p + 1);
            continue;
        }
        const char type_digit = p[8];
        if (type_digit == '1')
            break;
        if (type_digit != '0' && type_digit != '2' && type_digit != '4') {
            p = skip_line(p + 9);
            continue;
        }

        const auto* u = reinterpret_cast<const uint8_t*>(p);
        uint8_t d1 = DIGIT[u[1]], d2 = DIGIT[u[2]], d3 = DIGIT[u[3]], d4 = DIGIT[u[4]];
        uint8_t d5 = DIGIT[u[5]], d6 = DIGIT[u[6]], d7 = DIGIT[u[7]];
        uint8_t bad = d1 | d2 | d3 | d4 | d5 | d6 | d7;
        uint32_t n = uint32_t(d1 << 4 | d2) & 0xFF;
        uint32_t address = (uint32_t(d3 << 4 | d4) << 8 | uint32_t(d5 << 4 | d6)) & 0xFFFF;
        uint32_t type = uint32_t(type_digit - '0');
        uint32_t sum = n + (address >> 8) + (address & 0xFF) + type;   // d7 is 0 when good
        // Data and checksum digits; a line end or any other character marks the record bad.
        const uint8_t* q = u + 9;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t hi = DIGIT[q[0]], lo = DIGIT[q[1]];
            bad |= hi | lo;
            uint8_t b = uint8_t(hi << 4 | lo);
            data[i] = b;
            sum += b;
            q += 2;
        }
        uint8_t chi = DIGIT[q[0]], clo = DIGIT[q[1]];
        bad |= chi | clo;
        sum += uint8_t(chi << 4 | clo);
        q += 2;

        // Digits are 0..15; a non-digit (0xFF) sets the high bits. The high type digit is 0.
        if ((bad & 0xF0) || d7 != 0 || (sum & 0xFF) != 0 || (type != 0 && n != 2)) {
            note_bad(line);
            // The record may have been cut short by its own line end: skip from the header.
            p = skip_line(p + 9);
            continue;
        }
        p = skip_line(reinterpret_cast<const char*>(q));

        if (type == 0) {
            run = (run & 0xFFFF0000u) + address;
            if (run >= IMAGE_SIZE || n == 0 || all_blank(data, n))
                continue;
            image->lowest = std::min(image->lowest, run);
            uint32_t room = IMAGE_SIZE - run;
            uint32_t stored = std::min(n, room);   // bytes past the end of the image are dropped
            std::memcpy(image->bytes + run, data, stored);
            image->highest = std::max(image->highest, run + stored - 1);
            run += n;
        } else {
            uint32_t value = uint32_t(data[0]) << 8 | data[1];
            value = type == 2 ? value << 4 : value << 16;
            if (image->lowest == 0xFFFFFFFF) {
                image->base = value;
                run = 0;
            } else {
                run = value - image->base;
            }
        }
    }
    image->line_count = uint16_t(std::min<uint32_t>(line, 0xFFFF));
}
