; An interrupt-driven echo on the second serial unit (SIO1 at 2F8h, IRQ3, vector 0Bh) at
; 9600 bit/s, while the first (the console's, at 3F8h) is set to 19200 bit/s. It prints
; "ready" on the console, echoes every byte SIO1 receives back on SIO1 from its handler, and
; when SIO1 receives 'q' it puts the vector and the mask back, prints "bye" on the console and
; ends with status 0.
        org 100h

SIO0    equ 3F8h
SIO1    equ 2F8h
RBR     equ 0
IER     equ 1
LCR     equ 3
LSR     equ 5

start:
        mov bx, SIO0
        mov ax, 6               ; 19200 bit/s
        call set_rate
        mov bx, SIO1
        mov ax, 12              ; 9600 bit/s
        call set_rate

        mov ax, 350Bh
        int 21h
        mov [old_vector], bx
        mov [old_vector + 2], es
        mov ax, 250Bh
        mov dx, handler
        int 21h

        mov dx, SIO1 + LSR      ; nothing left over from before
        in al, dx
        mov dx, SIO1 + RBR
        in al, dx
        mov dx, SIO1 + IER
        mov al, 01h             ; received data
        out dx, al
        in al, 21h
        mov [old_mask], al
        and al, 0F7h            ; IRQ3 unmasked
        out 21h, al

        mov dx, ready_text
        mov ah, 09h
        int 21h
.wait:
        cmp byte [quit], 0
        je .wait

        cli
        mov dx, SIO1 + IER
        xor al, al
        out dx, al
        mov al, [old_mask]
        out 21h, al
        push ds
        lds dx, [old_vector]
        mov ax, 250Bh
        int 21h
        pop ds
        sti
        mov dx, bye_text
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h

set_rate:                       ; the unit at BX to the divisor in AX, 8N1
        mov dx, bx
        add dx, LCR
        push ax
        mov al, 80h
        out dx, al
        pop ax
        mov dx, bx
        out dx, al
        inc dx
        mov al, ah
        out dx, al
        mov dx, bx
        add dx, LCR
        mov al, 03h
        out dx, al
        ret

handler:
        push ax
        push dx
        mov dx, SIO1 + RBR
        in al, dx
        cmp al, 'q'
        jne .echo
        mov byte [cs:quit], 1
.echo:
        mov ah, al
        mov dx, SIO1 + LSR
.thre:
        in al, dx
        test al, 20h
        jz .thre
        mov al, ah
        mov dx, SIO1
        out dx, al
        mov al, 20h
        out 20h, al
        pop dx
        pop ax
        iret

quit:       db 0
old_mask:   db 0
old_vector: dd 0
ready_text: db "ready", 13, 10, "$"
bye_text:   db "bye", 13, 10, "$"
