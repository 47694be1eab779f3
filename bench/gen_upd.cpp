// Benchmark input: writes an update container of one header (the given equipment code,
// variant 2) whose main section holds an image of the given size from address 0, and the raw
// image beside it to compare the device's memory with afterwards. The image has 0xFF gaps and
// data in its first and last bytes.
//   gen_upd <out.upd> <out.bin> <equipment code> <image bytes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/tools/updwriter.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: gen_upd <out.upd> <out.bin> <equipment code> <image bytes>\n");
        return 2;
    }
    const auto family = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0));
    const unsigned long size = std::strtoul(argv[4], nullptr, 0);
    if (size == 0)
        return 2;
    std::vector<uint8_t> im(size, 0xFF);
    unsigned state = 4321;
    for (unsigned long a = 0; a < size; ++a) {
        // Every 4 KiB block has a 256-byte gap of erased flash at its end.
        if ((a & 0xFFF) >= 0xF00 && a + 1 < size)
            continue;
        state = state * 1103515245u + 12345u;
        im[a] = static_cast<uint8_t>(state >> 16);
    }
    im.front() = 0x20;
    im.back() = 0x5A;
    updwriter::Header h =
        updwriter::simple_header(family, 2, updwriter::section_from_bytes(im.data(), 0, uint32_t(size - 1), 32));
    if (!updwriter::write_container(argv[1], {h}) || !updwriter::write_file(argv[2], im)) {
        std::fprintf(stderr, "gen_upd: cannot write %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
