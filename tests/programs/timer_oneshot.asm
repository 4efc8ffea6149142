; Times a 1000-instruction loop with counter 2 of the timer unit in mode 0 (a one-shot of
; 50000 pulses), reading it with the counter-latch command before and after the loop, then
; waits for terminal count by polling the read-back status. It prints, one line each:
;   status=30       the read-back status while counting: OUT low, count loaded, LSB/MSB, mode 0
;   elapsed=NNNN    the pulses the loop took (hex; four instructions a pulse)
;   status=B0       the status once OUT went high at terminal count
;   after=FFxx      the count read back after terminal count: it counts on through zero
; and ends with status 0.
        org 100h

PIT_COUNTER2 equ 42h
PIT_CONTROL  equ 43h

start:
        mov al, 0B0h            ; counter 2, LSB then MSB, mode 0, binary
        out PIT_CONTROL, al
        mov ax, 50000
        out PIT_COUNTER2, al
        mov al, ah
        out PIT_COUNTER2, al
        nop                     ; the count is taken on the next pulse
        nop
        nop
        nop
        nop

        mov al, 0E8h            ; read back counter 2's status only
        out PIT_CONTROL, al
        in al, PIT_COUNTER2
        mov dx, status_text
        call print_status

        mov al, 80h             ; latch counter 2
        out PIT_CONTROL, al
        in al, PIT_COUNTER2
        mov bl, al
        in al, PIT_COUNTER2
        mov bh, al
        mov cx, 1000
.loop:
        loop .loop
        mov al, 80h
        out PIT_CONTROL, al
        in al, PIT_COUNTER2
        mov cl, al
        in al, PIT_COUNTER2
        mov ch, al
        mov ax, bx
        sub ax, cx
        mov dx, elapsed_text
        call print
        call print_hex4
        mov dx, crlf
        call print

.poll:
        mov al, 0E8h
        out PIT_CONTROL, al
        in al, PIT_COUNTER2
        test al, 80h
        jz .poll
        mov dx, status_text
        call print_status

        mov al, 0D8h            ; read back counter 2's count only
        out PIT_CONTROL, al
        in al, PIT_COUNTER2
        mov ah, al
        in al, PIT_COUNTER2
        xchg al, ah
        mov dx, after_text
        call print
        call print_hex4
        mov dx, crlf
        call print
        mov ax, 4C00h
        int 21h

print_status:                   ; the text at DX, then AL as two hex digits and a new line
        call print
        call print_hex2
        mov dx, crlf
        call print
        ret

%include "print.inc"

status_text:  db "status=$"
elapsed_text: db "elapsed=$"
after_text:   db "after=$"
crlf:         db 13, 10, "$"
