// Fuzz target: the Intel HEX reader on arbitrary file contents.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "image/image.h"

namespace {
std::string input_path()
{
    static std::string path = "/tmp/fuzz_hex_" + std::to_string(::getpid()) + ".hex";
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = input_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::memset(primary_image.bytes, 0xFF, IMAGE_SIZE);
    // A regular file far below the size bound is always read to its end (or its end record).
    if (read_hex_file(path.c_str(), &primary_image) != HEX_READ)
        __builtin_trap();
    FirmwareImage& im = primary_image;
    if (im.lowest != 0xFFFFFFFF && (im.lowest > im.highest || im.highest >= IMAGE_SIZE))
        __builtin_trap();
    // A file is whole only with its end record; a damaged line is one that was read, or the
    // line after the last.
    if (im.bad_record_line == 0 && std::memchr(data, ':', size) == nullptr)
        __builtin_trap();
    if (im.bad_record_line > uint32_t(im.line_count) + 1 && im.line_count < 0xFFFF)
        __builtin_trap();
    return 0;
}
