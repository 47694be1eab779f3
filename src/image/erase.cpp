// Setting image bytes to 0xFF (erased flash) without writing them.
//
// The program carries one image's worth of 0xFF bytes in its read-only data. Erasing a
// page-aligned stretch of an image maps a private copy-on-write view of those pages of the
// program file over it: every byte of the stretch then reads 0xFF by construction, pages that
// are never touched afterwards cost neither time nor memory, and a page that is written gets
// its own copy. The unaligned ends of a stretch are set with memset, and so is everything when
// the pages cannot be located or mapped.
//
// Erasing a stretch that already is such a view again (the image is read twice per run) does
// not map it anew: that would drop the private copies of the written pages only for each of
// them to be copied again by the next read. Instead the page map tells which pages have
// private copies; those are set to 0xFF in place, and the others still are the file's pages.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include "image/image.h"

// 0xFF bytes, page aligned, as big as an image; lies in the program file as it is.
asm(".pushsection .rodata.vtrel_erased,\"a\",@progbits\n"
    ".balign 4096\n"
    ".globl vtrel_erased_pages\n"
    ".hidden vtrel_erased_pages\n"
    "vtrel_erased_pages:\n"
    ".fill 0x300000, 1, 0xff\n"
    ".popsection\n");
extern "C" __attribute__((visibility("hidden"))) const uint8_t vtrel_erased_pages[IMAGE_SIZE];

namespace {

constexpr uintptr_t PAGE = 4096;

struct ErasedSource {
    int fd = -1;          // the file that holds vtrel_erased_pages
    off_t offset = 0;     // where they lie in it
};

// Finds the loaded segment that holds the erased pages and the file it came from.
int find_segment(dl_phdr_info* info, size_t, void* data)
{
    auto* src = static_cast<ErasedSource*>(data);
    const uintptr_t at = reinterpret_cast<uintptr_t>(vtrel_erased_pages);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (at < start || at + IMAGE_SIZE > start + ph.p_filesz)
            continue;
        const off_t offset = off_t(ph.p_offset + (at - start));
        if (offset % off_t(PAGE) != 0)
            return 1;
        const char* path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe";
        src->fd = ::open(path, O_RDONLY | O_CLOEXEC);
        src->offset = offset;
        return 1;
    }
    return 0;
}

bool all_erased(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// The file and offset of the erased pages, checked once: the first and last page in the file
// must read 0xFF, else nothing is mapped from it.
const ErasedSource& erased_source()
{
    static const ErasedSource source = [] {
        ErasedSource s;
        dl_iterate_phdr(find_segment, &s);
        if (s.fd < 0)
            return s;
        static uint8_t probe[PAGE];
        bool ok = ::pread(s.fd, probe, PAGE, s.offset) == ssize_t(PAGE) && all_erased(probe, PAGE) &&
                  ::pread(s.fd, probe, PAGE, s.offset + IMAGE_SIZE - PAGE) == ssize_t(PAGE) &&
                  all_erased(probe, PAGE);
        if (!ok) {
            ::close(s.fd);
            s.fd = -1;
        }
        return s;
    }();
    return source;
}

// Page ranges mapped from the erased pages (each page in them is either still the file's 0xFF
// page or a private copy made when it was written).
struct View {
    uintptr_t first = 0, last = 0;
};
View views[4];

bool inside_view(uintptr_t first, uintptr_t last)
{
    for (const View& v : views)
        if (first >= v.first && last <= v.last)
            return true;
    return false;
}

void forget_views(uintptr_t first, uintptr_t last)
{
    for (View& v : views)
        if (v.first < last && first < v.last)
            v = View{};
}

void note_view(uintptr_t first, uintptr_t last)
{
    forget_views(first, last);
    for (View& v : views)
        if (v.first == v.last) {
            v = View{first, last};
            return;
        }
}

// Sets the pages of a view that have private copies back to 0xFF. False when the page map
// cannot be read (the caller then maps the range anew).
bool reset_written_pages(uintptr_t first, uintptr_t last)
{
    static const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0)
        return false;
    constexpr uint64_t PRESENT = uint64_t(1) << 63, SWAPPED = uint64_t(1) << 62, FILE_PAGE = uint64_t(1) << 61;
    uint64_t entries[512];
    for (uintptr_t page = first; page < last;) {
        const size_t n = std::min<size_t>(512, (last - page) / PAGE);
        const ssize_t want = ssize_t(n * sizeof entries[0]);
        if (::pread(pagemap, entries, size_t(want), off_t(page / PAGE * sizeof entries[0])) != want)
            return false;
        for (size_t i = 0; i < n; ++i) {
            // A page not present (and not swapped out) is read from the file when touched; a
            // present file page is the file's. Anything else may have been written.
            const uint64_t e = entries[i];
            const bool file_backed = (e & PRESENT) ? (e & FILE_PAGE) != 0 : (e & SWAPPED) == 0;
            if (!file_backed)
                std::memset(reinterpret_cast<void*>(page + i * PAGE), 0xFF, PAGE);
        }
        page += n * PAGE;
    }
    return true;
}

}  // namespace

void erase_image_bytes(uint8_t* bytes, size_t length)
{
    const uintptr_t from = reinterpret_cast<uintptr_t>(bytes);
    const uintptr_t to = from + length;
    const uintptr_t first = (from + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t last = to & ~(PAGE - 1);
    if (last <= first || last - first > IMAGE_SIZE || erased_source().fd < 0) {
        std::memset(bytes, 0xFF, length);
        return;
    }
    std::memset(bytes, 0xFF, first - from);
    std::memset(reinterpret_cast<uint8_t*>(last), 0xFF, to - last);
    if (inside_view(first, last) && reset_written_pages(first, last))
        return;
    void* want = reinterpret_cast<void*>(first);
    const size_t size = last - first;
    if (::mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, erased_source().fd,
               erased_source().offset) == want) {
        note_view(first, last);
        return;
    }
    // A failed fixed mapping may have left the range unmapped: put plain memory back and fill it.
    forget_views(first, last);
    if (::mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != want)
        std::abort();
    std::memset(want, 0xFF, size);
}
