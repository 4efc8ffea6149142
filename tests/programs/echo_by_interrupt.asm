; Echoes what is typed, taking each byte in the UART's receive interrupt: the IRQ4 handler
; reads RBR, writes the byte back to THR and ends the interrupt with an EOI. The main loop
; only waits (HLT) for the handler to have seen a 'q', then puts the vector, the mask and IER
; back and ends with status 0. Prints "ready" once all is set up.
        org 100h

COM1    equ 3F8h
RBR     equ COM1
THR     equ COM1
IER     equ COM1 + 1
LSR     equ COM1 + 5

start:
        mov ax, 350Ch       ; keep the serial unit's vector
        int 21h
        mov [old_vector], bx
        mov [old_vector + 2], es
        mov ax, 250Ch
        mov dx, handler
        int 21h

        mov dx, LSR         ; nothing left over from before
        in al, dx
        mov dx, RBR
        in al, dx
        mov dx, IER
        mov al, 01h         ; received data
        out dx, al
        in al, 21h
        mov [old_mask], al
        and al, 0EFh        ; IRQ4 unmasked
        out 21h, al
        sti

        mov dx, ready_text
        mov ah, 09h
        int 21h

wait_q:
        hlt
        cmp byte [quit], 0
        je wait_q

        cli
        mov dx, IER
        xor al, al
        out dx, al
        mov al, [old_mask]
        out 21h, al
        push ds
        lds dx, [old_vector]
        mov ax, 250Ch
        int 21h
        pop ds
        sti
        mov ax, 4C00h
        int 21h

handler:
        push ax
        push dx
        mov dx, RBR
        in al, dx
        mov dx, THR         ; typed slower than the line: THR is empty
        out dx, al
        cmp al, 'q'
        jne .eoi
        mov byte [cs:quit], 1
.eoi:
        mov al, 20h
        out 20h, al
        pop dx
        pop ax
        iret

ready_text  db 'ready', 13, 10, '$'
quit        db 0
old_mask    db 0
old_vector  dd 0
