/*
 * Simulates the SAM flash controller for tests: its registers in the system-controller window, and
 * flash whose reads return its contents and whose writes fill a one-page latch. A keyed FCR write
 * runs its command at once through run_command. The command changes flash, lock or GPNVM bits and
 * fills result for FRR, then busy holds for busy_polls FSR reads. FSR shows FRDY once busy is
 * zero. Misuse is appended to faults.
 */
#include "blobs/sam_eefc.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

constexpr uint32_t FMR = 0x00, FCR = 0x04, FSR = 0x08, FRR = 0x0C;
constexpr uint32_t GETD = 0x00, WP = 0x01, EWP = 0x03, EPA = 0x07, SLB = 0x08, CLB = 0x09, SGPB = 0x0B,
                   CGPB = 0x0C, GGPB = 0x0D;
// In the first 16 KiB an erase may take 4, 8 or 16 pages; beyond it only 16 or 32.
constexpr uint32_t SMALL_SECTOR_PAGES = 2 * 8192 / SAM_FLASH_PAGE;

void fault(SamEefc& c, const char* format, uint32_t value)
{
    char text[128];
    snprintf(text, sizeof text, format, value);
    c.faults.emplace_back(text);
}

bool is_busy(const SamEefc& c)
{
    return c.busy > 0;
}

uint32_t page_count(const SamEefc& c)
{
    return c.flash_size / SAM_FLASH_PAGE;
}

// The page's byte offset divided by lock_region_size gives its lock region.
bool page_locked(const SamEefc& c, uint32_t page)
{
    return c.locked[page * SAM_FLASH_PAGE / c.lock_region_size];
}

void erase_pages(SamEefc& c, uint32_t first, uint32_t count)
{
    std::fill_n(c.flash.begin() + first * SAM_FLASH_PAGE, count * SAM_FLASH_PAGE, 0xFF);
}

// Programming only clears bits: each byte is ANDed with its latch byte, little-endian within the
// word, so a page that was not erased keeps its zeros.
void program_page(SamEefc& c, uint32_t page)
{
    uint8_t* to = c.flash.data() + page * SAM_FLASH_PAGE;
    for (uint32_t i = 0; i < SAM_FLASH_PAGE; ++i)
        to[i] &= static_cast<uint8_t>(c.latch[i / 4] >> (8 * (i % 4)));
}

// The command in FCR; false when the controller refuses it (FCMDE).
bool run_command(SamEefc& c, uint32_t fcmd, uint32_t farg)
{
    const uint32_t pages = page_count(c);
    switch (fcmd) {
    case GETD: {
        const uint32_t regions = c.flash_size / c.lock_region_size;
        c.result = {0x00000001, c.flash_size, SAM_FLASH_PAGE, 1, c.flash_size, regions, c.lock_region_size};
        return true;
    }
    case WP:
    case EWP:
        // A page out of range is refused; a locked page sets FLOCKE and is not written, and the
        // latch goes back to all 0xFF either way.
        if (farg >= pages)
            return false;
        // FLERR tells of the last write, erase or GPNVM change, so it is cleared first and set
        // again only under verify_fails.
        c.errors &= ~EEFC_FSR_FLERR;
        if (page_locked(c, farg)) {
            c.errors |= EEFC_FSR_FLOCKE;
        } else {
            if (fcmd == EWP)
                erase_pages(c, farg, 1);
            program_page(c, farg);
            if (c.verify_fails)
                c.errors |= EEFC_FSR_FLERR;
        }
        std::fill(c.latch.begin(), c.latch.end(), 0xFFFFFFFF);
        return true;
    case EPA: {
        // The low two bits choose 4, 8, 16 or 32 pages, and the rest is the first page: 0x42
        // erases 16 pages from page 64.
        const uint32_t code = farg & 3, count = 4u << code, first = farg & ~3u;
        if (first % count != 0 || first + count > pages)
            return false;
        const bool small = first < SMALL_SECTOR_PAGES;
        if ((code <= 1 && !small) || (code == 3 && small))
            return false;
        c.errors &= ~EEFC_FSR_FLERR;
        // One locked page stops the erase before any page is cleared.
        for (uint32_t page = first; page < first + count; ++page)
            if (page_locked(c, page)) {
                c.errors |= EEFC_FSR_FLOCKE;
                return true;
            }
        erase_pages(c, first, count);
        if (c.verify_fails)
            c.errors |= EEFC_FSR_FLERR;
        return true;
    }
    case SLB:
    case CLB:
        if (farg >= pages)
            return false;
        // Locking works on the page's whole region.
        c.locked[farg * SAM_FLASH_PAGE / c.lock_region_size] = fcmd == SLB;
        return true;
    case SGPB:
    case CGPB:
        if (farg >= c.gpnvm_count)
            return false;
        c.errors &= ~EEFC_FSR_FLERR;
        if (fcmd == SGPB)
            c.gpnvm |= 1u << farg;
        else
            c.gpnvm &= ~(1u << farg);
        if (c.verify_fails)
            c.errors |= EEFC_FSR_FLERR;
        return true;
    case GGPB:
        c.result = {c.gpnvm};
        return true;
    default:
        return false;
    }
}

void write_fcr(SamEefc& c, uint32_t value)
{
    if (is_busy(c)) {
        fault(c, "FCR written (0x%08X) while the controller is busy", value);
        return;
    }
    c.errors &= ~(EEFC_FSR_FCMDE | EEFC_FSR_FLOCKE);
    c.last_latch_word = -1;
    // Without the key 0x5A in the top byte, FCMDE is set and nothing is logged or run.
    if (value >> 24 != 0x5A) {
        c.errors |= EEFC_FSR_FCMDE;
        return;
    }
    const uint32_t fcmd = value & 0xFF, farg = (value >> 8) & 0xFFFF;
    c.commands.emplace_back(static_cast<uint8_t>(fcmd), farg);
    c.result.clear();
    c.result_next = 0;
    if (!run_command(c, fcmd, farg)) {
        c.errors |= EEFC_FSR_FCMDE;
        return;
    }
    // Refused commands leave busy at zero; with hangs FRDY never comes, since read_fsr does not
    // count LONG_MAX down.
    c.busy = c.hangs ? LONG_MAX : c.busy_polls;
}

uint32_t read_fsr(SamEefc& c)
{
    uint32_t value = c.errors;
    if (c.busy == 0)
        value |= EEFC_FSR_FRDY;
    else if (c.busy != LONG_MAX)
        --c.busy;
    // FCMDE and FLOCKE are reported by one read; FLERR stays until the next write, erase or GPNVM
    // command.
    c.errors &= ~(EEFC_FSR_FCMDE | EEFC_FSR_FLOCKE);
    return value;
}

uint32_t read_system(SamEefc& c, uint32_t offset, unsigned size)
{
    const uint32_t address = SAM_SYSTEM_CONTROLLER + offset;
    // Only 32-bit reads inside the 16-byte EEFC block are served.
    if (size != 4 || address < c.eefc_base || address >= c.eefc_base + 0x10) {
        fault(c, "system controller read at 0x%08X", address);
        return 0;
    }
    switch (address - c.eefc_base) {
    case FMR:
        return c.fmr;
    case FSR:
        return read_fsr(c);
    case FRR:
        // FRR gives the result words in turn, then 0.
        return c.result_next < c.result.size() ? c.result[c.result_next++] : 0;
    default:
        fault(c, "read of the write-only FCR", 0);
        return 0;
    }
}

void write_system(SamEefc& c, uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t address = SAM_SYSTEM_CONTROLLER + offset;
    if (size != 4) {
        fault(c, "system controller written with a narrow access at 0x%08X", address);
        return;
    }
    if (address == c.eefc_base + FMR)
        c.fmr = value;
    else if (address == c.eefc_base + FCR)
        write_fcr(c, value);
    else if (address >= c.eefc_base && address < c.eefc_base + 0x10)
        fault(c, "read-only EEFC register written at 0x%08X", address);
    else
        c.system_writes.emplace_back(address, value);
}

uint32_t read_flash(SamEefc& c, uint32_t offset, unsigned size)
{
    // A busy read is logged but still served; bytes past the end of flash read as 0.
    if (is_busy(c))
        fault(c, "flash read at offset 0x%X while the controller is busy", offset);
    uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < c.flash.size(); ++i)
        value |= static_cast<uint32_t>(c.flash[offset + i]) << (8 * i);
    return value;
}

void write_latch(SamEefc& c, uint32_t offset, unsigned size, uint32_t value)
{
    if (size != 4 || offset % 4 != 0) {
        fault(c, "latch buffer written with a %u-byte or unaligned access", size);
        return;
    }
    if (is_busy(c))
        fault(c, "latch buffer written at offset 0x%X while the controller is busy", offset);
    // The latch is one page wide and every page's window maps onto it: 8 bytes into any page is
    // word 2.
    const int word = static_cast<int>(offset % SAM_FLASH_PAGE / 4);
    // Each write must go to a word next to the last, up or down; the first write after an FCR
    // write may start anywhere.
    if (c.last_latch_word >= 0 && word != c.last_latch_word + 1 && word != c.last_latch_word - 1)
        fault(c, "latch buffer written out of order at offset 0x%X", offset);
    c.last_latch_word = word;
    c.latch[word] = value;
}

} // namespace

SamEefc make_sam_eefc(uint32_t eefc_base, uint32_t flash_size, uint32_t lock_region_size, unsigned gpnvm_count)
{
    SamEefc c;
    c.eefc_base = eefc_base;
    c.flash_size = flash_size;
    c.lock_region_size = lock_region_size;
    c.gpnvm_count = gpnvm_count;
    c.flash.assign(flash_size, 0xFF);
    // One lock bit per region, all clear; flash starts erased.
    c.locked.assign(flash_size / lock_region_size, false);
    return c;
}

void map_sam_eefc(ThumbMachine& m, SamEefc& c)
{
    thumb_map_device(
        m, SAM_SYSTEM_CONTROLLER, 0x2000, [&c](uint32_t offset, unsigned size) { return read_system(c, offset, size); },
        [&c](uint32_t offset, unsigned size, uint32_t value) { write_system(c, offset, size, value); });
    thumb_map_device(
        m, SAM_FLASH_BASE, c.flash_size, [&c](uint32_t offset, unsigned size) { return read_flash(c, offset, size); },
        [&c](uint32_t offset, unsigned size, uint32_t value) { write_latch(c, offset, size, value); });
}
