/*
 * What the ROM monitor applets of the Omnark's SAM chips share: the mailbox, the status codes,
 * the enhanced embedded flash controller (EEFC) and the watchdog. Each applet is one .c file
 * that names its chip's addresses and then includes this file and samba_init.h or
 * samba_flash.h, which hold the applet's body; scripts/build-arm-blob builds it for the
 * row's linker script (samv7_applet.ld, sam4_applet.ld).
 *
 * The applet convention:
 * - The image is linked to run where the loader sends it (APPLET_ADDRESS). Its first two words
 *   are a Cortex-M vector table: the initial stack pointer (the top of the applet's area, just
 *   below the loader's flash buffer) and the entry. The 64 bytes from +0x40 are the mailbox,
 *   zero in the image.
 * - The monitor's go command is given APPLET_ADDRESS and starts the entry from the vector
 *   table with LR holding the way back into the monitor. The entry is an AAPCS function: it
 *   runs the mailbox's command on the stack it is given (the monitor's own, or the one the
 *   first word names, which has room for APPLET_STACK_SIZE bytes), keeps r4-r11 and SP, and
 *   returns with `bx lr`, so that the monitor answers again.
 * - The mailbox: 32-bit words at APPLET_ADDRESS + 0x40.
 *     +0x00 command (APPLET_INIT, APPLET_WRITE, APPLET_GPNVM); when the run is over the applet
 *           writes its complement there, after the status, so that a read of this one word
 *           shows that the command has run
 *     +0x04 status: APPLET_OK or one of the codes below (the host writes 0xFFFFFFFF before)
 *     +0x08 argument 0 / result 0, +0x0C argument 1 / result 1, +0x10 argument 2
 *   The commands' arguments and results are described in samba_init.h and samba_flash.h.
 * - Every wait is a counted loop: a flash controller that never gets ready ends the command
 *   with APPLET_TIMEOUT instead of keeping the monitor from answering.
 * - The applets use no RAM but the caller's stack, the mailbox, and (the flash applet) the
 *   8 KiB at SCRATCH_ADDRESS; they leave the clocks as the monitor set them (its USB link
 *   runs on them).
 *
 * The flash: 512-byte pages from FLASH_BASE, erased 16 pages (8 KiB) at a time with the
 * Erase Pages command, which both chips take anywhere in their flash (their Erase Page and
 * Write Page command works only in the first small sectors of some parts). A page is written
 * by filling the controller's latch buffer, which lies over the flash's own addresses and takes
 * only 32-bit writes in ascending order, and then giving the Write Page command.
 */
#pragma once
/* No library: loops stay loops, not calls of memcpy or memset. */
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#include <stdint.h>

#define REG(address)            (*(volatile uint32_t *)(address))

/* ---- Mailbox ---------------------------------------------------------------------------- */

#define MAILBOX_ADDRESS         (APPLET_ADDRESS + 0x40)
#define MAILBOX_COMMAND         0           /* word indexes */
#define MAILBOX_STATUS          1
#define MAILBOX_ARG0            2
#define MAILBOX_ARG1            3
#define MAILBOX_ARG2            4
#define mailbox                 ((volatile uint32_t *)MAILBOX_ADDRESS)

#define APPLET_INIT             0x00
#define APPLET_WRITE            0x02
#define APPLET_GPNVM            0x06

/* Status codes. */
#define APPLET_OK               0
#define APPLET_UNKNOWN_COMMAND  1   /* the command is not one this applet runs */
#define APPLET_BAD_ARGUMENT     2   /* range outside the flash, buffer over the applet's own
                                       RAM, GPNVM action other than 0 (clear) or 1 (set) */
#define APPLET_LOCKED           3   /* the flash controller refused: the region is locked */
#define APPLET_FLASH_ERROR      4   /* erase or program did not verify */
#define APPLET_COMMAND_ERROR    5   /* the flash controller refused the command or argument */
#define APPLET_TIMEOUT          6   /* the flash controller never got ready */
#define APPLET_UNSUPPORTED      7   /* the flash's pages are not 512 bytes */

/* ---- Enhanced embedded flash controller (EEFC) ------------------------------------------ */

#define EEFC_FMR                (EEFC_BASE + 0x00)  /* flash mode */
#define EEFC_FCR                (EEFC_BASE + 0x04)  /* flash command */
#define EEFC_FSR                (EEFC_BASE + 0x08)  /* flash status */
#define EEFC_FRR                (EEFC_BASE + 0x0C)  /* flash result */

#define EEFC_FMR_FWS_MASK       (0xFu << 8)         /* flash wait states */
#define EEFC_FMR_FWS(n)         ((uint32_t)(n) << 8)

#define EEFC_FCR_FKEY_PASSWD    (0x5Au << 24)
#define EEFC_FCR_FARG(arg)      ((uint32_t)(arg) << 8)

#define EEFC_FCMD_GETD          0x00    /* get flash descriptor */
#define EEFC_FCMD_WP            0x01    /* write page */
#define EEFC_FCMD_EPA           0x07    /* erase pages */
#define EEFC_FCMD_SGPB          0x0B    /* set GPNVM bit */
#define EEFC_FCMD_CGPB          0x0C    /* clear GPNVM bit */
#define EEFC_EPA_16_PAGES       2       /* FARG[1:0] of EPA; the first page in FARG[15:2] */

#define EEFC_FSR_FRDY           (1u << 0)   /* ready */
#define EEFC_FSR_FCMDE          (1u << 1)   /* command error (cleared on read) */
#define EEFC_FSR_FLOCKE         (1u << 2)   /* lock error (cleared on read) */
#define EEFC_FSR_FLERR          (1u << 3)   /* erase/write verify error (cleared when a
                                               programming command starts) */

/* The flash descriptor's words in EEFC_FRR after GETD. */
#define FL_ID                   0
#define FL_SIZE                 1
#define FL_PAGE_SIZE            2

#define FLASH_BASE              0x00400000u
#define PAGE_SIZE               512u
#define PAGE_WORDS              (PAGE_SIZE / 4)
#define ERASE_PAGES             16u
#define ERASE_SIZE              (PAGE_SIZE * ERASE_PAGES)

/* Wait states while the applets write the flash: the most either chip needs at its top clock
   for reading, and what programming needs on the SAM4S; more is only slower. */
#define FLASH_WAIT_STATES       6

/* FSR reads before a command counts as hung: a 16-page erase, the longest command given,
   takes some tens of milliseconds; this many reads take about half a second or more even at
   the chips' top clock. */
#define EEFC_READY_POLLS        0x01000000u

/* ---- Watchdog ---------------------------------------------------------------------------- */

#define WDT_MR                  (WDT_BASE + 0x04)   /* mode; writable once after a reset */
#define WDT_MR_WDDIS            (1u << 15)

/* ---- The flash controller's commands ---------------------------------------------------- */

/* Waits until the controller is ready; the flags seen on the way are added to *seen. */
static inline int eefc_wait_ready(uint32_t *seen)
{
    for (uint32_t polls = EEFC_READY_POLLS; polls != 0; --polls) {
        uint32_t fsr = REG(EEFC_FSR);
        *seen |= fsr;
        if (fsr & EEFC_FSR_FRDY)
            return 1;
    }
    return 0;
}

/* Runs one command to its end. The error flags clear when FSR is read, so every read counts. */
static inline uint32_t eefc_command(uint32_t fcmd, uint32_t farg)
{
    uint32_t stale = 0, seen = 0;
    if (!eefc_wait_ready(&stale))
        return APPLET_TIMEOUT;
    /* Latch buffer writes (normal memory) reach the flash before the command (device memory). */
    __asm__ volatile("dsb" ::: "memory");
    REG(EEFC_FCR) = EEFC_FCR_FKEY_PASSWD | EEFC_FCR_FARG(farg) | fcmd;
    if (!eefc_wait_ready(&seen))
        return APPLET_TIMEOUT;
    if (seen & EEFC_FSR_FLOCKE)
        return APPLET_LOCKED;
    if (seen & EEFC_FSR_FCMDE)
        return APPLET_COMMAND_ERROR;
    /* FLERR stays from the last programming command until the next one starts. */
    if ((seen & EEFC_FSR_FLERR) && fcmd != EEFC_FCMD_GETD)
        return APPLET_FLASH_ERROR;
    return APPLET_OK;
}

/* Reports the command's end: status first, then the complement of the command word. */
static inline void applet_done(uint32_t command, uint32_t status)
{
    mailbox[MAILBOX_STATUS] = status;
    mailbox[MAILBOX_COMMAND] = ~command;
}

/* The image's first words: the stack for a reset-like start, and the entry. */
extern uint32_t __applet_stack_top[];
void applet_entry(void);
__attribute__((section(".vectors"), used))
static void (*const samba_vectors[2])(void) = {
    (void (*)(void))__applet_stack_top,
    applet_entry,
};
