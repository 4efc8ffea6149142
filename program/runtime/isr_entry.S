// Entry glue of the program's interrupt handlers. An interrupt may come with any SS:SP (inside
// the operating system, say) and any DS, ES or direction flag, while the compiled bodies expect
// DS = ES = SS = our segment, ESP's upper half zero and DF clear. Each handler therefore saves
// everything on the interrupted stack, moves to a private stack of its own in our segment,
// calls its body and goes back the same way. Handlers run with IF clear and never set it, so
// a handler is never entered twice at once; a separate stack each keeps them apart should one
// ever interrupt the other.
    .code16

    .macro ISR_ENTRY name, body, stack_size
    .section .bss
    .balign 4
\name\()_stack:
    .skip \stack_size
\name\()_stack_top:
    .size \name\()_stack, \stack_size
\name\()_saved_esp:
    .skip 4
    .size \name\()_saved_esp, 4
\name\()_saved_ss:
    .skip 2
    .size \name\()_saved_ss, 2

    .text
    .globl \name
    .type \name, @function
\name:
    pushal
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ss, \name\()_saved_ss
    movl    %esp, \name\()_saved_esp
    // A move to SS holds interrupts off for the next instruction, so the pair is one step.
    movw    %ax, %ss
    movl    $\name\()_stack_top, %esp
    cld
    calll   \body
    movw    \name\()_saved_ss, %ss
    movl    \name\()_saved_esp, %esp
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popal
    iret
    .size \name, . - \name
    .endm

    // Vector 0x1C, the user timer tick.
    ISR_ENTRY tick_hook, tick_hook_body, 128
    // Vector 0x0C, serial receive (IRQ 4).
    ISR_ENTRY sio_rx_isr, sio_rx_isr_body, 128

    // No executable stack is needed.
    .section .note.GNU-stack, "", @progbits
