// Loading an image file and working out what it is for: the container's family table, the
// markers of HEX images for AVR parts, the device checksums, and the 24-byte signature.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console/dialogs.h"
#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "platform/files.h"
#include "platform/options.h"
#include "platform/session_end.h"

FirmwareImage second_image;     // primary_image lies with the erasing, in erase.cpp
ImageInfo image_info;

void image_info_reset() { image_info = ImageInfo{}; }

uint32_t signature_code_start(const FirmwareSignature& s)
{
    return uint32_t(s.code_start[0]) | uint32_t(s.code_start[1]) << 8 | uint32_t(s.code_start[2]) << 16;
}

uint32_t signature_code_end(const FirmwareSignature& s)
{
    return uint32_t(s.code_end[0]) | uint32_t(s.code_end[1]) << 8 | uint32_t(s.code_end[2]) << 16;
}

uint16_t signature_level(const FirmwareSignature& s)
{
    if (!(s.flags & 1))
        return 0;
    return uint16_t(1 + ((s.options >> 2) & 3));
}

bool signature_contains(const FirmwareSignature& s, const char* text)
{
    const char* p = reinterpret_cast<const char*>(&s);
    std::string_view view(p, strnlen(p, sizeof s));
    return view.find(text) != std::string_view::npos;
}

namespace {

uint16_t crc16_step(uint16_t crc, uint8_t byte)
{
    crc ^= uint16_t(byte) << 8;
    for (int i = 0; i < 8; ++i)
        crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    return crc;
}

uint16_t stored_word(uint32_t offset)
{
    return uint16_t(primary_image.bytes[offset] | primary_image.bytes[offset + 1] << 8);
}

void store_word(uint32_t offset, uint16_t value)
{
    primary_image.bytes[offset] = uint8_t(value);
    primary_image.bytes[offset + 1] = uint8_t(value >> 8);
}

// Word sum stored at X: the checksum over bytes 0 .. X-1, written at X.
void word_sum_at(uint32_t x) { image_word_checksum(x - 1); }
void crc_at(uint32_t x) { image_crc16(x - 1, true); }

// The range of a family-567 image ends with the 512-byte page of its last used byte below the
// top 32 bytes; a range that would end in the page at 0xFC00 stops before it. An image with
// nothing used up to 0xFFDF is taken as ending in its first page, so the range is never empty.
uint32_t page_rule_highest(uint32_t lowest)
{
    uint32_t n = lowest;
    for (uint32_t i = 0xFFE0; i-- > 0;) {
        if (primary_image.bytes[i] != 0xFF) {
            n = i;
            break;
        }
    }
    uint32_t p = (n + 16) & 0xFE00;
    if (p == 0xFC00)
        return 0xFBFF;
    return (p + 0x1FF) % 65536;
}

// The family table: what the family and variant numbers of a container's header say about the
// device. The first row whose family and variant match applies; families not listed change
// nothing.
enum class Check : uint8_t { NONE, WORD_SUM, CRC };
constexpr uint16_t ANY_VARIANT = 0xFFFF;
constexpr uint32_t AS_READ = 0xFFFFFFFF;     // lowest/highest: keep what the reader found
constexpr uint32_t PAGE_RULE = 0xFFFFFFFE;   // highest: the 512-byte page rule of family 567
constexpr uint32_t ARM_SPEED = 0xFFFFFFFF;   // baud: 19200 on a port, else 115200, unless chosen

struct FamilyRow {
    uint16_t family;
    uint16_t variant = ANY_VARIANT;
    bool unknown = false;                    // "upd File For Unknown Equipment"
    uint16_t arm_target = 0;
    uint16_t peripheral_target = 0;
    uint16_t radio_target = 0;
    uint8_t radio_device_code = 0;
    uint16_t sonavelo_target = 0;
    uint32_t baud = 0;
    uint32_t fallback_baud = 0;
    Check check = Check::NONE;
    uint32_t check_at = 0;                   // where the word sum or CRC is stored
    uint32_t lowest = AS_READ;
    uint32_t highest = AS_READ;
};

constexpr FamilyRow FAMILY_TABLE[] = {
    {.family = 61, .sonavelo_target = 1, .baud = 115200},
    {.family = 102, .baud = 9600, .fallback_baud = 19200},
    {.family = 138, .arm_target = ARM_TARGET_OMNARK, .baud = ARM_SPEED},
    {.family = 150, .arm_target = ARM_TARGET_OMNARK, .baud = ARM_SPEED},
    {.family = 154, .peripheral_target = PERIPHERAL_VIGILOREX_4, .baud = 115200, .check = Check::WORD_SUM, .check_at = 0xEFFE,
     .highest = 0xEFFF},
    {.family = 535, .variant = 1, .arm_target = ARM_TARGET_WORD_CHECKSUM, .baud = 19200, .lowest = 0, .highest = 0x37FF},
    {.family = 535, .unknown = true},
    {.family = 546, .variant = 1, .peripheral_target = PERIPHERAL_RIZURE_VU_14K, .baud = 19200, .check = Check::WORD_SUM,
     .check_at = 0x37FE, .highest = 0x37FF},
    {.family = 546, .variant = 2, .peripheral_target = PERIPHERAL_RIZURE_VU_120K, .baud = 19200, .check = Check::WORD_SUM,
     .check_at = 0x1DFFE, .highest = 0x1DFFF},
    {.family = 549, .variant = 1, .peripheral_target = PERIPHERAL_USB_TRANSCEIVER, .baud = 115200, .check = Check::WORD_SUM,
     .check_at = 0x37FE, .highest = 0x37FF},
    {.family = 549, .variant = 2, .radio_target = 1, .radio_device_code = 0x81, .baud = 115200,
     .check = Check::CRC, .check_at = 0x6FFE, .highest = 0x6FFF},
    {.family = 549, .variant = 4, .radio_target = 2, .radio_device_code = 0x8B, .baud = 115200,
     .check = Check::CRC, .check_at = 0x6FFE, .highest = 0x6FFF},
    {.family = 567, .variant = 1, .arm_target = ARM_TARGET_KP8_BLOCKS, .baud = 4800, .lowest = 0x4000, .highest = PAGE_RULE},
    {.family = 567, .variant = 2, .arm_target = ARM_TARGET_KP8_BLOCKS, .baud = 4800, .lowest = 0x4000, .highest = PAGE_RULE},
    {.family = 567, .variant = 5, .arm_target = ARM_TARGET_KP8, .baud = 4800, .lowest = 0x4200, .highest = PAGE_RULE},
    {.family = 567, .unknown = true},
};

// Returns false when the run has been ended (or, in batch dialling, abandoned).
bool apply_family_table()
{
    const uint16_t family = update_header.fw_family;
    const uint16_t variant = update_header.fw_variant;
    const FamilyRow* row = nullptr;
    for (const FamilyRow& r : FAMILY_TABLE) {
        if (r.family == family && (r.variant == ANY_VARIANT || r.variant == variant)) {
            row = &r;
            break;
        }
    }
    if (!row)
        return true;
    if (row->unknown) {
        end_session_now("upd File For Unknown Equipment");
        return false;
    }
    FirmwareImage& im = primary_image;
    if (row->arm_target)
        options.arm_target = row->arm_target;
    if (row->peripheral_target)
        image_info.peripheral_target = row->peripheral_target;
    if (row->radio_target) {
        image_info.radio_target = row->radio_target;
        image_info.radio_device_code = row->radio_device_code;
    }
    if (row->sonavelo_target)
        image_info.sonavelo_target = row->sonavelo_target;
    if (row->baud == ARM_SPEED) {
        if (options.baud_rate == 0)
            options.baud_rate = options.port != 0 ? 19200 : 115200;
    } else if (row->baud) {
        options.baud_rate = row->baud;
    }
    if (row->fallback_baud)
        image_info.fallback_baud = row->fallback_baud;
    if (row->lowest != AS_READ)
        im.lowest = row->lowest;
    if (row->check == Check::WORD_SUM)
        word_sum_at(row->check_at);
    else if (row->check == Check::CRC)
        crc_at(row->check_at);
    if (row->highest == PAGE_RULE)
        im.highest = page_rule_highest(im.lowest);
    else if (row->highest != AS_READ)
        im.highest = row->highest;
    return true;
}

// Images for AVR parts (a jump at the reset vector) read from HEX files carry no family
// number: markers at fixed places tell the device.
void apply_hex_rules()
{
    FirmwareImage& im = primary_image;
    const uint8_t* b = im.bytes;
    if (b[0] != 0x0C || b[1] != 0x94)
        return;
    if (im.highest < 0x10000 && b[0xDFFA] == 0x1F && b[0xDFFB] == 0x41 && image_crc16(0xDFFD, false)) {
        image_info.sonavelo_target = 1;
        options.baud_rate = 115200;
    } else if (im.highest < 0x8000 && b[0x6FFA] == 0xCC && b[0x6FFB] == 0x41) {
        options.baud_rate = 115200;
        if (b[0x6FFC] & 0x80) {
            image_info.radio_target = 2;
            image_info.radio_device_code = 0x8B;
        } else {
            image_info.radio_target = 1;
            image_info.radio_device_code = 0x81;
        }
        crc_at(0x6FFE);
        im.highest = 0x6FFF;
    } else if (im.highest < 0x10000 && std::memcmp(b + 0x8C, "@#V4", 4) == 0) {
        image_info.peripheral_target = PERIPHERAL_VIGILOREX_4;
        options.baud_rate = 115200;
        word_sum_at(0xEFFE);
        im.highest = 0xEFFF;
    } else if (im.highest < 0x4000) {
        image_info.peripheral_target = PERIPHERAL_USB_TRANSCEIVER;
        options.baud_rate = 115200;
        word_sum_at(0x37FE);
        im.highest = 0x37FF;
    } else if (im.highest < 0x20000) {
        image_info.peripheral_target = PERIPHERAL_RIZURE_VU_120K;
        options.baud_rate = 19200;
        word_sum_at(0x1DFFE);
        im.highest = 0x1DFFF;
    }
}

std::string upper(const std::string& s)
{
    std::string u = s;
    for (char& c : u)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string file_part(const std::string& path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Only regular files are read: a pipe or a FIFO would be read once by the container reader
// and found empty by the HEX reader, and a device may never end.
void end_cannot_open(const std::string& path)
{
    std::string text = "Cannot Open " + path;
    if (is_special_file(path))
        text += " (not a regular file)";
    end_session_now(text.c_str());
}

// A close request while the file was read leaves a partial image: it is never used.
void end_closed()
{
    options.result_code = 1;
    end_session(nullptr);
}

}  // namespace

uint16_t image_crc16(uint32_t last_offset, bool store)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i <= last_offset; ++i)
        crc = crc16_step(crc, primary_image.bytes[i]);
    uint16_t found = stored_word(last_offset + 1);
    trace_printf("File Checksum = 0x%04x\n", found);
    trace_printf("Calc Checksum = 0x%04x\n", crc);
    if (store) {
        store_word(last_offset + 1, crc);
        return crc;
    }
    return found == crc ? 1 : 0;
}

uint16_t word_sum_complement(const uint8_t* bytes, uint32_t last_offset)
{
    uint16_t sum = 0;
    for (uint32_t i = 0; i <= last_offset; i += 2)
        sum = uint16_t(sum + (bytes[i] | bytes[i + 1] << 8));
    return uint16_t(0 - sum);
}

uint16_t image_word_checksum(uint32_t last_offset)
{
    uint16_t checksum = word_sum_complement(primary_image.bytes, last_offset);
    uint32_t at = (last_offset | 1) + 1;   // the word after the last one summed
    trace_printf("File Checksum = 0x%04x\n", stored_word(at));
    trace_printf("Calc Checksum = 0x%04x\n", checksum);
    store_word(at, checksum);
    return checksum;
}

std::string shortened_file_name(const std::string& path)
{
    // Folders are separated by '\\' as users type them, or by '/'.
    std::string rest = path;
    if (rest.size() <= 25)
        return rest;
    while (rest.size() > 25) {
        size_t cut = rest.find_first_of("\\/");
        if (cut == std::string::npos)
            break;
        rest.erase(0, cut + 1);
    }
    return rest;
}

void load_image(uint16_t header_index, bool want_alternative)
{
    const std::string& path = options.image_file;
    console_status(0, shortened_file_name(path).c_str());

    image_info.alt_section_loaded = 0;
    UpdateResult code = read_update_file(&primary_image, IMAGE_SIZE, header_index, want_alternative, &second_image);
    char text[600];
    if (close_pending()) {
        end_closed();
        return;
    }
    switch (code) {
    case UPDATE_MAIN:
        if (!apply_family_table())
            return;
        break;
    case UPDATE_MAIN_AND_SECOND:
        image_info.second_section_loaded = 1;
        if (!apply_family_table())
            return;
        break;
    case UPDATE_ALTERNATIVE:
        image_info.alt_section_loaded = 1;
        break;
    case UPDATE_CANNOT_OPEN:
        end_cannot_open(path);
        return;
    case UPDATE_NOT_CONTAINER:
        switch (read_hex_file(path.c_str(), &primary_image)) {
        case HEX_READ:
            break;
        case HEX_CANNOT_OPEN:
            end_cannot_open(path);
            return;
        case HEX_TOO_LARGE:
            std::snprintf(text, sizeof text, "Hex File Too Large: %s (over %llu bytes)", path.c_str(),
                          (unsigned long long)HEX_FILE_MAX);
            end_session_now(text);
            return;
        case HEX_CLOSED:
            end_closed();
            return;
        }
        if (primary_image.bad_record_line != 0) {
            // A damaged record must never reach a device.
            std::snprintf(text, sizeof text, "Bad Hex Record in %s line %u", file_part(path).c_str(),
                          primary_image.bad_record_line);
            end_session_now(text);
            return;
        }
        apply_hex_rules();
        break;
    case UPDATE_BAD_CHECKSUM:
        end_session_now("Bad Header Checksum");
        return;
    case UPDATE_NEWER_FORMAT: {
        std::string box = "The selected file (" + path +
                          ") is in a newer format not supported by this version of Vantrel.\n"
                          "Please update to a newer version of this software or contact KVX for assistance.";
        message_box(box.c_str(), caption_text().c_str(), BoxKind::Warning);
        // The box is the run's last word: an unattended run keeps it as its final message.
        if (options.quiet == QUIET_UNATTENDED)
            write_error_file(box.c_str());
        options.result_code = 1;
        end_session(nullptr);
        return;
    }
    case UPDATE_BAD_LENGTH:
        end_session_now("Bad upd Image Length");
        return;
    case UPDATE_NO_HEADER:
        end_session_now("Requested Header does not exist");
        return;
    }

    const std::string name = upper(path);
    if (name.find("ORVANTA.HEX") != std::string::npos) {
        image_info.orvanta_target = 1;
        options.baud_rate = 19200;
    }
    if (name.find("KP8DBOOTSTRAP.HEX") != std::string::npos)
        options.arm_target = ARM_TARGET_KP8_BOOTSTRAP;

    if (options.port == PORT_USB_ICSP) {
        std::snprintf(text, sizeof text, "Code = %06lX -> %06lX", (unsigned long)primary_image.lowest,
                      (unsigned long)primary_image.highest);
        console_status(1, text);
    }

    image_info.bll_image = 0;
    image_info.required_level = 0;

    if (options.ram_load || image_info.orvanta_target || image_info.peripheral_target ||
        image_info.radio_target || image_info.sonavelo_target || options.arm_target)
        return;

    const uint8_t* b = primary_image.bytes;
    uint32_t s = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    // The whole 24-byte record must lie inside the image.
    if (s <= IMAGE_SIZE - sizeof(FirmwareSignature)) {
        std::memcpy(&image_info.file_signature, b + s, sizeof(FirmwareSignature));
        image_info.required_level = signature_level(image_info.file_signature);
        image_info.bll_image = (image_info.file_signature.flags >> 1) & 1;
        if (image_info.bll_image && image_info.required_level == 0) {
            end_session_now("Bad Boot Loader Loader F/W");
            return;
        }
        primary_image.bytes[s + 19] &= uint8_t(~0x02);
    } else if (options.port != PORT_CONVERT_BIN) {
        end_session_now("Bad F/W Signature");
    }
}
