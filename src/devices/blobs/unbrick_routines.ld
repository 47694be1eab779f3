/* The Omnark's unbrick routines in the logger's RAM: the three entry points at the addresses the
   loader calls, the code they share after the last of them, zeros up to 800 bytes. A routine
   that outgrows its room moves the location counter backwards and the link fails. */
ENTRY(unbrick_write_page)

MEMORY
{
    ram (rwx) : ORIGIN = 0x20001000, LENGTH = 800
}

SECTIONS
{
    .blob :
    {
        . = 0x8E;
        KEEP(*(.text.unbrick_write_page))
        . = 0x148;
        KEEP(*(.text.unbrick_read_page))
        . = 0x1D4;
        KEEP(*(.text.unbrick_finish))
        *(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.* COMMON)
        . = 800;
    } > ram = 0

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
