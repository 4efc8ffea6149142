; For the two serial units joined to each other by a null-modem cable: with the console's
; interrupt masked, it sends "ping" on SIO1 and reads it on SIO0, then "pong" on SIO0 and
; reads it on SIO1, polling, both at 9600 bit/s. It ends with status 0 when both came
; through intact, 1 when a byte differed, 2 when one never came. The console is left alone
; until the end (what it sends would go down the cable too).
        org 100h

SIO0    equ 3F8h
SIO1    equ 2F8h
RBR     equ 0
IER     equ 1
LCR     equ 3
LSR     equ 5

start:
        in al, 21h
        mov [old_mask], al
        or al, 10h              ; IRQ4 masked: SIO0 is read here, not by the console
        out 21h, al
        mov bx, SIO0
        call set_up
        mov bx, SIO1
        call set_up

        mov si, ping
        mov bx, SIO1            ; from
        mov di, SIO0            ; to
        call pass_on
        jc .out
        mov si, pong
        mov bx, SIO0
        mov di, SIO1
        call pass_on
.out:
        push ax
        mov al, [old_mask]
        out 21h, al
        pop ax
        mov ah, 4Ch
        int 21h

; The unit at BX to 9600 bit/s 8N1, no interrupts, anything received dropped.
set_up:
        mov dx, bx
        add dx, IER
        xor al, al
        out dx, al
        mov dx, bx
        add dx, LCR
        mov al, 80h
        out dx, al
        mov dx, bx
        mov al, 12
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, bx
        add dx, LCR
        mov al, 03h
        out dx, al
        mov dx, bx
        add dx, LSR
        in al, dx
        mov dx, bx
        in al, dx
        ret

; The four bytes at SI out of the unit at BX, each read back from the unit at DI.
; Carry and AL the status on a failure; AL 0 otherwise.
pass_on:
        mov cx, 4
.byte:
        mov dx, bx
        add dx, LSR
.thre:
        in al, dx
        test al, 20h
        jz .thre
        mov dx, bx
        mov al, [si]
        out dx, al
        push cx
        mov bp, 8               ; 8 x 65536 polls, far longer than a frame
        xor cx, cx
        mov dx, di
        add dx, LSR
.poll:
        in al, dx
        test al, 01h
        jnz .came
        loop .poll
        dec bp
        jnz .poll
        pop cx
        mov al, 2
        stc
        ret
.came:
        pop cx
        mov dx, di
        in al, dx
        cmp al, [si]
        jne .differs
        inc si
        loop .byte
        xor al, al
        clc
        ret
.differs:
        mov al, 1
        stc
        ret

old_mask:   db 0
ping:       db "ping"
pong:       db "pong"
