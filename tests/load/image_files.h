// Image files for the loader tests, read back through the real image reader.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "tools/updwriter.h"

// A blank image of `size` bytes with `signature` at 0x80 and its pointer at offset 4.
inline std::vector<uint8_t> image_with_signature(const FirmwareSignature& signature, uint32_t size)
{
    std::vector<uint8_t> image(size, 0xFF);
    const uint32_t at = 0x80;
    for (int i = 0; i < 4; ++i)
        image[4 + i] = static_cast<uint8_t>(at >> (8 * i));
    std::memcpy(image.data() + at, &signature, sizeof signature);
    return image;
}

// Writes `image` as an update container with one header of the given family.
inline void write_image_file(const std::string& path, const std::vector<uint8_t>& image, uint16_t family)
{
    auto header = updwriter::simple_header(family, 1, updwriter::section_from_bytes(image.data(), 0,
                                                                                    static_cast<uint32_t>(image.size() - 1)));
    updwriter::write_container(path, {header});
}
