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

// Room after the bytes read: a line end, then enough blank bytes that a record of the largest
// byte count can be decoded without bounds checks (a short line simply fails the digit test
// at its line end).
constexpr size_t TAIL_PAD = 1024;

// The file is read in pieces into one fixed buffer; whole lines are parsed, and the part line
// at the end of a piece moves to the front for the next one. A line that does not fit in the
// buffer is parsed from its start and the rest of it is passed over.
constexpr size_t PIECE = 1 << 16;
constexpr size_t BUFFER_SIZE = 2 * PIECE;
char file_buffer[BUFFER_SIZE + 1 + TAIL_PAD];

// Reads until `want` bytes are in or the file ends; the count read, or -1 on an error.
long long read_fully(int fd, char* to, size_t want)
{
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, to + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return (long long)got;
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
    int fd = ::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;

    image->line_count = 0;
    image->lowest = 0xFFFFFFFF;
    image->highest = 0;
    image->base = 0;
    image->bad_record_line = 0;

    uint32_t run = 0;
    uint32_t line = 0;
    uint8_t data[256];

    auto note_bad = [&](uint32_t at) {
        if (image->bad_record_line == 0)
            image->bad_record_line = at;
    };

    // Parses the whole lines in [p, end); true once the end record has been seen.
    auto parse = [&](const char* p, const char* const end) -> bool {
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
            return true;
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
    return false;
    };

    size_t carry = 0;          // bytes of an unfinished line at the start of the buffer
    bool passing_over = false; // inside the rest of a line too long for the buffer
    for (;;) {
        long long got = read_fully(fd, file_buffer + carry, BUFFER_SIZE - carry);
        if (got < 0) {
            // What was read cannot be trusted to be the whole file.
            note_bad(line + 1);
            break;
        }
        const bool at_end = size_t(got) < BUFFER_SIZE - carry;
        size_t have = carry + size_t(got);
        char* const buf = file_buffer;
        size_t from = 0;
        if (passing_over) {
            while (from < have && !is_line_end(buf[from]))
                ++from;
            if (from < have) {
                passing_over = false;
                if (buf[from] == '\r' && from + 1 == have && !at_end) {
                    buf[0] = '\r';   // a CR LF may be split: decide with the next piece
                    carry = 1;
                    passing_over = true;
                    continue;
                }
                from += (buf[from] == '\r' && from + 1 < have && buf[from + 1] == '\n') ? 2 : 1;
            }
        }
        // Whole lines end at the last line end; a CR at the very end may be the first half of
        // a CR LF and waits for the next piece.
        size_t limit = have;
        if (!at_end) {
            size_t scan = have;
            if (scan > from && buf[scan - 1] == '\r')
                --scan;
            while (scan > from && !is_line_end(buf[scan - 1]))
                --scan;
            limit = scan;
        }
        bool done;
        if (limit > from || at_end) {
            buf[have] = '\n';
            std::memset(buf + have + 1, 0, TAIL_PAD);
            done = parse(buf + from, buf + limit);
        } else if (have == BUFFER_SIZE) {
            // One line fills the buffer: parse its start, pass over the rest.
            buf[have] = '\n';
            std::memset(buf + have + 1, 0, TAIL_PAD);
            done = parse(buf + from, buf + have);
            passing_over = true;
            limit = have;
        } else {
            done = false;
        }
        if (done || at_end)
            break;
        carry = have - limit;
        std::memmove(buf, buf + limit, carry);
    }
    ::close(fd);
    image->line_count = uint16_t(std::min<uint32_t>(line, 0xFFFF));
}
