; Interrupts from the second serial unit (SIO1 at 2F8h, IRQ3, vector 0Bh, at 9600 bit/s) and
; from counter 1 of the timer unit through the slave controller (IRQ10, vector 72h, every
; 10 ms), with one classic mistake at a time. The byte at offset 102h (0 as assembled) picks
; it; 0 is the correct program. It counts the bytes SIO1 gives (at 103h) and the counter's
; interrupts (at 104h), and once it has two of each, or after some 600 ms, it puts the unit,
; the masks, the counter and the vectors back and ends with status 0.
;
;   1 vector 0Bh never set                  6 the slave's handler writes no EOI to the slave
;   2 vector 72h never set                  7 its EOI to the slave a specific one for IR3
;   3 SIO1's handler never reads RBR        8 SIO1 polled by reading RBR without LSR
;   4 SIO1's handler writes its EOI to the  9 three bytes written to SIO1's THR without
;     slave controller                        waiting for THRE
;   5 the slave's handler writes no EOI to the master
;  10 vector 0Bh never set, SIO1 and the master's mask reached at their expanded addresses
;     (F8F9h, F021h)
;
; At its start it empties SIO1's receive buffer with one read, nothing in it: no mistake.
        org 100h
        jmp short start
mistake:    db 0
got:        db 0                ; 103h
ticks:      db 0                ; 104h
old_0b:     dd 0
old_72:     dd 0
old_master: db 0
old_slave:  db 0

SIO1    equ 2F8h

start:
        mov dx, SIO1 + 3        ; 9600 bit/s, 8N1
        mov al, 80h
        out dx, al
        mov dx, SIO1
        mov al, 12
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, SIO1 + 3
        mov al, 03h
        out dx, al
        mov dx, SIO1            ; whatever was left in the receive buffer
        in al, dx

        mov ax, 350Bh
        int 21h
        mov [old_0b], bx
        mov [old_0b + 2], es
        mov ax, 3572h
        int 21h
        mov [old_72], bx
        mov [old_72 + 2], es
        cmp byte [mistake], 1
        je .no_0b
        cmp byte [mistake], 10
        je .no_0b
        mov ax, 250Bh
        mov dx, sio1_handler
        int 21h
.no_0b:
        cmp byte [mistake], 2
        je .no_72
        mov ax, 2572h
        mov dx, slave_handler
        int 21h
.no_72:
        cmp byte [mistake], 8
        je .no_ier
        mov dx, SIO1 + 1        ; received data
        cmp byte [mistake], 10
        jne .ier
        mov dx, 0F8F9h
.ier:   mov al, 1
        out dx, al
.no_ier:
        mov al, 74h             ; counter 1: LSB then MSB, mode 2, binary
        out 43h, al
        mov ax, 12500
        out 41h, al
        mov al, ah
        out 41h, al
        in al, 21h
        mov [old_master], al
        and al, 0F3h            ; IR3: SIO1; IR2: the slave
        cmp byte [mistake], 10
        je .expanded_mask
        out 21h, al
        jmp .masked
.expanded_mask:
        mov dx, 0F021h
        out dx, al
.masked:
        in al, 0A1h
        mov [old_slave], al
        and al, 0FBh            ; the slave's IR2: counter 1
        out 0A1h, al

        cmp byte [mistake], 9
        jne .no_burst
        mov dx, SIO1
        mov al, '1'
        out dx, al
        mov al, '2'
        out dx, al
        mov al, '3'
        out dx, al
.no_burst:
        mov si, 8
.outer: mov cx, 0FFFFh
.inner: cmp byte [mistake], 8
        jne .counted
        mov dx, SIO1
        in al, dx               ; RBR, without a look at LSR
        test al, al
        jz .counted
        inc byte [got]
.counted:
        cmp byte [got], 2
        jb .more
        cmp byte [ticks], 2
        jae .done
.more:  loop .inner
        dec si
        jnz .outer
.done:
        cli
        mov dx, SIO1 + 1
        xor al, al
        out dx, al
        mov al, [old_slave]
        out 0A1h, al
        mov al, [old_master]
        out 21h, al
        mov al, 70h             ; counter 1 to mode 0 with no count: it stops
        out 43h, al
        push ds
        lds dx, [old_0b]
        mov ax, 250Bh
        int 21h
        pop ds
        push ds
        lds dx, [old_72]
        mov ax, 2572h
        int 21h
        pop ds
        sti
        mov ax, 4C00h
        int 21h

sio1_handler:
        push ax
        push dx
        cmp byte [cs:mistake], 3
        je .read
        mov dx, SIO1
        in al, dx
.read:
        inc byte [cs:got]
        mov al, 20h
        cmp byte [cs:mistake], 4
        jne .to_master
        out 0A0h, al
        jmp .eoi_done
.to_master:
        out 20h, al
.eoi_done:
        pop dx
        pop ax
        iret

slave_handler:
        push ax
        inc byte [cs:ticks]
        cmp byte [cs:mistake], 6
        je .master
        mov al, 20h
        cmp byte [cs:mistake], 7
        jne .slave_eoi
        mov al, 63h             ; a specific EOI for IR3
.slave_eoi:
        out 0A0h, al
.master:
        cmp byte [cs:mistake], 5
        je .eoi_done
        mov al, 20h
        out 20h, al
.eoi_done:
        pop ax
        iret
