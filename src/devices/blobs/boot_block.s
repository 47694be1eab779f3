; The boot block of the Kp8 Hub boards' MSP430: code for the top 512 bytes of its flash,
; 0xFE00..0xFFFF, interrupt vectors included.
;
; Before it sends a new code image the loader writes this block over the top of the MSP430's
; flash; the image's own 0xFE00 block replaces it when the rest of the image is in. The chip
; starts here whenever it is reset in between, and for good when a transfer is cut off. So the
; block must never run half-loaded code and never let the watchdog reset the chip in a loop.
;
; From reset: hold the watchdog, set the stack pointer, and jump to the application's entry
; when the application is present. Otherwise it parks: watchdog held, interrupts off, the CPU
; in LPM4 (CPU and all clocks off) in a loop, until the next reset. Every interrupt vector
; leads to the same place.
;
; The application's entry: the word at 0xFDFE, the last word below this block, holds the
; address where the application starts. The application is present when that word is even
; and lies in 0x1100..0xFDFC, the main flash below the word itself. Erased flash (0xFFFF) is
; absent, and so is a word of which only one byte got programmed: 0xFFxx lies above 0xFDFC and
; xxFF is odd. An image is sent from its lowest address up, so this word, the last one below
; the block, arrives after the code below it. (Boards that take the image's 0xF800..0xFDFF
; blocks ahead of the rest get the word early; there this block cannot tell a cut-off load.)
;
; Peripherals are those of the 1xx/2xx/4xx MSP430s: WDTCTL at 0x0120, RAM from 0x0200. The
; stack pointer gets the top of the smallest of their RAMs (128 bytes); this block pushes
; nothing, and the application sets its own.
;
; The committed src/devices/blobs/boot_block.bin is assembled from this file; after a change
; rewrite it with:  scripts/msp430-asm --write-committed
; (the build fails while the two differ).

        .equ    WDTCTL, 0x0120          ; watchdog control
        .equ    WDTPW, 0x5A00           ; its password, needed on every write
        .equ    WDTHOLD, 0x0080         ; stops the watchdog
        .equ    LPM4, 0x00F0            ; SR: CPUOFF | OSCOFF | SCG0 | SCG1
        .equ    STACK_TOP, 0x0280
        .equ    APP_ENTRY, 0xFDFE       ; the word that holds the application's entry
        .equ    APP_LOWEST, 0x1100      ; the lowest entry accepted

        .org    0xFE00
reset:  mov     #WDTPW|WDTHOLD, &WDTCTL
        mov     #STACK_TOP, sp
        mov     &APP_ENTRY, r15
        cmp     #APP_LOWEST, r15        ; below main flash: absent
        jlo     park
        cmp     #APP_ENTRY, r15         ; the word itself or above (0xFFFF too): absent
        jhs     park
        bit     #1, r15                 ; odd: absent
        jnz     park
        br      r15                     ; the application

; Parked for good: entered from reset when there is no application, and by every interrupt.
park:   mov     #WDTPW|WDTHOLD, &WDTCTL
        dint                            ; interrupts off, whatever the way in
        nop                             ; (GIE changes one instruction later)
sleep:  bis     #LPM4, sr               ; no interrupt is enabled, so the CPU stays off
        jmp     sleep

        .org    0xFFE0                  ; interrupt vectors 0xFFE0..0xFFFC (0xFFFC: NMI)
        .word   park, park, park, park, park, park, park, park
        .word   park, park, park, park, park, park, park
        .word   reset                   ; 0xFFFE: reset
