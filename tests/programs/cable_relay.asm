; The console's keys relayed over a null-modem cable on the second serial unit (SIO1 at 2F8h,
; 9600 bit/s, polled), and what comes back printed on the console. It prints "relay ready",
; then sends each key typed on the console out on SIO1 and prints each byte SIO1 receives;
; once a 'q' has gone out and one has come back it prints "relay done" and ends with status 0.
; Facing sio1_echo.com on the other board, what is typed here comes back here through it.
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
        mov al, 12              ; 9600 bit/s
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, LCR
        mov al, 03h
        out dx, al
        mov dx, ready_text
        mov ah, 09h
        int 21h
        xor bp, bp              ; 1 once a 'q' has gone out

.loop:
        mov ah, 06h             ; a key from the console, if there is one
        mov dl, 0FFh
        int 21h
        jz .line
        mov bl, al
        mov dx, LSR
.wait_thre:
        in al, dx
        test al, 20h
        jz .wait_thre
        mov al, bl
        mov dx, THR
        out dx, al
        cmp bl, 'q'
        jne .line
        mov bp, 1
.line:
        mov dx, LSR
        in al, dx
        test al, 01h
        jz .loop
        mov dx, RBR
        in al, dx
        mov bl, al
        mov dl, al
        mov ah, 02h
        int 21h
        cmp bl, 'q'
        jne .loop
        test bp, bp
        jz .loop
        mov dx, done_text
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h

ready_text: db "relay ready", 13, 10, "$"
done_text:  db 13, 10, "relay done", 13, 10, "$"
