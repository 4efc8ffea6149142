; One end of a null-modem cable on the second serial unit (SIO1 at 2F8h), by polling at
; 9600 bit/s: it sends "hello over the cable" and a CR, then collects what arrives up to a CR
; and prints it on the console as "got: ..." with a new line, and ends with status 0. Two boards
; running it exchange the line. Nothing arriving for some 13 seconds of virtual time ends it
; with "nothing came" and status 1.
        org 100h

SIO1    equ 2F8h
RBR     equ SIO1
THR     equ SIO1
LCR     equ SIO1 + 3
LSR     equ SIO1 + 5

start:
        mov dx, LCR
        mov al, 80h
        out dx, al
        mov dx, SIO1
        mov al, 12
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, LCR
        mov al, 03h
        out dx, al
        mov dx, LSR             ; nothing left over from before
        in al, dx
        mov dx, RBR
        in al, dx

        mov si, greeting
.send:
        lodsb
        test al, al
        jz .receive
        mov ah, al
        mov dx, LSR
.thre:
        in al, dx
        test al, 20h
        jz .thre
        mov al, ah
        mov dx, THR
        out dx, al
        jmp .send

.receive:
        mov di, line
.next:
        mov bx, 200             ; some 13 s: 200 rounds of 65535 polls of five instructions
.wait_outer:
        mov cx, 0FFFFh
.wait:
        mov dx, LSR
        in al, dx
        test al, 01h
        jnz .byte
        loop .wait
        dec bx
        jnz .wait_outer
        mov dx, nothing_text
        mov ah, 09h
        int 21h
        mov ax, 4C01h
        int 21h
.byte:
        mov dx, RBR
        in al, dx
        cmp al, 13
        je .done
        cmp di, line + 64
        jae .next
        stosb
        jmp .next
.done:
        mov al, '$'
        stosb
        mov dx, got_text
        mov ah, 09h
        int 21h
        mov dx, line
        int 21h
        mov dx, crlf
        int 21h
        mov ax, 4C00h
        int 21h

greeting:     db "hello over the cable", 13, 0
got_text:     db "got: $"
nothing_text: db "nothing came", 13, 10, "$"
crlf:         db 13, 10, "$"
line:         times 65 db 0
