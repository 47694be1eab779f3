/*
 * The flash applet: writes the chip's internal flash (behind EEFC_BASE, from FLASH_BASE) from
 * a buffer in RAM, and sets its GPNVM bits. It relies on the first applet having disabled the
 * watchdog and set the flash wait states.
 *
 *   INIT (0x00)   reads the flash descriptor. Result 0 (+0x08): the flash's size in bytes;
 *                 result 1 (+0x0C): its page size. APPLET_UNSUPPORTED when the pages are not
 *                 512 bytes.
 *   WRITE (0x02)  argument 0: the buffer's address; 1: the byte count; 2: the offset in the
 *                 flash. Writes exactly those bytes: the flash outside [offset, offset + count)
 *                 keeps what it held, also in an 8 KiB erase block that the range covers only
 *                 in part (the block is read into the scratch area, the new bytes merged in,
 *                 and the block erased and written back whole). A count of 0 writes nothing.
 *                 Result 0 (+0x08): the bytes written before the first error (the count when
 *                 all went well). APPLET_BAD_ARGUMENT when the range passes the flash's end or
 *                 the buffer lies over the applet, its stack or the scratch area.
 *   GPNVM (0x06)  argument 0: the action (1 set, 0 clear); 1: the bit number (bit 1 makes the
 *                 chip boot from flash).
 *   any other     APPLET_UNKNOWN_COMMAND.
 *
 * The including file names SCRATCH_ADDRESS: 8 KiB of RAM beyond the loader's largest buffer.
 *
 * Should the Cortex-M7's data cache be on, the flash lines it holds stay true: the flash is
 * write-through memory, and every page erased is written again through the same addresses.
 */
#pragma once
#include "samba_applet.h"

static int overlaps(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size)
{
    return a < b + b_size && b < a + a_size;
}

static uint32_t load_word(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t flash_descriptor(uint32_t *size, uint32_t *page_size)
{
    uint32_t status = eefc_command(EEFC_FCMD_GETD, 0);
    if (status != APPLET_OK)
        return status;
    (void)REG(EEFC_FRR);                    /* FL_ID */
    *size = REG(EEFC_FRR);                  /* FL_SIZE */
    *page_size = REG(EEFC_FRR);             /* FL_PAGE_SIZE */
    return *page_size == PAGE_SIZE ? APPLET_OK : APPLET_UNSUPPORTED;
}

/* Erases the 16 pages from flash offset `block` and writes them from `source`. */
static uint32_t rewrite_block(uint32_t block, const uint8_t *source)
{
    uint32_t first_page = block / PAGE_SIZE;
    uint32_t status = eefc_command(EEFC_FCMD_EPA, first_page | EEFC_EPA_16_PAGES);
    for (uint32_t page = 0; page < ERASE_PAGES && status == APPLET_OK; ++page) {
        volatile uint32_t *latch = (volatile uint32_t *)(FLASH_BASE + block + page * PAGE_SIZE);
        const uint8_t *from = source + page * PAGE_SIZE;
        for (uint32_t i = 0; i < PAGE_WORDS; ++i)
            latch[i] = load_word(from + 4 * i);
        status = eefc_command(EEFC_FCMD_WP, first_page + page);
    }
    return status;
}

static uint32_t flash_write(const uint8_t *buffer, uint32_t count, uint32_t offset, uint32_t *written)
{
    uint32_t size = 0, page_size = 0;
    *written = 0;
    if (count == 0)
        return APPLET_OK;
    uint32_t status = flash_descriptor(&size, &page_size);
    if (status != APPLET_OK)
        return status;
    uint32_t at = (uint32_t)buffer;
    if (offset > size || count > size - offset || at + count < at
        || overlaps(at, count, APPLET_ADDRESS, (uint32_t)__applet_stack_top - APPLET_ADDRESS)
        || overlaps(at, count, SCRATCH_ADDRESS, ERASE_SIZE))
        return APPLET_BAD_ARGUMENT;

    uint32_t end = offset + count;
    for (uint32_t block = offset & ~(ERASE_SIZE - 1); block < end; block += ERASE_SIZE) {
        uint32_t from = offset > block ? offset : block;
        uint32_t to = end < block + ERASE_SIZE ? end : block + ERASE_SIZE;
        const uint8_t *source = buffer + (from - offset);
        if (from != block || to != block + ERASE_SIZE) {
            /* Only part of the block is new: keep the rest as the flash holds it. */
            uint32_t *scratch = (uint32_t *)SCRATCH_ADDRESS;
            const volatile uint32_t *flash = (const volatile uint32_t *)(FLASH_BASE + block);
            for (uint32_t i = 0; i < ERASE_SIZE / 4; ++i)
                scratch[i] = flash[i];
            for (uint32_t i = from; i < to; ++i)
                ((uint8_t *)scratch)[i - block] = buffer[i - offset];
            source = (const uint8_t *)scratch;
        }
        status = rewrite_block(block, source);
        if (status != APPLET_OK)
            return status;
        *written += to - from;
    }
    return APPLET_OK;
}

__attribute__((section(".text.applet_entry")))
void applet_entry(void)
{
    uint32_t command = mailbox[MAILBOX_COMMAND];
    uint32_t status = APPLET_UNKNOWN_COMMAND;
    if (command == APPLET_INIT) {
        uint32_t size = 0, page_size = 0;
        status = flash_descriptor(&size, &page_size);
        mailbox[MAILBOX_ARG0] = size;
        mailbox[MAILBOX_ARG1] = page_size;
    } else if (command == APPLET_WRITE) {
        uint32_t written = 0;
        status = flash_write((const uint8_t *)mailbox[MAILBOX_ARG0], mailbox[MAILBOX_ARG1],
                             mailbox[MAILBOX_ARG2], &written);
        mailbox[MAILBOX_ARG0] = written;
    } else if (command == APPLET_GPNVM) {
        uint32_t action = mailbox[MAILBOX_ARG0], bit = mailbox[MAILBOX_ARG1];
        status = action == 1   ? eefc_command(EEFC_FCMD_SGPB, bit)
                 : action == 0 ? eefc_command(EEFC_FCMD_CGPB, bit)
                               : APPLET_BAD_ARGUMENT;
    }
    applet_done(command, status);
}
