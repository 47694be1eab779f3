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
#include "image/hex_decode.h"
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

// The file is read in pieces into one fixed buffer; whole lines are parsed, and the part line
// at the end of a piece moves to the front for the next one. A line that does not fit in the
// buffer is parsed from its start and the rest of it is passed over. After the bytes read come
// a line end and HEX_LINE_PAD blank bytes.
constexpr size_t PIECE = 1 << 15;
constexpr size_t BUFFER_SIZE = 2 * PIECE;
static_assert(BUFFER_SIZE + 1 + HEX_LINE_PAD <= TEXT_BUFFER_SIZE);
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

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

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
#endif

// The decoders, inlined into the reader's loop; decode_hex_line and decode_hex_line_fast below
// are the same for others.
inline const char* decode_line(const char* p, HexLine* out)
{
    // The header up to the type digit must lie within the line. When its eight characters
    // are all digits there is no line end among them; otherwise look.
    out->ok = false;
    if ((pair_at(p + 1) | pair_at(p + 3) | pair_at(p + 5) | pair_at(p + 7)) & BAD_PAIR)
        for (int k = 1; k <= 8; ++k)
            if (is_line_end(p[k]))
                return skip_line(p + 1);
    // Each pair of characters is looked up at once: the byte, or BAD_PAIR when either
    // character is not a hexadecimal digit.
    const char* q = p + 1;
    const uint32_t count = pair_at(q), high = pair_at(q + 2), low = pair_at(q + 4), type_pair = pair_at(q + 6);
    uint32_t bad = count | high | low | type_pair;
    const uint32_t n = count & 0xFF;
    const uint32_t type = type_pair & 0xFF;
    uint32_t sum = n + high + low + type;
    q += 8;
    // Data and checksum; a line end or any other character marks the record bad.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = pair_at(q);
        bad |= e;
        sum += e;
        out->data[i] = uint8_t(e);
        q += 2;
    }
    const uint32_t checksum = pair_at(q);
    bad |= checksum;
    sum += checksum;
    q += 2;
    // The record may have been cut short by its own line end: go on from the header.
    if (bad & BAD_PAIR)
        return skip_line(p + 9);
    while (is_blank(*q))
        ++q;
    const uint32_t kind = type & 0x0F;
    const bool known = kind == 0 || kind == 1 || kind == 2 || kind == 4;
    if ((sum & 0xFF) != 0 || !is_line_end(*q) || (known && type > 0x0F) || ((kind == 2 || kind == 4) && n != 2))
        return skip_line(p + 9);
    out->ok = true;
    out->type = uint8_t(type);
    out->count = uint8_t(n);
    out->address = uint16_t((high & 0xFF) << 8 | (low & 0xFF));
    return skip_line(q);
}

[[gnu::always_inline]] inline const char* decode_line_fast(const char* p, HexLine* out)
{
#ifdef __SSE2__
    // Count "10" and type "00", as the eight header characters after ':' lie in memory.
    constexpr uint64_t FIXED = 0xFFFF00000000FFFFull;
    constexpr uint64_t WANT = uint64_t('1') | uint64_t('0') << 8 | uint64_t('0') << 48 | uint64_t('0') << 56;
    uint64_t header;
    std::memcpy(&header, p + 1, 8);
    if ((header & FIXED) != WANT || !is_line_end(p[43]))
        return nullptr;
    __m128i ok0, ok1, ok2;
    const __m128i n0 = hex_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), &ok0);
    const __m128i n1 = hex_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17)), &ok1);
    const __m128i n2 = hex_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 33)), &ok2);
    // The 42 characters after ':' must all be digits (the last 6 loaded lie past the record).
    const bool valid = _mm_movemask_epi8(_mm_and_si128(ok0, ok1)) == 0xFFFF &&
                       (_mm_movemask_epi8(ok2) & 0x3FF) == 0x3FF;
    // Bytes 0-15: count, address high, address low, type, data 0-11; bytes 16-20: data 12-15
    // and the checksum.
    const __m128i head = _mm_packus_epi16(nibble_pairs(n0), nibble_pairs(n1));
    const __m128i tail = _mm_and_si128(_mm_packus_epi16(nibble_pairs(n2), _mm_setzero_si128()),
                                       _mm_set_epi32(0, 0, 0xFF, -1));
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(head, _mm_setzero_si128()), _mm_sad_epu8(tail, _mm_setzero_si128()));
    const uint32_t sum = uint32_t(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    if (!valid || (sum & 0xFF) != 0)
        return nullptr;
    const uint32_t first = uint32_t(_mm_cvtsi128_si32(head));
    out->ok = true;
    out->type = 0;
    out->count = 16;
    out->address = uint16_t((first >> 8 & 0xFF) << 8 | (first >> 16 & 0xFF));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out->data), _mm_or_si128(_mm_srli_si128(head, 4), _mm_slli_si128(tail, 12)));
    return p + ((p[43] == '\r' && p[44] == '\n') ? 45 : 44);
#else
    return nullptr;
#endif
}

// Where the decoded lines go, carried from one piece of the file to the next.
struct Reading {
    FirmwareImage* image;
    uint32_t run = 0;          // image offset of the next data byte
    uint32_t line = 0;         // lines seen
};

void note_bad(FirmwareImage* image, uint32_t line)
{
    if (image->bad_record_line == 0)
        image->bad_record_line = line;
}

// Parses the whole lines in [p, end); true once the end record has been seen.
bool parse_lines(Reading& r, const char* p, const char* const end)
{
    FirmwareImage* const image = r.image;
    // Worked on in locals, which the compiler can keep in registers: image stores may alias
    // anything reached through a pointer.
    uint32_t run = r.run, line = r.line;
    uint32_t lowest = image->lowest, highest = image->highest;
    bool finished = false;
    HexLine rec;
    while (p < end && !finished) {
        ++line;
        if (*p != ':') {
            // Not a record, unless a ':' hides in it: then it is a record after blanks or
            // other text, and the file is damaged.
            for (; !is_line_end(*p); ++p)
                if (*p == ':')
                    note_bad(image, line);
            p = skip_line(p);
            continue;
        }
        const char* next = decode_line_fast(p, &rec);
        p = next ? next : decode_line(p, &rec);
        if (!rec.ok) {
            note_bad(image, line);
            continue;
        }
        if (rec.type == 1) {
            finished = true;
        } else if (rec.type == 0) {
            const uint32_t n = rec.count;
            run = (run & 0xFFFF0000u) + rec.address;
            if (run >= IMAGE_SIZE || n == 0 || all_blank(rec.data, n))
                continue;
            lowest = std::min(lowest, run);
            const uint32_t stored = std::min(n, IMAGE_SIZE - run);   // bytes past the image end are dropped
            if (stored == 16)
                std::memcpy(image->bytes + run, rec.data, 16);   // the usual record: one move
            else
                std::memcpy(image->bytes + run, rec.data, stored);
            highest = std::max(highest, run + stored - 1);
            run += n;
        } else if (rec.type == 2 || rec.type == 4) {
            uint32_t value = uint32_t(rec.data[0]) << 8 | rec.data[1];
            value = rec.type == 2 ? value << 4 : value << 16;
            if (lowest == 0xFFFFFFFF) {
                image->base = value;
                run = 0;
            } else {
                run = value - image->base;
            }
        }
    }
    r.run = run;
    r.line = line;
    image->lowest = lowest;
    image->highest = highest;
    return finished;
}

}  // namespace

const char* decode_hex_line(const char* p, HexLine* out) { return decode_line(p, out); }
const char* decode_hex_line_fast(const char* p, HexLine* out) { return decode_line_fast(p, out); }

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

    Reading reading{image};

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
            note_bad(image, reading.line + 1);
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
                    note_bad(image, reading.line);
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
            std::memset(buf + have + 1, 0, HEX_LINE_PAD);
            done = parse_lines(reading, buf + from, buf + limit);
        } else if (have == BUFFER_SIZE && from == 0) {
            // One line fills the buffer: parse its start, pass over the rest. A CR that ends
            // the buffer ends this line (perhaps half of a CR LF): it goes on to the next piece.
            buf[have] = '\n';
            std::memset(buf + have + 1, 0, HEX_LINE_PAD);
            done = parse_lines(reading, buf, buf + have);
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
    image->line_count = uint16_t(std::min<uint32_t>(reading.line, 0xFFFF));
    // A file cut short at a line boundary looks whole but for its end record.
    if (result == HEX_READ && !done)
        note_bad(image, reading.line + 1);
    return result;
}
