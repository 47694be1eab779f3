// Decoding one Intel HEX record line, for the HEX reader. There is one reference decoder; the
// fast one handles only the record nearly every line of a firmware file is, and wherever it
// accepts a line it must give exactly what the reference gives.
#pragma once
#include <cstddef>
#include <cstdint>

// Blank bytes the text must be followed by (after a line end) for either decoder: a record of
// the largest byte count is decoded without bounds checks, a short line failing the digit test
// at its line end.
constexpr size_t HEX_LINE_PAD = 1024;

struct HexLine {
    bool ok = false;          // whole, hexadecimal, checksum adding up to 0, nothing after it
    uint8_t type = 0;
    uint8_t count = 0;
    uint16_t address = 0;
    uint8_t data[255];
};

// Decodes the line whose ':' is at `p` and returns the start of the next line. A line that is
// not one well-formed record gives ok false (its data then mean nothing).
const char* decode_hex_line(const char* p, HexLine* out);
// The same for a 16-byte data record directly followed by its line end; nullptr for any other
// line, which decode_hex_line then decides.
const char* decode_hex_line_fast(const char* p, HexLine* out);
