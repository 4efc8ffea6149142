; One end of a null-modem cable on the second serial unit (SIO1 at 2F8h), by polling at
; 9600 bit/s: it sends "hello over the cable" and a CR while it collects what arrives up to a
; CR, then prints that on the console as "got: ..." with a new line, and ends with status 0.
; Two boards running it exchange the line. No whole line within some 13 seconds of virtual
; time ends it with "nothing came" and status 1.
; CABLE_BASE picks another serial unit, DIVISOR another rate, and SHARED_WITH_CONSOLE keeps NUVEK's console from
; taking the bytes while it polls (cable_talk_sio0.asm). KEY_TO_END has it then say "press a key", wait for
; one on the console and print it as "key: X" before it ends (cable_talk_key.asm).
        org 100h

%ifndef DIVISOR
%define DIVISOR 12              ; 9600 bit/s
%endif
%ifndef CABLE_BASE
%define CABLE_BASE 2F8h
%endif
SIO1    equ CABLE_BASE
RBR     equ SIO1
THR     equ SIO1
LCR     equ SIO1 + 3
LSR     equ SIO1 + 5

start:
        mov dx, LCR
        mov al, 80h
        out dx, al
        mov dx, SIO1
        mov al, DIVISOR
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

%ifdef SHARED_WITH_CONSOLE
        in al, 21h              ; the console's IRQ4 masked while the program polls
        or al, 10h
        out 21h, al
%endif
        mov si, greeting
        mov di, line
        xor bp, bp              ; 1 once the CR has come
        mov bx, 110             ; some 13 s: 110 rounds of 65535 polls of nine instructions
.outer:
        mov cx, 0FFFFh
.poll:                          ; both ends send at once: each receives while it sends
        mov dx, LSR
        in al, dx
        test al, 01h
        jz .send
        mov dx, RBR
        in al, dx
        test bp, bp             ; what follows the CR is not the line
        jnz .send
        cmp al, 13
        jne .keep
        mov bp, 1
        jmp .send
.keep:
        cmp di, line + 64
        jae .send
        stosb
.send:
        cmp byte [si], 0
        je .sent
        mov dx, LSR
        in al, dx
        test al, 20h
        jz .again
        lodsb
        mov dx, THR
        out dx, al
        jmp .again
.sent:
        test bp, bp
        jnz .done
.again:
        loop .poll
        dec bx
        jnz .outer
        call console_back
        mov dx, nothing_text
        mov ah, 09h
        int 21h
        mov ax, 4C01h
        int 21h
.done:
        mov al, '$'
        stosb
        call console_back
        mov dx, got_text
        mov ah, 09h
        int 21h
        mov dx, line
        int 21h
        mov dx, crlf
        int 21h
%ifdef KEY_TO_END
        mov dx, press_text
        int 21h
        mov ah, 08h             ; a key from the console, not echoed
        int 21h
        mov [key_text + 5], al
        mov dx, key_text
        mov ah, 09h
        int 21h
%endif
        mov ax, 4C00h
        int 21h

console_back:
%ifdef SHARED_WITH_CONSOLE
        in al, 21h
        and al, 0EFh
        out 21h, al
%endif
        ret

greeting:     db "hello over the cable", 13, 0
got_text:     db "got: $"
nothing_text: db "nothing came", 13, 10, "$"
crlf:         db 13, 10, "$"
%ifdef KEY_TO_END
press_text:   db "press a key", 13, 10, "$"
key_text:     db "key: ?", 13, 10, "$"
%endif
line:         times 65 db 0
