// Fuzz target: the update container reader on arbitrary file contents. The first input byte
// chooses the header (0 to 3, so chains are walked) and whether the alternative section is
// wanted, and whether a second image is given; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "image/image.h"
#include "session/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static std::string path = "/tmp/fuzz_update_" + std::to_string(::getpid()) + ".upd";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    const uint8_t choice = data[0];
    options.image_file = path;
    static FirmwareImage small;   // the 8 KiB private image of the applet step
    const bool use_small = choice & 0x20;
    FirmwareImage* image = use_small ? &small : &primary_image;
    const uint32_t limit = use_small ? 8192 : IMAGE_SIZE;
    UpdateResult code = read_update_file(image, limit, choice & 3, choice & 4, (choice & 8) ? nullptr : &second_image);
    if (code > UPDATE_MAIN_AND_SECOND)
        __builtin_trap();
    for (FirmwareImage* im : {image, &second_image})
        if (im->lowest != 0xFFFFFFFF && im->lowest < limit && im->highest >= limit)
            __builtin_trap();
    return 0;
}
