// The firmware image in memory, what identification found out about it, and the readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint32_t IMAGE_SIZE = 0x300000;

struct FirmwareImage {
    alignas(4096) uint8_t bytes[IMAGE_SIZE];   // page aligned, so that erasing can drop pages
    uint32_t lowest = 0xFFFFFFFF;
    uint32_t highest = 0;
    uint32_t base = 0;
    uint16_t line_count = 0;
    // Line number (from 1) of the first malformed line of the last HEX read (a record with a
    // bad checksum, a non-hexadecimal field, cut short or followed by more text; a ':' that does
    // not start its line), or the line after the last when the end record is missing; 0 when
    // there was none. Malformed records are never stored.
    uint32_t bad_record_line = 0;
    // Data bytes of the last container read that lay at or past the size it read into, and so
    // were left out of `bytes`.
    uint32_t beyond_size = 0;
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

// Sets `length` bytes of `image` from `from` to 0xFF. Whole pages of primary_image outside the
// last read's data go back to the program file's erased pages (cheap, and untouched pages take
// no memory); the rest is filled.
void erase_image_bytes(FirmwareImage* image, uint32_t from, uint32_t length);

// The header block of an update container: the kept copy of its first 64 bytes.
constexpr const char UPDATE_MAGIC[] = "KVX Update File";   // compared over its 15 characters
constexpr uint32_t UPDATE_MAGIC_LENGTH = 15;
constexpr uint32_t UPDATE_BLOCK_SIZE = 256;

#pragma pack(push, 1)
struct UpdateHeader {
    char magic[15];
    uint8_t unused15;
    uint16_t header_length;           // bytes the header checksum covers
    uint8_t unused18[2];
    uint8_t format_version;           // 0 to 2 are understood
    uint32_t next_header;             // offset of the next block from this one; 0 = last
    uint8_t unused25[3];
    uint16_t fw_family;
    uint16_t fw_variant;
    uint8_t unused32[2];
    uint8_t version_minor;
    uint8_t version_major;
    uint32_t section_offset;          // main section
    uint32_t section_length;
    uint16_t scramble_key;
    uint8_t unused46[2];
    uint32_t alt_offset;              // alternative section (0 length = none)
    uint32_t alt_length;
    uint32_t second_offset;           // second section, into second_image (0 length = none)
    uint32_t second_length;
};
#pragma pack(pop)
static_assert(sizeof(UpdateHeader) == 64);
extern UpdateHeader update_header;    // of the last header block read

enum UpdateResult : uint16_t {
    UPDATE_MAIN = 0,                  // main section read, no second section
    UPDATE_ALTERNATIVE = 1,           // alternative section read
    UPDATE_CANNOT_OPEN = 2,
    UPDATE_NOT_CONTAINER = 3,         // read the file as Intel HEX instead
    UPDATE_BAD_CHECKSUM = 4,          // header checksum is not 0 (or covers more than a block)
    UPDATE_NEWER_FORMAT = 5,          // format_version above 2
    UPDATE_BAD_LENGTH = 6,            // records do not add up to the section length(s)
    UPDATE_NO_HEADER = 7,             // the chain ends before the requested header
    UPDATE_MAIN_AND_SECOND = 8,       // main section and second section read
};

// Reads options.image_file as an update container. The first `size` bytes of `image` are set
// to 0xFF whatever happens. `second` may be null: a second section is then not read.
UpdateResult read_update_file(FirmwareImage* image, uint32_t size, uint16_t header_index,
                              bool want_alternative, FirmwareImage* second);
// Reads section records from the current position of the open container into `image`
// (offsets at or above `size` are skipped). Returns the record bytes consumed.
uint32_t read_update_records(FirmwareImage* image, uint32_t stop_count, uint32_t size);
// The same on a caller's open file (positioned at the first record) with a given key.
uint32_t read_update_records_from(std::FILE* file, FirmwareImage* image, uint32_t stop_count,
                                  uint32_t size, uint16_t key);
// Descrambles a record payload in place with the header's key.
void descramble_payload(uint8_t* payload, uint32_t length, uint16_t key);

uint32_t signature_code_start(const FirmwareSignature& s);
uint32_t signature_code_end(const FirmwareSignature& s);
uint16_t signature_level(const FirmwareSignature& s);
// True when `text` stands in the signature read as text (up to its first zero byte, if any).
bool signature_contains(const FirmwareSignature& s, const char* text);

// The ARM logger kinds of `arm_target` (0: not an ARM logger): the Omnark family, and the Kp8
// Hub and related boards, told apart by their image layout and load sequence.
constexpr uint16_t ARM_TARGET_NONE = 0;
constexpr uint16_t ARM_TARGET_OMNARK = 1;
constexpr uint16_t ARM_TARGET_KP8 = 2;               // family 567 variant 5
constexpr uint16_t ARM_TARGET_KP8_BOOTSTRAP = 3;     // a KP8DBOOTSTRAP.HEX image
constexpr uint16_t ARM_TARGET_KP8_BLOCKS = 4;        // family 567 variants 1 and 2
constexpr uint16_t ARM_TARGET_WORD_CHECKSUM = 5;     // family 535 variant 1

// The small devices of `peripheral_target` (0: none) that take firmware through the block
// boot-loader.
constexpr uint16_t PERIPHERAL_USB_TRANSCEIVER = 1;
constexpr uint16_t PERIPHERAL_RIZURE_VU_14K = 2;
constexpr uint16_t PERIPHERAL_RIZURE_VU_120K = 3;
constexpr uint16_t PERIPHERAL_VIGILOREX_4 = 4;

// Container families whose loggers carry the identification row at 0x1F7E0 and take the
// clock frame before a load.
constexpr bool family_has_identification_row(uint16_t family)
{
    return family == 102 || family == 103 || family == 125;
}

// Link speed of the signature's speed index (its options bits 0-1); 0: not given.
constexpr uint32_t SPEED_OF_INDEX[4] = {0, 9600, 19200, 115200};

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
// The largest Intel HEX file read, from IMAGE_SIZE: sixteen characters for each image byte.
// Every byte of the image in records of only two data bytes with CR LF line ends takes 8.5
// characters a byte; the rest leaves room for address records, records outside the image and
// lines that are not records. Anything larger is not a firmware file.
constexpr uint64_t HEX_FILE_MAX = uint64_t(IMAGE_SIZE) * 16;

enum HexResult : uint8_t {
    HEX_READ = 0,        // read; bad_record_line is 0 only when it was whole and well formed
    HEX_CANNOT_OPEN,     // missing, unreadable, or not a regular file: the image is untouched
    HEX_TOO_LARGE,       // more than HEX_FILE_MAX bytes
    HEX_CLOSED,          // the close request came while reading: the image is partial
};
// Reads an Intel HEX file into `image` (which the caller has cleared to 0xFF).
HexResult read_hex_file(const char* path, FirmwareImage* image);
// Room for file text: the HEX reader's pieces, then the HEX writer's output. The two never run
// at the same time; sharing it means the writer's pages are already in memory.
constexpr size_t TEXT_BUFFER_SIZE = (1 << 16) + 4096;
extern char text_buffer[TEXT_BUFFER_SIZE];
uint16_t image_crc16(uint32_t last_offset, bool store);
uint16_t image_word_checksum(uint32_t last_offset);
// The word that makes the 16-bit sum of the little-endian words of bytes[0 .. last_offset]
// (the word that holds last_offset included) come out 0: the two's complement of their sum.
uint16_t word_sum_complement(const uint8_t* bytes, uint32_t last_offset);

// Converters: write the image next to the input as .bin / .hex and return 1. An output that
// cannot be written, or that would replace the input file, ends the run with "Cannot Create
// Bin File" / "Cannot Create Hex File".
uint16_t export_bin();
uint16_t export_hex();
// image_file with the text from its last '.' replaced by `extension` (".bin", ".hex").
std::string export_name(const std::string& path, const char* extension);
// What status row 0 shows for a path: long paths lose their leading folders.
std::string shortened_file_name(const std::string& path);
void hex_send_log(const char* text);
