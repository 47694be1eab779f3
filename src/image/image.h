// The firmware image in memory, what identification found out about it, and the readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t IMAGE_SIZE = 0x300000;

struct FirmwareImage {
    uint8_t bytes[IMAGE_SIZE];
    uint32_t lowest = 0xFFFFFFFF;
    uint32_t highest = 0;
    uint32_t base = 0;
    uint16_t line_count = 0;
};
extern FirmwareImage primary_image;   // the image being loaded
extern FirmwareImage second_image;    // a container's second section

#pragma pack(push, 1)
struct FirmwareSignature {            // 24 bytes, as in the image and in logger memory
    char hw_name[8];
    char hw_suffix[8];
    uint8_t code_start[3];            // 24-bit little-endian
    uint8_t flags;                    // bit 0 remote-upgradable, bit 1 boot-loader loader
    uint8_t code_end[3];
    uint8_t options;                  // bits 0-1 speed index, bits 2-3 upgrade level - 1
};
#pragma pack(pop)
static_assert(sizeof(FirmwareSignature) == 24);

uint32_t signature_code_start(const FirmwareSignature& s);
uint32_t signature_code_end(const FirmwareSignature& s);
uint16_t signature_level(const FirmwareSignature& s);

struct ImageInfo {
    uint16_t peripheral_target = 0;
    uint16_t sonavelo_target = 0;
    uint16_t radio_target = 0;
    uint8_t radio_device_code = 0x81;
    uint16_t orvanta_target = 0;
    uint16_t alt_section_loaded = 0;
    uint16_t second_section_loaded = 0;
    uint16_t bll_image = 0;
    uint16_t required_level = 0;
    FirmwareSignature file_signature{};
    FirmwareSignature logger_signature{};
    uint16_t logger_level = 0;
    uint32_t fallback_baud = 0;
    uint16_t header1_loaded = 0;
};
extern ImageInfo image_info;

void image_info_reset();              // tests: start values

// Reads image_file into primary_image (container first, HEX otherwise), identifies it and
// extracts its signature. Ends the run through end_session on an unusable file.
void load_image(uint16_t header_index, bool want_alternative);
void read_hex_file(const char* path, FirmwareImage* image);
uint16_t image_crc16(uint32_t last_offset, bool store);
uint16_t image_word_checksum(uint32_t last_offset);

uint16_t export_bin();
uint16_t export_hex();
void hex_send_log(const char* text);
