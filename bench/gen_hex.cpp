// Benchmark input: writes an Intel HEX file of a logger image of the given size, in 16-byte
// records, with 0xFF gaps, data in its last row, extended linear address records, a
// start-address record and a valid signature pointer at offset 4.
//   gen_hex <out.hex> <image bytes>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_hex <out.hex> <image bytes>\n");
        return 2;
    }
    const unsigned long size = std::strtoul(argv[2], nullptr, 0);
    std::vector<unsigned char> im(size, 0xFF);
    unsigned state = 12345;
    for (unsigned long a = 0; a < size; ++a) {
        // Every 4 KiB block has a 512-byte gap of erased flash at its end.
        if ((a & 0xFFF) >= 0xE00)
            continue;
        state = state * 1103515245u + 12345u;
        im[a] = (unsigned char)(state >> 16);
    }
    // The last row of the image holds a version word and a checksum, as firmware often has at
    // the very end of its code range.
    for (unsigned long a = size >= 16 ? size - 16 : 0; a < size; ++a) {
        state = state * 1103515245u + 12345u;
        im[a] = (unsigned char)(state >> 16);
    }
    const unsigned long sig = 0x200;   // signature record: name, suffix, code range, flags
    im[4] = sig & 0xFF;
    im[5] = sig >> 8;
    im[6] = im[7] = 0;
    const char* name = "BENCHLOGRX2     ";
    for (int i = 0; i < 16; ++i)
        im[sig + i] = (unsigned char)name[i];
    im[sig + 16] = 0; im[sig + 17] = 0x04; im[sig + 18] = 0;
    im[sig + 19] = 0x01;
    im[sig + 20] = (size - 1) & 0xFF; im[sig + 21] = ((size - 1) >> 8) & 0xFF; im[sig + 22] = (size - 1) >> 16;
    im[sig + 23] = 0x02;

    std::FILE* f = std::fopen(argv[1], "w");
    if (!f)
        return 1;
    auto record = [&](unsigned type, unsigned address, const unsigned char* d, unsigned n) {
        unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
        std::fprintf(f, ":%02X%04X%02X", n, address & 0xFFFF, type);
        for (unsigned i = 0; i < n; ++i) {
            std::fprintf(f, "%02X", d[i]);
            sum += d[i];
        }
        std::fprintf(f, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    };
    unsigned long upper = ~0ul;
    for (unsigned long a = 0; a < size; a += 16) {
        bool blank = true;
        for (unsigned i = 0; i < 16 && a + i < size; ++i)
            blank = blank && im[a + i] == 0xFF;
        if (blank)
            continue;
        if ((a >> 16) != upper) {
            upper = a >> 16;
            unsigned char u[2] = {(unsigned char)(upper >> 8), (unsigned char)upper};
            record(4, 0, u, 2);
        }
        record(0, a & 0xFFFF, &im[a], size - a < 16 ? unsigned(size - a) : 16);
    }
    unsigned char start[4] = {0, 0, 0, 0};
    record(5, 0, start, 4);
    std::fprintf(f, ":00000001FF\n");
    return std::fclose(f) == 0 ? 0 : 1;
}
