// Interfaces of the container reader that the loaders read but whose header has not landed
// yet. Moves to the image headers when they do.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
// The kept first 64 bytes of the last container header block read (all zero for HEX files).
struct UpdateHeader {
    char magic[15];
    uint8_t reserved15;
    uint16_t header_length;
    uint16_t reserved18;
    uint8_t format_version;
    uint32_t next_header;      // 0: this is the last header
    uint8_t reserved25[3];
    uint16_t fw_family;
    uint16_t fw_variant;
    uint16_t reserved32;
    uint8_t version_minor;
    uint8_t version_major;
    uint32_t section_offset;
    uint32_t section_length;
    uint16_t scramble_key;
    uint16_t reserved46;
    uint32_t alt_offset;
    uint32_t alt_length;
    uint32_t second_offset;
    uint32_t second_length;
};
#pragma pack(pop)
static_assert(sizeof(UpdateHeader) == 64);
extern UpdateHeader update_header;
