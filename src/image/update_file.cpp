// Update container (.upd) reader: chained 256-byte header blocks, each with up to three
// sections of scrambled records (main, alternative, second).
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "console/keys.h"
#include "image/image.h"
#include "platform/files.h"
#include "platform/options.h"

UpdateHeader update_header;

namespace {

std::FILE* container = nullptr;   // open only during read_update_file
uint16_t container_key = 0;       // scramble key of the selected header

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Sum of the little-endian words of the first `length` bytes; an odd last byte counts alone.
uint16_t header_sum(const uint8_t* block, uint32_t length)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += get16(block + i);
    if (i < length)
        sum += block[i];
    return uint16_t(sum);
}

bool seek_to(std::FILE* f, uint64_t position)
{
    if (position > uint64_t(INT64_MAX))
        return false;
    return ::fseeko(f, off_t(position), SEEK_SET) == 0;
}

// How many records may go by between two event pumps: often enough to keep the window
// alive, rarely enough not to cost time on large files.
constexpr uint32_t PUMP_EVERY = 256;

}  // namespace

void descramble_payload(uint8_t* payload, uint32_t length, uint16_t key)
{
    uint16_t k = key;
    uint32_t i = 0;
    for (; i + 1 < length; i += 2) {
        payload[i] ^= uint8_t(k);
        payload[i + 1] ^= uint8_t(k >> 8);
        k = uint16_t(k >> 1 | k << 15);
    }
    if (i < length)
        payload[i] ^= uint8_t(k);
}

uint32_t read_update_records_from(std::FILE* file, FirmwareImage* image, uint32_t stop_count,
                                  uint32_t size, uint16_t key)
{
    image->lowest = 0xFFFFFFFF;
    image->highest = 0;
    image->base = 0;
    image->beyond_size = 0;
    size = std::min(size, IMAGE_SIZE);
    uint32_t run = 0;
    uint32_t total = 0;
    uint32_t records = 0;
    // Payload and four zero bytes after it, so that fields of a too-short record read as 0.
    uint8_t payload[256 + 4];

    for (;;) {
        int type = std::getc(file);
        int length = std::getc(file);
        if (type == EOF || length == EOF)
            break;
        uint32_t n = uint32_t(length - 2) & 0xFF;
        if (std::fread(payload, 1, n, file) != n)
            break;
        std::memset(payload + n, 0, 4);
        descramble_payload(payload, n, key);
        uint32_t check = uint32_t(type) + uint32_t(length);
        for (uint32_t i = 0; i < n; ++i)
            check += payload[i];
        if ((check & 0xFF) != 0x55)
            break;
        if (n == 1)
            break;
        total += uint32_t(length);

        if (type == 0) {
            run = (run & 0xFFFF0000u) + get16(payload);
            const uint32_t count = n > 3 ? n - 3 : 0;
            if (run < size) {
                image->lowest = std::min(image->lowest, run);
                if (count > 0) {
                    uint32_t stored = std::min(count, size - run);   // never past the image
                    std::memcpy(image->bytes + run, payload + 2, stored);
                    image->highest = std::max(image->highest, run + stored - 1);
                    image->beyond_size += count - stored;
                    run += count;
                }
            } else {
                image->beyond_size += count;
            }
            // A record beyond the image still counts towards the section: the section ends
            // where its length says, and nothing of the next section is taken in.
        } else if (type == 1) {
            break;
        } else if (type == 4) {
            uint32_t value = (uint32_t(payload[2]) << 8 | payload[3]) << 16;
            if (image->lowest == 0xFFFFFFFF) {
                image->base = value;
                run = 0;
            } else {
                run = value - image->base;
            }
        }
        if (++records % PUMP_EVERY == 0) {
            pump_events();
            if (input.window_closing)
                break;   // the caller sees the close request and uses nothing of this
        }
        if (total == stop_count)
            break;
    }
    return total;
}

uint32_t read_update_records(FirmwareImage* image, uint32_t stop_count, uint32_t size)
{
    if (!container)
        return 0;
    return read_update_records_from(container, image, stop_count, size, container_key);
}

UpdateResult read_update_file(FirmwareImage* image, uint32_t size, uint16_t header_index,
                              bool want_alternative, FirmwareImage* second)
{
    size = std::min(size, IMAGE_SIZE);
    erase_image_bytes(image, 0, size);
    std::memset(&update_header, 0, sizeof update_header);

    const int fd = open_regular_file(options.image_file);
    if (fd < 0)
        return UPDATE_CANNOT_OPEN;
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return UPDATE_CANNOT_OPEN;
    }
    std::FILE* f = file.get();

    uint64_t position = 0;
    uint8_t block[UPDATE_BLOCK_SIZE];
    for (uint32_t h = 0;; ++h) {
        std::memset(block, 0, sizeof block);
        size_t got = seek_to(f, position) ? std::fread(block, 1, sizeof block, f) : 0;
        if (got < UPDATE_MAGIC_LENGTH || std::memcmp(block, UPDATE_MAGIC, UPDATE_MAGIC_LENGTH) != 0)
            return UPDATE_NOT_CONTAINER;
        uint32_t header_length = get16(block + 16);
        // A checksum over more than the block cannot be verified: the header is refused.
        if (header_length > UPDATE_BLOCK_SIZE || header_sum(block, header_length) != 0)
            return UPDATE_BAD_CHECKSUM;
        std::memset(&update_header, 0, sizeof update_header);
        std::memcpy(&update_header, block, std::min<uint32_t>(header_length, sizeof update_header));
        if (block[20] > 2)
            return UPDATE_NEWER_FORMAT;
        if (h == header_index)
            break;
        uint32_t next = get32(block + 21);
        if (next == 0)
            return UPDATE_NO_HEADER;
        position += next;
    }

    // Section places and lengths come from the block as read.
    const uint32_t section_offset = get32(block + 36), section_length = get32(block + 40);
    const uint32_t alt_offset = get32(block + 48), alt_length = get32(block + 52);
    const uint32_t second_offset = get32(block + 56), second_length = get32(block + 60);
    container_key = get16(block + 44);

    container = f;
    uint64_t total = 0, expected = 0;
    UpdateResult code;
    if (want_alternative && alt_length != 0) {
        if (seek_to(f, position + alt_offset))
            total = read_update_records(image, alt_length, size);
        expected = alt_length;
        code = UPDATE_ALTERNATIVE;
    } else {
        if (seek_to(f, position + section_offset))
            total = read_update_records(image, section_length, size);
        expected = section_length;
        code = UPDATE_MAIN;
        if (second_length != 0 && second) {
            erase_image_bytes(second, 0, size);
            second->lowest = 0xFFFFFFFF;
            second->highest = 0;
            second->base = 0;
            if (seek_to(f, position + second_offset))
                total += read_update_records(second, second_length, size);
            expected += second_length;
            code = UPDATE_MAIN_AND_SECOND;
        }
    }
    container = nullptr;
    if (total != expected)
        return UPDATE_BAD_LENGTH;
    return code;
}
