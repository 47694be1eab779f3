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
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Two characters, as they lie in memory (first one in the low byte), to the byte they spell;
// BAD_PAIR when either is not a hexadecimal digit.
constexpr uint16_t BAD_PAIR = 0x100;
struct PairTable {
    uint16_t value[65536];
    constexpr PairTable() : value{}
    {
        for (uint32_t i = 0; i < 65536; ++i) {
            uint8_t hi = DIGIT[i & 0xFF], lo = DIGIT[i >> 8];
            value[i] = (hi == BAD || lo == BAD) ? BAD_PAIR : uint16_t(hi << 4 | lo);
        }
    }
};
constexpr PairTable PAIRS{};

inline uint32_t pair_at(const char* p)
{
    uint16_t w;
    std::memcpy(&w, p, 2);
    if constexpr (std::endian::native == std::endian::big)
        w = uint16_t(w << 8 | w >> 8);
    return PAIRS.value[w];
}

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

#ifdef __SSE2__
// 32 hexadecimal characters to 16 bytes, added to *sum. False when any character is not a
// hexadecimal digit (the bytes are then meaningless).
inline bool decode16(const char* text, uint8_t* out, uint32_t* sum)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    const __m128i case_bit = _mm_set1_epi8(0x20);
    auto nibbles = [&](__m128i v, __m128i* ok) {
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        __m128i l = _mm_or_si128(v, case_bit);
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(l, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(l, _mm_set1_epi8('f' + 1)));
        *ok = _mm_or_si128(digit, letter);
        return _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    };
    __m128i ok_a, ok_b;
    __m128i na = nibbles(a, &ok_a), nb = nibbles(b, &ok_b);
    // In each 16-bit lane the first character (high nibble) is the low byte.
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    __m128i ba = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(na, low_byte), 4), _mm_srli_epi16(na, 8));
    __m128i bb = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nb, low_byte), 4), _mm_srli_epi16(nb, 8));
    __m128i bytes = _mm_packus_epi16(ba, bb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    __m128i sad = _mm_sad_epu8(bytes, _mm_setzero_si128());
    *sum += uint32_t(_mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4));
    return _mm_movemask_epi8(_mm_and_si128(ok_a, ok_b)) == 0xFFFF;
}
#endif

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
        // The header up to the type digit must lie within the line. When its eight characters
        // are all digits there is no line end among them; otherwise look.
        bool cut = false;
        if ((pair_at(p + 1) | pair_at(p + 3) | pair_at(p + 5) | pair_at(p + 7)) & BAD_PAIR)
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

        // Each pair of characters is looked up at once: the byte, or BAD_PAIR when either
        // character is not a hexadecimal digit.
        const char* q = p + 1;
        uint32_t count = pair_at(q), high = pair_at(q + 2), low = pair_at(q + 4), type_pair = pair_at(q + 6);
        uint32_t bad = count | high | low | type_pair;
        const uint32_t n = count & 0xFF;
        const uint32_t address = (high & 0xFF) << 8 | (low & 0xFF);
        const uint32_t type = uint32_t(type_digit - '0');
        uint32_t sum = n + high + low + type;
        q += 8;
        // Data and checksum; a line end or any other character marks the record bad.
        uint32_t i = 0;
#ifdef __SSE2__
        for (; i + 16 <= n; i += 16) {
            if (!decode16(q, data + i, &sum))
                bad |= BAD_PAIR;
            q += 32;
        }
#endif
        for (; i < n; ++i) {
            uint32_t e = pair_at(q);
            bad |= e;
            sum += e;
            data[i] = uint8_t(e);
            q += 2;
        }
        uint32_t checksum = pair_at(q);
        bad |= checksum;
        sum += checksum;
        q += 2;

        if ((bad & BAD_PAIR) || type_pair != type || (sum & 0xFF) != 0 || (type != 0 && n != 2)) {
            note_bad(line);
            // The record may have been cut short by its own line end: skip from the header.
            p = skip_line(p + 9);
            continue;
        }
        p = skip_line(q);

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
