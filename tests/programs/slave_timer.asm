; Takes interrupts from counter 1 of the timer unit (mode 2, every 10 ms), which reaches the CPU
; through the slave interrupt controller's IR2 and the master's IR2 (vector 72h). The handler
; counts them and writes an EOI to the slave, then to the master. After some 52 ms of a busy loop
; it stops the counter, puts the masks and the vector back, prints "slave interrupts: N" and
; ends with status 0. Assembled with NO_SLAVE_EOI defined (slave_timer_no_slave_eoi.asm), the
; handler writes only the master's EOI: the slave keeps its IR2 in service, and no second
; interrupt comes.
        org 100h

PIT_COUNTER1 equ 41h
PIT_CONTROL  equ 43h
SLAVE_VECTOR equ 72h

start:
        mov ax, 3500h + SLAVE_VECTOR
        int 21h
        mov [old_vector], bx
        mov [old_vector + 2], es
        mov ax, 2500h + SLAVE_VECTOR
        mov dx, handler
        int 21h

        mov al, 74h             ; counter 1, LSB then MSB, mode 2, binary
        out PIT_CONTROL, al
        mov ax, 12500
        out PIT_COUNTER1, al
        mov al, ah
        out PIT_COUNTER1, al

        in al, 0A1h
        mov [old_slave_mask], al
        and al, 0FBh            ; slave IR2: counter 1
        out 0A1h, al
        in al, 21h
        mov [old_master_mask], al
        and al, 0FBh            ; master IR2: the slave
        out 21h, al

        mov dx, 4
.outer:
        mov cx, 0FFFFh
.inner:
        loop .inner
        dec dx
        jnz .outer

        cli
        mov al, [old_slave_mask]
        out 0A1h, al
        mov al, [old_master_mask]
        out 21h, al
        mov al, 70h             ; counter 1 back to mode 0 without a count: it stops
        out PIT_CONTROL, al
        push ds
        lds dx, [old_vector]
        mov ax, 2500h + SLAVE_VECTOR
        int 21h
        pop ds
        sti
        mov dx, count_text
        call print
        mov ax, [count]
        call print_dec
        mov dx, crlf
        call print
        mov ax, 4C00h
        int 21h

handler:
        push ax
        inc word [cs:count]
        mov al, 20h
%ifndef NO_SLAVE_EOI
        out 0A0h, al
%endif
        out 20h, al
        pop ax
        iret

%include "print.inc"

count:           dw 0
old_vector:      dd 0
old_slave_mask:  db 0
old_master_mask: db 0
count_text:      db "slave interrupts: $"
crlf:            db 13, 10, "$"
