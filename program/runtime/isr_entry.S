// Entry glue of the program's interrupt handlers. An interrupt may come with any SS:SP (inside
// the operating system, say) and any DS, ES or direction flag, while the compiled bodies expect
// DS = ES = SS = our segment, ESP's upper half zero and DF clear. Each handler therefore saves
// everything on the interrupted stack, moves to a private stack of its own in our segment,
// calls its body and goes back the same way. Handlers run with IF clear and never set it, so
// a handler is never entered twice at once; a separate stack each keeps them apart should one
// ever interrupt the other.
//
// The call-frame information below lets a debugger walk from a handler back into the code it
// interrupted: the frame's CFA is the interrupted SP (past the 6-byte IRET frame), its return
// address the 16-bit IP at the bottom of that frame, and the general registers are where
// pushal left them. It goes to .debug_frame, which is not part of the .COM. (No rule uses
// DW_OP_call_frame_cfa: gdb 13 cannot evaluate it while it works out this frame.)
    .code16
    .cfi_sections .debug_frame

    // DWARF register numbers of the i386.
    .set DW_EAX, 0
    .set DW_ECX, 1
    .set DW_EDX, 2
    .set DW_EBX, 3
    .set DW_EBP, 5
    .set DW_ESI, 6
    .set DW_EDI, 7
    .set DW_EIP, 8

    // The rules below find the interrupted frame from ESP alone (the debugger reads this
    // frame's ESP from the frame it called), in two forms: while the interrupted stack is the
    // present one, the IRET frame's IP lies at esp + `ip` and pushal's block at esp + `regs`;
    // on the private stack, the saved ESP lies at [esp] and those offsets count from it.

    // Register `reg` at esp + `off` (DW_CFA_expression: breg4 off).
    .macro CFI_AT_ESP reg, off
    .cfi_escape 0x10, \reg, 0x02, 0x74, \off
    .endm
    // Register `reg` at [esp] + `off` (DW_CFA_expression: breg4 0, deref, plus_uconst off).
    .macro CFI_AT_SAVED_ESP reg, off
    .cfi_escape 0x10, \reg, 0x05, 0x74, 0x00, 0x06, 0x23, \off
    .endm
    // pushal's block at esp + `regs` (or [esp] + `regs` with `saved` = 1): EDI lowest, EAX
    // highest.
    .macro CFI_PUSHAL_AT regs, saved
    .irp pair, "DW_EDI,0", "DW_ESI,4", "DW_EBP,8", "DW_EBX,16", "DW_EDX,20", "DW_ECX,24", "DW_EAX,28"
    CFI_PUSHAL_ONE \pair, \regs, \saved
    .endr
    .endm
    .macro CFI_PUSHAL_ONE reg, off, regs, saved
    .if \saved
    CFI_AT_SAVED_ESP \reg, (\regs + \off)
    .else
    CFI_AT_ESP \reg, (\regs + \off)
    .endif
    .endm
    // The return address, the interrupted IP: the word at esp + `ip` (DW_CFA_val_expression:
    // breg4 ip, deref_size 2), or at [esp] + `ip`.
    .macro CFI_IP_AT_ESP ip
    .cfi_escape 0x16, DW_EIP, 0x04, 0x74, \ip, 0x94, 0x02
    .endm
    .macro CFI_IP_AT_SAVED_ESP ip
    .cfi_escape 0x16, DW_EIP, 0x07, 0x74, 0x00, 0x06, 0x23, \ip, 0x94, 0x02
    .endm
    .macro CFI_REGS_RESTORED
    .irp reg, DW_EAX, DW_ECX, DW_EDX, DW_EBX, DW_EBP, DW_ESI, DW_EDI
    .cfi_restore \reg
    .endr
    .endm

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
    .cfi_startproc
    .cfi_def_cfa_offset 6
    CFI_IP_AT_ESP 0
    pushal
    .cfi_def_cfa_offset 38
    CFI_IP_AT_ESP 32
    CFI_PUSHAL_AT 0, 0
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    .cfi_def_cfa_offset 46
    CFI_IP_AT_ESP 40
    CFI_PUSHAL_AT 8, 0
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ss, \name\()_saved_ss
    movl    %esp, \name\()_saved_esp
    // A move to SS holds interrupts off for the next instruction, so the pair is one step.
    movw    %ax, %ss
    movl    $\name\()_stack_top, %esp
    // ESP stays at the top of the private stack, where the saved ESP lies just above it:
    // CFA = [esp] + 46 (DW_CFA_def_cfa_expression: breg4 0, deref, plus_uconst 46).
    .cfi_escape 0x0f, 0x05, 0x74, 0x00, 0x06, 0x23, 46
    CFI_IP_AT_SAVED_ESP 40
    CFI_PUSHAL_AT 8, 1
    cld
    calll   \body
    movw    \name\()_saved_ss, %ss
    movl    \name\()_saved_esp, %esp
    .cfi_def_cfa esp, 46
    CFI_IP_AT_ESP 40
    CFI_PUSHAL_AT 8, 0
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    .cfi_def_cfa_offset 38
    CFI_IP_AT_ESP 32
    CFI_PUSHAL_AT 0, 0
    popal
    .cfi_def_cfa_offset 6
    CFI_IP_AT_ESP 0
    CFI_REGS_RESTORED
    iret
    .cfi_endproc
    .size \name, . - \name
    .endm

    // Vector 0x1C, the user timer tick.
    ISR_ENTRY tick_hook, tick_hook_body, 128
    // Vector 0x0C, serial receive (IRQ 4).
    ISR_ENTRY sio_rx_isr, sio_rx_isr_body, 128

    // No executable stack is needed.
    .section .note.GNU-stack, "", @progbits
