// Setting image bytes to 0xFF (erased flash) without writing them where that can be avoided.
//
// The primary image is defined here, in the program's writable data, with its bytes 0xFF as
// the program file holds them. The system maps that data privately from the file: a page that
// is never written costs neither time nor memory, and a page that is written gets a private
// copy. Erasing whole pages of it discards those copies (MADV_DONTNEED), so that the pages read
// the file's 0xFF again, whoever wrote them. The pages that the last read stored its data in
// (lowest to highest) are filled instead: the next read of the file writes them again, and
// keeping their copies spares copying each page anew. The unaligned ends of a stretch, other
// images, and pages that could not be discarded are filled too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

#include "image/image.h"

// The primary image as the program file holds it: IMAGE_SIZE bytes of 0xFF, `lowest`
// 0xFFFFFFFF, every other member 0.
static_assert(offsetof(FirmwareImage, bytes) == 0 && offsetof(FirmwareImage, lowest) == IMAGE_SIZE &&
              sizeof(FirmwareImage) == IMAGE_SIZE + 4096);
asm(".pushsection .data.vtrel_primary_image,\"aw\",@progbits\n"
    ".balign 4096\n"
    ".globl primary_image\n"
    ".type primary_image, @object\n"
    ".size primary_image, 0x301000\n"
    "primary_image:\n"
    ".fill 0x300000, 1, 0xff\n"
    ".long 0xffffffff\n"
    ".fill 0xffc, 1, 0\n"
    ".popsection\n");

namespace {

constexpr uint32_t PAGE = 4096;

// Lets the pages [from, to) of primary_image read the program file's 0xFF again.
void discard_pages(uint32_t from, uint32_t to)
{
    if (from >= to)
        return;
    uint8_t* const at = primary_image.bytes + from;
    // Discarded pages read the file's bytes again: the first one tells whether they did.
    if (::madvise(at, to - from, MADV_DONTNEED) != 0 || *static_cast<volatile uint8_t*>(at) != 0xFF)
        std::memset(at, 0xFF, to - from);
}

}  // namespace

void erase_image_bytes(FirmwareImage* image, uint32_t from, uint32_t length)
{
    const uint32_t to = from + length;
    const uint32_t first = std::min((from + PAGE - 1) & ~(PAGE - 1), to);
    const uint32_t last = std::max(to & ~(PAGE - 1), first);
    if (image != &primary_image || first == last) {
        std::memset(image->bytes + from, 0xFF, length);
        return;
    }
    std::memset(image->bytes + from, 0xFF, first - from);
    std::memset(image->bytes + last, 0xFF, to - last);
    // The pages of the last read's data, within [first, last).
    uint32_t keep_from = last, keep_to = last;
    if (image->lowest <= image->highest && image->highest < IMAGE_SIZE) {
        keep_from = std::clamp(image->lowest & ~(PAGE - 1), first, last);
        keep_to = std::clamp((image->highest + PAGE) & ~(PAGE - 1), keep_from, last);
    }
    discard_pages(first, keep_from);
    std::memset(image->bytes + keep_from, 0xFF, keep_to - keep_from);
    discard_pages(keep_to, last);
}
