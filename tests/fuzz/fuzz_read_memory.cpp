// Feeds the memory monitor's answer lines to read_memory from the fuzz input.
#include <cstddef>
#include <cstdint>

#include "fuzz_feed.h"
#include "link/link.h"
#include "load/load.h"
#include "session/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // Byte 0: flags and high page bits; byte 1: page count; byte 2: first page (low byte).
    options.read_ram = data[0] & 1;
    options.dial_mode = data[0] & 2;
    options.engineering_mode = data[0] & 4;
    const uint16_t count = static_cast<uint16_t>(1 + data[1] % 8);
    const uint16_t first = static_cast<uint16_t>((data[0] >> 4) << 8 | data[2] % (0x101 - count));

    FuzzFeed feed(data + 3, size - 3);
    static uint8_t buffer[8 * MEMORY_PAGE_SIZE];
    read_memory(buffer, first, count);
    return 0;
}
