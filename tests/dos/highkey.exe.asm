; An .EXE that DOS loads high (min and max alloc 0: the image at the top of its block, the
; PSP far below it), with two code segments and a stack of its own in the image. It starts in
; the second code segment, calls the first far to read a key (INT 21h 08h, which waits), and
; ends with the key as its exit code. The debugger's tests hold it there.
        bits 16
        org 0

STACK_SIZE equ 100h

%define IN_CODE(x)  ((x) - code)
%define IN_CODE2(x) ((x) - code2)

header: db 'MZ'
        dw FILE_SIZE % 512              ; bytes in the last page
        dw (FILE_SIZE + 511) / 512      ; pages
        dw RELOCATIONS
        dw HEADER_SIZE / 16             ; header paragraphs
        dw 0                            ; min alloc
        dw 0                            ; max alloc: both 0, load high
        dw SEG_STACK                    ; SS
        dw STACK_SIZE                   ; SP
        dw 0                            ; checksum
        dw IN_CODE2(main)               ; IP
        dw SEG_CODE2                    ; CS
        dw reloc_table - header         ; relocation table offset
        dw 0                            ; overlay
reloc_table:
        dw IN_CODE2(fix_code), SEG_CODE2
RELOCATIONS equ ($ - reloc_table) / 4
        align 16, db 0
module:
HEADER_SIZE equ module - header

code:
read_key:
        mov ah, 08h                     ; read a key, no echo: waits for one
        int 21h
        retf

        align 16, db 0
code2:
main:   call SEG_CODE:IN_CODE(read_key)
fix_code equ $ - 2
        mov ah, 4Ch                     ; exit, the key as the code
        int 21h

        align 16, db 0
stack:  times STACK_SIZE db 0
file_end:

SEG_CODE  equ (code - module) / 16
SEG_CODE2 equ (code2 - module) / 16
SEG_STACK equ (stack - module) / 16
FILE_SIZE equ file_end - header
