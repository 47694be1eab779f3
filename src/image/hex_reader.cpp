// Intel HEX reader: fills a FirmwareImage from a HEX file.
//
// The file is read in pieces into a fixed buffer and parsed in place. Each line is one record;
// a line is ended by LF, CR LF or a lone CR. Lines without any ':' are not records and are
// only counted. A line that holds a ':' must be one whole record from its first character:
// hexadecimal fields, its checksum adding up to 0, and after it nothing but blanks. The type
// decides: 01 ends the file, 00 is data, 02 and 04 (byte count 2) set the extended address,
// types whose low digit is none of these (03 and 05 start addresses) are ignored. A line that
// breaks these rules is skipped and the first such line is noted in bad_record_line, as is the
// line after the last when the file ends without its end record, so that the caller can
// refuse the file instead of sending a damaged or partial image.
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

#include "console/keys.h"
#include "image/image.h"
#include "platform/files.h"

char text_buffer[TEXT_BUFFER_SIZE];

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
constexpr size_t PIECE = 1 << 15;
constexpr size_t BUFFER_SIZE = 2 * PIECE;
static_assert(BUFFER_SIZE + 1 + TAIL_PAD <= TEXT_BUFFER_SIZE);
char* const file_buffer = text_buffer;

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
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

#ifdef __SSE2__
// 16 characters to their nibble values; *ok gets 0xFF in each lane that holds a hexadecimal
// digit and 0 elsewhere. Each range test is one signed compare after moving the range to the
// bottom of the signed byte range.
inline __m128i hex_nibbles(__m128i v, __m128i* ok)
{
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(char(0x80 - '0'))), _mm_set1_epi8(char(0x80 + 10)));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(char(0x80 - 'a'))), _mm_set1_epi8(char(0x80 + 6)));
    *ok = _mm_or_si128(digit, letter);
    return _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// Pairs of nibbles (first one in the low byte of each 16-bit lane) to bytes in the low byte
// of each lane, high byte clear.
inline __m128i nibble_pairs(__m128i n)
{
    return _mm_and_si128(_mm_add_epi16(_mm_slli_epi16(n, 4), _mm_srli_epi16(n, 8)), _mm_set1_epi16(0x00FF));
}

// The record nearly every line of a HEX file is: ":10AAAA00", 16 data bytes and the checksum,
// directly followed by its line end. When the line at p is exactly that and well formed
// (hexadecimal digits, checksum adding up to 0), sets *address and *data and returns the
// length of the line without its line end; 0 otherwise (the general parser then decides).
// Reads up to 48 characters after p, which the buffer's tail room allows.
inline uint32_t decode_data16_line(const char* p, uint32_t* address, __m128i* data)
{
    // Count "10" and type "00", as the eight header characters after ':' lie in memory.
    constexpr uint64_t FIXED = 0xFFFF00000000FFFFull;
    constexpr uint64_t WANT = uint64_t('1') | uint64_t('0') << 8 | uint64_t('0') << 48 | uint64_t('0') << 56;
    uint64_t header;
    std::memcpy(&header, p + 1, 8);
    if ((header & FIXED) != WANT || !is_line_end(p[43]))
        return 0;
    __m128i ok0, ok1, ok2;
    const __m128i n0 = hex_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), &ok0);
    const __m128i n1 = hex_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17)), &ok1);
    const __m128i n2 = hex_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 33)), &ok2);
    // The 42 characters after ':' must all be digits (the last 6 loaded lie past the record).
    const int valid = _mm_movemask_epi8(_mm_and_si128(ok0, ok1)) == 0xFFFF &&
                      (_mm_movemask_epi8(ok2) & 0x3FF) == 0x3FF;
    // Bytes 0-15: count, address high, address low, type, data 0-11; bytes 16-20: data 12-15
    // and the checksum.
    const __m128i head = _mm_packus_epi16(nibble_pairs(n0), nibble_pairs(n1));
    const __m128i tail = _mm_and_si128(_mm_packus_epi16(nibble_pairs(n2), _mm_setzero_si128()),
                                       _mm_set_epi32(0, 0, 0xFF, -1));
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(head, _mm_setzero_si128()), _mm_sad_epu8(tail, _mm_setzero_si128()));
    const uint32_t sum = uint32_t(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    if (!valid || (sum & 0xFF) != 0)
        return 0;
    const uint32_t first = uint32_t(_mm_cvtsi128_si32(head));
    *address = (first >> 8 & 0xFF) << 8 | (first >> 16 & 0xFF);
    *data = _mm_or_si128(_mm_srli_si128(head, 4), _mm_slli_si128(tail, 12));
    return 43;
}
#endif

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

HexResult read_hex_file(const char* path, FirmwareImage* image)
{
    int fd = open_regular_file(path);
    if (fd < 0)
        return HEX_CANNOT_OPEN;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return HEX_CANNOT_OPEN;
    }
    if (uint64_t(st.st_size) > HEX_FILE_MAX) {
        ::close(fd);
        return HEX_TOO_LARGE;
    }

    image->line_count = 0;
    image->lowest = 0xFFFFFFFF;
    image->highest = 0;
    image->base = 0;
    image->bad_record_line = 0;

    // Carried from one piece to the next.
    uint32_t next_run = 0;
    uint32_t lines_seen = 0;
    uint8_t data[256];

    auto note_bad = [&](uint32_t at) {
        if (image->bad_record_line == 0)
            image->bad_record_line = at;
    };

    // Parses the whole lines in [p, end); true once the end record has been seen.
    auto parse = [&](const char* p, const char* const end) -> bool {
    // Worked on in locals, which the compiler can keep in registers: image stores may alias
    // anything reached through a pointer.
    uint32_t run = next_run, line = lines_seen;
    uint32_t lowest = image->lowest, highest = image->highest;
    auto leave = [&](bool finished) {
        next_run = run;
        lines_seen = line;
        image->lowest = lowest;
        image->highest = highest;
        return finished;
    };
    while (p < end) {
        ++line;
        if (*p != ':') {
            // Not a record, unless a ':' hides in it: then it is a record after blanks or
            // other text, and the file is damaged.
            for (; !is_line_end(*p); ++p)
                if (*p == ':')
                    note_bad(line);
            p = skip_line(p);
            continue;
        }
#ifdef __SSE2__
        {
            uint32_t address;
            __m128i bytes;
            if (const uint32_t length = decode_data16_line(p, &address, &bytes)) {
                // Same effect as the general path below for a 16-byte data record.
                p += length;
                p += (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
                run = (run & 0xFFFF0000u) + address;
                if (run >= IMAGE_SIZE ||
                    _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(0xFF)))) == 0xFFFF)
                    continue;
                lowest = std::min(lowest, run);
                if (IMAGE_SIZE - run >= 16) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(image->bytes + run), bytes);
                    highest = std::max(highest, run + 15);
                } else {
                    alignas(16) uint8_t row[16];
                    _mm_store_si128(reinterpret_cast<__m128i*>(row), bytes);
                    std::memcpy(image->bytes + run, row, IMAGE_SIZE - run);
                    highest = std::max(highest, IMAGE_SIZE - 1);
                }
                run += 16;
                continue;
            }
        }
#endif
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
        // Each pair of characters is looked up at once: the byte, or BAD_PAIR when either
        // character is not a hexadecimal digit.
        const char* q = p + 1;
        uint32_t count = pair_at(q), high = pair_at(q + 2), low = pair_at(q + 4), type_pair = pair_at(q + 6);
        uint32_t bad = count | high | low | type_pair;
        const uint32_t n = count & 0xFF;
        const uint32_t address = (high & 0xFF) << 8 | (low & 0xFF);
        const uint32_t type = type_pair & 0xFF;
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
        // A line end among the fields makes them bad, so q lies within the line.
        if (!(bad & BAD_PAIR))
            while (is_blank(*q))
                ++q;

        const uint32_t kind = type & 0x0F;
        const bool known = kind == 0 || kind == 1 || kind == 2 || kind == 4;
        if ((bad & BAD_PAIR) || (sum & 0xFF) != 0 || !is_line_end(*q) || (known && type > 0x0F) ||
            ((kind == 2 || kind == 4) && n != 2)) {
            note_bad(line);
            // The record may have been cut short by its own line end: skip from the header.
            p = skip_line(p + 9);
            continue;
        }
        p = skip_line(q);

        if (type == 1)
            return leave(true);
        if (type == 0) {
            run = (run & 0xFFFF0000u) + address;
            if (run >= IMAGE_SIZE || n == 0 || all_blank(data, n))
                continue;
            lowest = std::min(lowest, run);
            uint32_t room = IMAGE_SIZE - run;
            uint32_t stored = std::min(n, room);   // bytes past the end of the image are dropped
            std::memcpy(image->bytes + run, data, stored);
            highest = std::max(highest, run + stored - 1);
            run += n;
        } else if (type == 2 || type == 4) {
            uint32_t value = uint32_t(data[0]) << 8 | data[1];
            value = type == 2 ? value << 4 : value << 16;
            if (lowest == 0xFFFFFFFF) {
                image->base = value;
                run = 0;
            } else {
                run = value - image->base;
            }
        }
    }
    return leave(false);
    };

    size_t carry = 0;          // bytes of an unfinished line at the start of the buffer
    bool passing_over = false; // inside the rest of a line too long for the buffer
    bool first_piece = true;
    bool done = false;         // the end record has been read
    uint64_t total = 0;        // bytes read so far
    HexResult result = HEX_READ;
    for (;;) {
        if (close_pending()) {
            result = HEX_CLOSED;
            break;
        }
        long long got = read_fully(fd, file_buffer + carry, BUFFER_SIZE - carry);
        if (got < 0) {
            // What was read cannot be trusted to be the whole file.
            note_bad(lines_seen + 1);
            break;
        }
        total += uint64_t(got);
        if (total > HEX_FILE_MAX) {   // it has grown since it was looked at
            result = HEX_TOO_LARGE;
            break;
        }
        const bool at_end = size_t(got) < BUFFER_SIZE - carry;
        size_t have = carry + size_t(got);
        char* const buf = file_buffer;
        size_t from = 0;
        // A byte-order mark, as some editors write one, would hide the first record.
        if (first_piece && have >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0)
            from = 3;
        first_piece = false;
        if (passing_over) {
            for (; from < have && !is_line_end(buf[from]); ++from)
                if (buf[from] == ':')
                    note_bad(lines_seen);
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
        if (limit > from || at_end) {
            buf[have] = '\n';
            std::memset(buf + have + 1, 0, TAIL_PAD);
            done = parse(buf + from, buf + limit);
        } else if (have == BUFFER_SIZE && from == 0) {
            // One line fills the buffer: parse its start, pass over the rest. A CR that ends
            // the buffer ends this line (perhaps half of a CR LF): it goes on to the next piece.
            buf[have] = '\n';
            std::memset(buf + have + 1, 0, TAIL_PAD);
            done = parse(buf, buf + have);
            passing_over = true;
            limit = buf[have - 1] == '\r' ? have - 1 : have;
        } else {
            done = false;
        }
        if (done || at_end)
            break;
        carry = have - limit;
        std::memmove(buf, buf + limit, carry);
    }
    ::close(fd);
    image->line_count = uint16_t(std::min<uint32_t>(lines_seen, 0xFFFF));
    // A file cut short at a line boundary looks whole but for its end record.
    if (result == HEX_READ && !done)
        note_bad(lines_seen + 1);
    return result;
}
