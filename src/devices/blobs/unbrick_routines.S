/*
 * The Omnark's unbrick routines: Thumb-2 code that the loader writes into the logger's RAM at
 * 0x20001000 (800 bytes) and has the boot-loader call, to rewrite the logger's firmware page by
 * page in its external DataFlash when the firmware itself no longer runs.
 *
 * The logger: a Cortex-M of Atmel's SAM3/SAM4 kind; an AT45DB DataFlash with 528-byte pages
 * (its factory page size) on the SPI controller's chip select 0.
 *
 * Entry points (each `void f(void)`, own section, placed by unbrick_routines.ld):
 *   0x2000108E unbrick_write_page  program page MAILBOX_PAGE from the 528 bytes at MAILBOX_DATA
 *                                  (buffer 1 with built-in erase), then wait until the DataFlash
 *                                  has finished programming
 *   0x20001148 unbrick_read_page   read page MAILBOX_PAGE into the 528 bytes at MAILBOX_DATA
 *   0x200011D4 unbrick_finish      reset the processor and its peripherals; the logger restarts
 *                                  from its boot-loader, which starts the new firmware
 *
 * Conventions:
 * - The mailbox: the page number is the 16-bit little-endian word at 0x20002000, the page's
 *   528 bytes follow at 0x20002002. The routines use no other RAM but the caller's stack
 *   (at most 24 bytes).
 * - Called as AAPCS functions (thread mode, LR holds the return address): r0-r3 and r12 are
 *   clobbered, r4-r11 and SP are kept, and each returns with `bx lr`.
 * - Each call configures the SPI controller itself (master, fixed chip select 0, 8-bit mode 0,
 *   chip select held between bytes); the controller's clock and pins are the boot-loader's,
 *   which reads its firmware from this DataFlash.
 * - Every wait is a counted loop. When one runs out (controller stuck, DataFlash busy for far
 *   longer than a page program takes) the routine releases the chip select and returns at
 *   once; nothing is reported, the loader's read-back of the page shows the failure.
 * - Inside the routines: r4 holds the SPI controller's base, r5 the mailbox (then the end of
 *   the page's bytes), r6 the byte pointer or count, r7 the stack pointer after the entry's
 *   push (so that a wait that runs out can return from any depth); the helpers count in r3,
 *   and spi_byte clobbers only r0-r2.
 *
 * The bytes are generated: scripts/build-arm-blob turns this file into unbrick_routines.bin,
 * and the build fails while the two differ.
 */
    .syntax unified
    .cpu cortex-m3
    .thumb

/* SPI controller (SAM3S/SAM4S SPI). */
#define SPI_BASE            0x40008000
#define SPI_CR              0x40008000      /* control */
#define SPI_MR              0x40008004      /* mode */
#define SPI_RDR             0x40008008      /* receive data */
#define SPI_TDR             0x4000800C      /* transmit data */
#define SPI_SR              0x40008010      /* status */
#define SPI_CSR0            0x40008030      /* chip select 0 */
#define SPI_REG(address)    ((address) - SPI_BASE)

#define SPI_CR_SPIEN        (1 << 0)
#define SPI_CR_SPIDIS       (1 << 1)
#define SPI_CR_LASTXFER     (1 << 24)       /* release the held chip select */
#define SPI_MR_MSTR         (1 << 0)
#define SPI_MR_MODFDIS      (1 << 4)
#define SPI_MR_PCS_NPCS0    (0xE << 16)     /* fixed peripheral select: chip select 0 */
#define SPI_SR_RDRF         (1 << 0)
#define SPI_SR_TDRE         (1 << 1)
#define SPI_SR_TXEMPTY      (1 << 9)
#define SPI_CSR_NCPHA       (1 << 1)        /* with CPOL 0: SPI mode 0 */
#define SPI_CSR_CSAAT       (1 << 3)        /* chip select stays active between bytes */
#define SPI_CSR_BITS_8      (0 << 4)
#define SPI_CSR_SCBR(div)   ((div) << 8)    /* SPCK = MCK / div */

/* MCK / 8: at most 15 MHz at the chip's top clock, well inside the DataFlash's rating. */
#define SPI_MODE            (SPI_MR_MSTR | SPI_MR_MODFDIS | SPI_MR_PCS_NPCS0)
#define SPI_DATAFLASH_CSR   (SPI_CSR_NCPHA | SPI_CSR_CSAAT | SPI_CSR_BITS_8 | SPI_CSR_SCBR(8))

/* Reset controller. */
#define RSTC_CR             0x400E1400
#define RSTC_CR_PROCRST     (1 << 0)
#define RSTC_CR_PERRST      (1 << 2)
#define RSTC_CR_KEY         (0xA5 << 24)

/* DataFlash (AT45DB, 528-byte pages: address = page << 10 | byte). */
#define DF_PAGE_PROGRAM_BUF1    0x82        /* main memory page program through buffer 1 */
#define DF_PAGE_READ            0xD2        /* main memory page read */
#define DF_PAGE_READ_DUMMIES    4           /* don't-care bytes between address and data */
#define DF_STATUS_READ          0xD7        /* status, repeated while chip select stays low */
#define DF_STATUS_RDY           0x80
#define DF_PAGE_SIZE            528

/* The mailbox the loader fills and reads. */
#define MAILBOX                 0x20002000
#define MAILBOX_PAGE            0           /* offsets from MAILBOX */
#define MAILBOX_DATA            2

/* Bounds of the waits. A byte at MCK / 8 takes 64 cycles, a handful of status polls; a page
   program takes at most 40 ms, about 75 000 status bytes at 15 MHz. */
#define SPI_POLLS               4000
#define DF_READY_POLLS          400000

    .macro load32 reg, value
    movw    \reg, #:lower16:\value
    movt    \reg, #:upper16:\value
    .endm

    /* Waits for `bit` in SPI_SR; gives the call up when it does not come. Uses r1, r2. */
    .macro spi_wait_for bit
    movw    r2, #SPI_POLLS
1:  ldr     r1, [r4, #SPI_REG(SPI_SR)]
    tst     r1, #\bit
    bne     2f
    subs    r2, r2, #1
    bne     1b
    b       give_up
2:
    .endm

/* ---- Entry points ---------------------------------------------------------------------- */

    .section .text.unbrick_write_page, "ax", %progbits
    .balign 2
    .global unbrick_write_page
    .type   unbrick_write_page, %function
    .thumb_func
unbrick_write_page:
    push    {r4-r7, lr}
    mov     r7, sp
    bl      spi_open
    bl      dataflash_wait_ready
    movs    r0, #DF_PAGE_PROGRAM_BUF1
    bl      dataflash_command
    adds    r6, r5, #MAILBOX_DATA
    addw    r5, r6, #DF_PAGE_SIZE
1:  ldrb    r0, [r6], #1
    bl      spi_byte
    cmp     r6, r5
    bne     1b
    bl      spi_release             /* chip select up: the DataFlash erases and programs */
    bl      dataflash_wait_ready
    pop     {r4-r7, lr}
    bx      lr
    .size   unbrick_write_page, . - unbrick_write_page

    .section .text.unbrick_read_page, "ax", %progbits
    .balign 2
    .global unbrick_read_page
    .type   unbrick_read_page, %function
    .thumb_func
unbrick_read_page:
    push    {r4-r7, lr}
    mov     r7, sp
    bl      spi_open
    bl      dataflash_wait_ready
    movs    r0, #DF_PAGE_READ
    bl      dataflash_command
    movs    r6, #DF_PAGE_READ_DUMMIES
1:  bl      spi_byte
    subs    r6, r6, #1
    bne     1b
    adds    r6, r5, #MAILBOX_DATA
    addw    r5, r6, #DF_PAGE_SIZE
2:  bl      spi_byte
    strb    r0, [r6], #1
    cmp     r6, r5
    bne     2b
    bl      spi_release
    pop     {r4-r7, lr}
    bx      lr
    .size   unbrick_read_page, . - unbrick_read_page

    .section .text.unbrick_finish, "ax", %progbits
    .balign 2
    .global unbrick_finish
    .type   unbrick_finish, %function
    .thumb_func
unbrick_finish:
    load32  r0, RSTC_CR
    load32  r1, (RSTC_CR_KEY | RSTC_CR_PERRST | RSTC_CR_PROCRST)
    dsb
    str     r1, [r0]
    dsb
    bx      lr
    .size   unbrick_finish, . - unbrick_finish

/* ---- Shared code ----------------------------------------------------------------------- */

    .section .text.unbrick_shared, "ax", %progbits
    .balign 2

/* r4 = the SPI controller, r5 = the mailbox; the controller set up for the DataFlash. */
    .type   spi_open, %function
    .thumb_func
spi_open:
    load32  r4, SPI_BASE
    load32  r5, MAILBOX
    movs    r0, #SPI_CR_SPIDIS
    str     r0, [r4, #SPI_REG(SPI_CR)]
    load32  r0, SPI_MODE
    str     r0, [r4, #SPI_REG(SPI_MR)]
    load32  r0, SPI_DATAFLASH_CSR
    str     r0, [r4, #SPI_REG(SPI_CSR0)]
    movs    r0, #SPI_CR_SPIEN
    str     r0, [r4, #SPI_REG(SPI_CR)]
    mov     r0, #SPI_CR_LASTXFER            /* a chip select left held goes up */
    str     r0, [r4, #SPI_REG(SPI_CR)]
    ldr     r0, [r4, #SPI_REG(SPI_RDR)]     /* drops a byte left from an earlier transfer */
    bx      lr
    .size   spi_open, . - spi_open

/* Sends the low byte of r0 and returns the byte received in r0. Uses r1, r2. */
    .type   spi_byte, %function
    .thumb_func
spi_byte:
    uxtb    r0, r0
    spi_wait_for SPI_SR_TDRE
    str     r0, [r4, #SPI_REG(SPI_TDR)]
    spi_wait_for SPI_SR_RDRF
    ldr     r0, [r4, #SPI_REG(SPI_RDR)]
    uxtb    r0, r0
    bx      lr
    .size   spi_byte, . - spi_byte

/* Raises the chip select once the last byte has left: ends the DataFlash command. */
    .type   spi_release, %function
    .thumb_func
spi_release:
    spi_wait_for SPI_SR_TXEMPTY
    mov     r0, #SPI_CR_LASTXFER
    str     r0, [r4, #SPI_REG(SPI_CR)]
    bx      lr
    .size   spi_release, . - spi_release

/* Sends the opcode in r0 and the address of byte 0 of page MAILBOX_PAGE. */
    .type   dataflash_command, %function
    .thumb_func
dataflash_command:
    push    {lr}
    bl      spi_byte
    ldrh    r3, [r5, #MAILBOX_PAGE]
    lsrs    r0, r3, #6                      /* address bits 23..16: page bits 13..6 */
    bl      spi_byte
    lsls    r0, r3, #2                      /* bits 15..8: page bits 5..0, byte bits 9..8 */
    bl      spi_byte
    movs    r0, #0                          /* bits 7..0: byte bits 7..0 */
    bl      spi_byte
    pop     {lr}
    bx      lr
    .size   dataflash_command, . - dataflash_command

/* Reads the status until the DataFlash is ready. Uses r0-r3. */
    .type   dataflash_wait_ready, %function
    .thumb_func
dataflash_wait_ready:
    push    {lr}
    movs    r0, #DF_STATUS_READ
    bl      spi_byte
    load32  r3, DF_READY_POLLS
1:  bl      spi_byte
    tst     r0, #DF_STATUS_RDY
    bne     2f
    subs    r3, r3, #1
    bne     1b
    b       give_up
2:  bl      spi_release
    pop     {lr}
    bx      lr
    .size   dataflash_wait_ready, . - dataflash_wait_ready

/* A wait ran out: release the chip select and return from the entry point at once. */
    .type   give_up, %function
    .thumb_func
give_up:
    mov     r0, #SPI_CR_LASTXFER
    str     r0, [r4, #SPI_REG(SPI_CR)]
    mov     sp, r7
    pop     {r4-r7, lr}
    bx      lr
    .size   give_up, . - give_up
