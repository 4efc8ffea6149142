// Program entry. The operating system enters a .COM at offset 0x100 with CS = DS = ES = SS
// and SP near the top of the segment; the linker script puts this section first.
    .code16
    .cfi_sections .debug_frame
    .section .text.com_entry, "ax", @progbits
    .globl _start
    .type _start, @function
_start:
    .cfi_startproc
    // The outermost frame: a debugger's backtrace ends here.
    .cfi_undefined eip
    // The compiled code addresses the stack through ESP; its upper half must be zero.
    movzwl  %sp, %esp
    cld
    // The operating system does not clear the program's memory.
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb
    calll   run_experiments
    // The entry routine's result is the farewell's byte count; the program always ends with 0.
    movw    $0x4C00, %ax
    int     $0x21
    .cfi_endproc
    .size _start, . - _start

    // No executable stack is needed.
    .section .note.GNU-stack, "", @progbits
