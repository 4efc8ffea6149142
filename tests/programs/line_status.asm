; Reports what the UART's interrupts bring: with received data and line status interrupts
; enabled (IER 05h), the IRQ4 handler asks IIR for each source until none is left and reads
; the register that source names (LSR for 06h, RBR for 04h), keeping IIR and the value. The
; main loop prints one line for each, in order:
;   IIR=06 LSR=71 BI         a line status interrupt, with the error bits it showed
;   IIR=04 RBR=00            a received byte
; after "ready" once all is set up. A received 'q' puts the vector and the masks back, prints
; "bye" and ends with status 0.
        org 100h

COM1    equ 3F8h
RBR     equ COM1
IER     equ COM1 + 1
IIR     equ COM1 + 2
LCR     equ COM1 + 3
LSR     equ COM1 + 5
MSR     equ COM1 + 6
RING    equ 256             ; bytes of the record ring: two a record

start:
        mov dx, LCR         ; 8N1 at 9600 bit/s (divisor 12)
        mov al, 80h
        out dx, al
        mov dx, RBR
        mov al, 12
        out dx, al
        mov dx, IER
        xor al, al
        out dx, al
        mov dx, LCR
        mov al, 03h
        out dx, al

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
        mov al, 05h         ; received data and receiver line status
        out dx, al
        in al, 21h
        mov [old_mask], al
        and al, 0EFh        ; IRQ4 unmasked
        out 21h, al

        mov dx, ready_text
        mov ah, 09h
        int 21h

next:
        cli
        mov bx, [tail]
        cmp bx, [head]
        jne take
        sti
        jmp next
take:
        mov ah, [ring + bx]     ; IIR
        mov cl, [ring + bx + 1] ; what the register it named read
        add bx, 2
        and bx, RING - 1
        mov [tail], bx
        sti
        push cx
        push ax
        mov dx, iir_text
        call print
        pop ax
        push ax
        mov al, ah
        call print_hex
        pop ax
        pop cx
        cmp ah, 06h
        je line_status
        cmp ah, 04h
        je data
        mov dx, other_text
        call print
        mov al, cl
        call print_hex
        jmp end_of_line
line_status:
        mov dx, lsr_text
        call print
        mov al, cl
        call print_hex
        mov dx, oe_text
        test cl, 02h
        jz .pe
        call print
.pe:    mov dx, pe_text
        test cl, 04h
        jz .fe
        call print
.fe:    mov dx, fe_text
        test cl, 08h
        jz .bi
        call print
.bi:    mov dx, bi_text
        test cl, 10h
        jz end_of_line
        call print
        jmp end_of_line
data:
        mov dx, rbr_text
        call print
        mov al, cl
        call print_hex
        mov dx, crlf
        call print
        cmp cl, 'q'
        je quit
        jmp next
end_of_line:
        mov dx, crlf
        call print
        jmp next

quit:
        cli
        mov dx, IER
        xor al, al
        out dx, al
        mov al, [old_mask]
        out 21h, al
        push ds
        mov dx, [old_vector]
        mov ds, [old_vector + 2]
        mov ax, 250Ch
        int 21h
        pop ds
        sti
        mov dx, bye_text
        call print
        mov ax, 4C00h
        int 21h

; DX: a '$'-ended text.
print:
        mov ah, 09h
        int 21h
        ret

; AL as two hex digits.
print_hex:
        push ax
        shr al, 4
        call print_digit
        pop ax
        and al, 0Fh
print_digit:
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '9' - 1
.out:   mov dl, al
        mov ah, 02h
        int 21h
        ret

handler:
        push ax
        push bx
        push dx
        push ds
        push cs
        pop ds
.source:
        mov dx, IIR
        in al, dx
        test al, 01h
        jnz .done
        mov ah, al
        mov dx, LSR
        cmp ah, 06h
        je .read
        mov dx, RBR
        cmp ah, 04h
        je .read
        mov dx, MSR         ; not enabled here; reading MSR quiets a modem status source
.read:
        in al, dx
        mov bx, [head]
        mov [ring + bx], ah
        mov [ring + bx + 1], al
        add bx, 2
        and bx, RING - 1
        mov [head], bx
        jmp .source
.done:
        mov al, 20h         ; non-specific EOI
        out 20h, al
        pop ds
        pop dx
        pop bx
        pop ax
        iret

ready_text  db "ready", 13, 10, "$"
iir_text    db "IIR=$"
lsr_text    db " LSR=$"
rbr_text    db " RBR=$"
other_text  db " MSR=$"
oe_text     db " OE$"
pe_text     db " PE$"
fe_text     db " FE$"
bi_text     db " BI$"
crlf        db 13, 10, "$"
bye_text    db "bye", 13, 10, "$"

old_vector  dw 0, 0
old_mask    db 0
head        dw 0
tail        dw 0
ring        times RING db 0
