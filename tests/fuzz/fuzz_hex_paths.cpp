// Fuzz target: the fast HEX line decoder against the reference decoder. The input is taken as
// HEX text; at every ':' both decode the line from there, and wherever the fast one accepts a
// line the reference must accept it too with the same type, count, address, data and next line.
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/hex_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The text as the reader holds it: a line end after the bytes read, then blank padding.
    std::vector<char> text(size + 1 + HEX_LINE_PAD, 0);
    std::memcpy(text.data(), data, size);
    text[size] = '\n';
    for (size_t i = 0; i < size; ++i) {
        if (text[i] != ':')
            continue;
        HexLine fast, reference;
        const char* fast_next = decode_hex_line_fast(&text[i], &fast);
        const char* reference_next = decode_hex_line(&text[i], &reference);
        if (reference_next <= &text[i] || reference_next > &text[size + 1])
            __builtin_trap();
        if (!fast_next)
            continue;
        if (fast_next != reference_next || !fast.ok || !reference.ok || fast.type != reference.type ||
            fast.count != reference.count || fast.address != reference.address ||
            std::memcmp(fast.data, reference.data, fast.count) != 0)
            __builtin_trap();
    }
    return 0;
}
