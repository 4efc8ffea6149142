; Memory blocks: a .COM owns all memory at the start, so it gives back what it does not need
; (4Ah), then allocates a block (48h), fills it, asks for more than there is (48h fails with
; error 8 and the largest block in BX), frees its block (49h) and frees a segment that is no
; block (49h fails with error 9). Each result is printed in hexadecimal.
        org 100h
        mov ah, 48h             ; nothing is free yet
        mov bx, 1
        int 21h
        call result
        mov ax, bx
        mov dx, s_largest
        call labelled
        mov ah, 4Ah             ; keep 64 KiB: the PSP and this program's segment
        mov bx, 1000h
        int 21h                 ; ES = PSP at the start
        call status
        mov ah, 48h             ; 32 KiB
        mov bx, 800h
        int 21h
        call result
        jc fail
        mov [block], ax
        mov es, ax              ; fill it
        xor di, di
        mov cx, 8000h
        mov al, 0AAh
        cld
        rep stosb
        mov ah, 48h             ; all of memory: more than there is
        mov bx, 0FFFFh
        int 21h
        call result
        mov ax, bx
        mov dx, s_largest
        call labelled
        mov es, [block]
        mov ah, 49h
        int 21h
        call status
        mov ax, 1234h           ; no block there
        mov es, ax
        mov ah, 49h
        int 21h
        call result
        mov ax, 4C00h
        int 21h
fail:   mov ax, 4C01h
        int 21h

; Prints "ok AX" or "error AX" and a new line, keeping AX and the flags.
result: pushf
        push ax
        mov dx, s_ok
        jnc .print
        mov dx, s_error
.print: call labelled
        pop ax
        popf
        ret
; Prints "ok" or "error AX" and a new line.
status: jc result
        mov dx, s_okline
        mov ah, 09h
        int 21h
        ret
; DX: a label; AX: the number.
labelled:
        push ax
        mov ah, 09h
        int 21h
        pop ax
        mov cx, 4
.digit: rol ax, 4
        push ax
        and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '9' - 1
.out:   mov dl, al
        mov ah, 02h
        int 21h
        pop ax
        loop .digit
        mov dx, s_crlf
        mov ah, 09h
        int 21h
        ret

s_ok      db 'ok $'
s_okline  db 'ok', 13, 10, '$'
s_error   db 'error $'
s_largest db 'largest $'
s_crlf    db 13, 10, '$'
block     dw 0
