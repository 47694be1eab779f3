/* The ROM monitor applets of the Omnark's SAM4S-kind chip in its RAM: from
   0x20001000, where the loader sends them, up to 0x20001C40, where its flash buffer begins.
   The vector table, the zero mailbox at +0x40, the code; the stack at the top of the area. An
   applet that does not leave room for the stack fails to link. */
ENTRY(applet_entry)
APPLET_STACK_SIZE = 256;

MEMORY
{
    applet (rwx) : ORIGIN = 0x20001000, LENGTH = 0xC40
}

SECTIONS
{
    .applet :
    {
        KEEP(*(.vectors))
        . = 0x40;
        . += 0x40;
        KEEP(*(.text.applet_entry))
        *(.text .text.* .rodata .rodata.* .data .data.*)
    } > applet = 0

    .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > applet
    ASSERT(SIZEOF(.bss) == 0, "an applet keeps no variables: the loader sends only its image")

    __applet_stack_top = ORIGIN(applet) + LENGTH(applet);
    ASSERT(. + APPLET_STACK_SIZE <= __applet_stack_top, "no room left for the applet's stack")

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
