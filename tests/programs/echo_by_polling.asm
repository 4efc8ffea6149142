; Echoes what is typed as echo_by_interrupt does, byte for byte, but by polling: it reads
; LSR until a byte is ready, reads RBR and writes the byte back to THR once THRE says it may.
; It turns the UART's interrupts off first (NUVEK's console would take the bytes), prints
; "ready", and after a 'q' puts IER back and ends with status 0.
        org 100h

COM1    equ 3F8h
RBR     equ COM1
THR     equ COM1
IER     equ COM1 + 1
LSR     equ COM1 + 5

start:
        mov dx, IER
        in al, dx
        mov [old_ier], al
        xor al, al
        out dx, al
        mov dx, ready_text
        mov ah, 09h
        int 21h

next:
        mov dx, LSR
.wait_byte:
        in al, dx
        test al, 01h
        jz .wait_byte
        mov dx, RBR
        in al, dx
        mov ah, al
        mov dx, LSR
.wait_thre:
        in al, dx
        test al, 20h
        jz .wait_thre
        mov dx, THR
        mov al, ah
        out dx, al
        cmp al, 'q'
        jne next
        mov dx, IER
        mov al, [old_ier]
        out dx, al
        mov ax, 4C00h
        int 21h

ready_text  db 'ready', 13, 10, '$'
old_ier     db 0
