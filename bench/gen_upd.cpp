// Benchmark input: writes an update container of one header for a family and variant, whose
// main section holds a code image from `lowest` to `highest` (data in every byte, the first and
// the last included), and optionally an applet of the given size in its alternative section.
// The image itself is written raw beside it (offset = logger address, 0xFF below `lowest`), so
// that what reaches the logger can be compared with it.
//   gen_upd <out.upd> <out.bin> <family> <variant> <lowest> <highest> [applet bytes]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/tools/updwriter.h"

namespace {

constexpr uint32_t APPLET_AT = 0x100;   // the applet's first offset: the byte before it is free

std::vector<uint8_t> random_bytes(size_t n, unsigned* state)
{
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        *state = *state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(*state >> 16);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: gen_upd <out.upd> <out.bin> <family> <variant> <lowest> <highest> [applet bytes]\n");
        return 2;
    }
    const auto family = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0));
    const auto variant = static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 0));
    const auto lowest = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
    const auto highest = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0));
    const size_t applet_size = argc == 8 ? std::strtoul(argv[7], nullptr, 0) : 0;
    if (highest < lowest) {
        std::fprintf(stderr, "gen_upd: highest below lowest\n");
        return 2;
    }

    unsigned state = 12345;
    std::vector<uint8_t> image(highest + 1, 0xFF);
    const std::vector<uint8_t> code = random_bytes(highest - lowest + 1, &state);
    std::copy(code.begin(), code.end(), image.begin() + lowest);
    // Never 0xFF at either end: the range the reader finds is the whole range.
    image[lowest] = 0x5A;
    image[highest] = 0xA5;

    updwriter::Header header = updwriter::simple_header(
        family, variant, updwriter::section_from_bytes(image.data(), lowest, highest, 32));
    if (applet_size != 0) {
        std::vector<uint8_t> applet(APPLET_AT + applet_size, 0xFF);
        const std::vector<uint8_t> body = random_bytes(applet_size, &state);
        std::copy(body.begin(), body.end(), applet.begin() + APPLET_AT);
        applet[APPLET_AT] = 0x5A;
        applet.back() = 0xA5;
        header.alt = updwriter::section_from_bytes(applet.data(), APPLET_AT, static_cast<uint32_t>(applet.size() - 1), 32);
    }
    if (!updwriter::write_container(argv[1], {header}) || !updwriter::write_file(argv[2], image)) {
        std::fprintf(stderr, "gen_upd: cannot write %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
