; An .EXE with two code segments, a data segment and a stack segment of its own, written as
; an MZ file by hand: the header, its relocation table, then the load module. Every segment
; value in the code is a relocation the loader adds the load segment to. One nasm section:
; offsets inside a segment are written relative to that segment's start.
        bits 16
        org 0

%define IN_CODE(x)  ((x) - code)
%define IN_CODE2(x) ((x) - code2)
%define IN_DATA(x)  ((x) - data)

header: db 'MZ'
        dw FILE_SIZE % 512              ; bytes in the last page
        dw (FILE_SIZE + 511) / 512      ; pages
        dw RELOCATIONS
        dw HEADER_SIZE / 16             ; header paragraphs
        dw STACK_SIZE / 16              ; min alloc: room for the stack behind the image
        dw 0FFFFh                       ; max alloc
        dw SEG_STACK                    ; SS
        dw STACK_SIZE                   ; SP
        dw 0                            ; checksum
        dw IN_CODE(main)                ; IP
        dw SEG_CODE                     ; CS
        dw reloc_table - header         ; relocation table offset
        dw 0                            ; overlay
reloc_table:
        dw IN_CODE(fix_data1), SEG_CODE
        dw IN_CODE(fix_code2), SEG_CODE
        dw IN_CODE(fix_stack), SEG_CODE
        dw IN_CODE2(fix_data2), SEG_CODE2
        dw IN_DATA(fix_pointer), SEG_DATA
RELOCATIONS equ ($ - reloc_table) / 4
        align 16, db 0
module:
HEADER_SIZE equ module - header

code:
main:   mov ax, SEG_DATA
fix_data1 equ $ - 2
        mov ds, ax
        mov [IN_DATA(psp)], es          ; DS and ES held the PSP at the start
        mov dx, IN_DATA(s_hello)
        mov ah, 09h
        int 21h
        call far [IN_DATA(far_print)]   ; through a far pointer in the data
        call SEG_CODE2:IN_CODE2(print2) ; and straight
fix_code2 equ $ - 2
        mov ax, ss                      ; SS is the stack segment, relocated too
        cmp ax, strict word SEG_STACK
fix_stack equ $ - 2
        jne bad
        cmp sp, STACK_SIZE
        jne bad
        mov dx, IN_DATA(s_stack)
        mov ah, 09h
        int 21h
        ; The program's name: behind the environment's strings and the word after them.
        mov dx, IN_DATA(s_name)
        mov ah, 09h
        int 21h
        mov es, [IN_DATA(psp)]
        mov es, [es:2Ch]
        xor di, di
find:   cmp word [es:di], 0
        je found
        inc di
        jmp find
found:  add di, 4
name:   mov dl, [es:di]
        test dl, dl
        jz named
        mov ah, 02h
        int 21h
        inc di
        jmp name
named:  mov dx, IN_DATA(s_crlf)
        mov ah, 09h
        int 21h
        mov ax, 4C2Ah
        int 21h
bad:    mov dx, IN_DATA(s_bad)
        mov ah, 09h
        int 21h
        mov ax, 4C01h
        int 21h

        align 16, db 0
code2:
print2: push ds
        mov ax, SEG_DATA
fix_data2 equ $ - 2
        mov ds, ax
        mov dx, IN_DATA(s_far)
        mov ah, 09h
        int 21h
        pop ds
        retf

        align 16, db 0
data:
s_hello db 'Hello from the data segment', 13, 10, '$'
s_far   db 'Called far in the second code segment', 13, 10, '$'
s_stack db 'The stack is in its own segment', 13, 10, '$'
s_name  db 'Program: $'
s_crlf  db 13, 10, '$'
s_bad   db 'Wrong SS:SP', 13, 10, '$'
psp     dw 0
far_print dw IN_CODE2(print2), SEG_CODE2
fix_pointer equ far_print + 2
file_end:

STACK_SIZE equ 100h
SEG_CODE  equ (code - module) / 16
SEG_CODE2 equ (code2 - module) / 16
SEG_DATA  equ (data - module) / 16
FILE_SIZE equ file_end - header
SEG_STACK equ (file_end - module + 15) / 16
