; Every instruction and addressing mode that scripts/msp430-asm knows, once each at least,
; for comparison with an independent disassembler. Operands avoid the combinations that a
; disassembler shows under an emulated name (inc, clr, pop, ...), except those the assembler
; itself offers (nop, dint, eint, br).
        .equ    PORT, 0x0021
        .equ    BASE, 0x0200
        .org    0xC000
start:  mov     r4, r5
        add     @r6, r7
        addc    @r8+, r9
        subc    #0x1234, r10
        sub     &BASE+2, r11
        cmp     r12, &PORT
        dadd    #4, r13
        bit     #8, r14
        bic     #0x00FF, &BASE
        bis     #-1, r15
        xor     @sp+, r4
        and     r5, r6
        mov.b   @r7, &PORT
        bit.b   #1, r8
        cmp.w   #2, sp
        and     #0, &BASE|4
        rrc     r9
        rrc     &PORT
        rra     @r10
        rra     r11
        swpb    r12
        sxt     @r13+
        push    #0x5678
        push    r14
        call    #start
        call    r15
        reti
        nop
        dint
        eint
        br      #start
        br      &BASE
back:   jmp     back
        jne     start
        jz      fwd
        jeq     back
        jnc     fwd
        jlo     start
        jc      back
        jhs     fwd
        jn      start
        jge     back
        jl      fwd
        jnz     back
fwd:    .word   0x1234, fwd
