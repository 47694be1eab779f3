// Feeds the fuzz input to the SYN and STX frame receivers.
#include <cstddef>
#include <cstdint>

#include "devices/radio_frames.h"
#include "fuzz_feed.h"
#include "link/link.h"
#include "session/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // Byte 0: which receiver and engineering traces; byte 1: reply code; byte 2: time-out.
    options.engineering_mode = data[0] & 2;
    const uint16_t timeout_ms = static_cast<uint16_t>(data[2] * 8);

    FuzzFeed feed(data + 3, size - 3);
    uint8_t buffer[RADIO_BUFFER_SIZE];
    // Frames keep coming until the input ends, as from a chattering transceiver.
    while (feed.at < feed.size) {
        const size_t before = feed.at;
        if (data[0] & 1)
            radio_receive_stx(buffer, data[1], timeout_ms);
        else
            radio_receive(buffer, timeout_ms);
        if (feed.at == before)
            break;
    }
    return 0;
}
