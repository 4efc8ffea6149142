; A receive-interrupt program that can make one classic mistake at a time. The byte at
; offset 102h (0 as assembled) picks it; 0 is the correct program. It takes over vector 0Ch,
; counts two received bytes in its handler, puts the vector back and ends.
;
;   1 no EOI                     9 a DOS call in the handler
;   2 BX changed by the handler 10 RBR read twice a byte
;   3 DS changed by the handler 11 interrupts off for 50 ms or so while a byte waits
;   4 one word popped too many  12 the vector never set
;   5 one word pushed too many  13 the vector not put back at the end
;   6 RETF in place of IRET     14 three bytes written to THR without waiting for THRE
;   7 a second EOI              15 RBR never read, so the next byte overruns it
;   8 a specific EOI for IRQ3
;
; and 16 and 17, no mistake either: the handler chains (PUSHF and a far CALL) to the vector's
; old handler, NUVEK's (16), or to a handler of its own (17), which reads the byte and writes
; the EOI.
        org 100h
        jmp short start
mistake: db 0
        dw handler                  ; 103h: where the handler is, for the tests
got:    db 0
old_off: dw 0
old_seg: dw 0
relay:  dw own_handler, 0           ; its segment is filled in at the start

start:
        mov [relay + 2], cs
        mov ax, 350Ch
        int 21h
        mov [old_off], bx
        mov [old_seg], es
        in al, 21h                  ; IRQ4 masked while the vector changes
        or al, 10h
        out 21h, al
        cmp byte [mistake], 12
        je .no_vector
        mov ax, 250Ch
        mov dx, handler
        int 21h
.no_vector:
        mov dx, 3F9h                ; receive interrupt on
        mov al, 1
        out dx, al
        in al, 21h
        and al, 0EFh
        out 21h, al                 ; IRQ4 unmasked
        cmp byte [mistake], 11
        jne .no_cli
        cli
        mov si, 4
.outer: mov cx, 0FFFFh
.inner: loop .inner
        dec si
        jnz .outer
        sti
.no_cli:
        cmp byte [mistake], 14
        jne .no_burst
        mov dx, 3F8h
        mov al, '1'
        out dx, al
        mov al, '2'
        out dx, al
        mov al, '3'
        out dx, al
.no_burst:
        xor bx, bx
.wait:  cmp byte [got], 2
        jb .wait
        cmp byte [mistake], 13
        je .exit
        push ds
        mov dx, [old_off]
        mov ds, [old_seg]
        mov ax, 250Ch
        int 21h
        pop ds
.exit:  mov ax, 4C00h
        int 21h

handler:
        cmp byte [cs:mistake], 16
        jne .own
        pushf
        call far [cs:old_off]
        inc byte [cs:got]
        iret
.own:   cmp byte [cs:mistake], 17
        jne own_handler
        pushf
        call far [cs:relay]
        iret

own_handler:
        push ax
        push dx
        mov dx, 3F8h
        cmp byte [cs:mistake], 15
        je .counted
        in al, dx
        cmp byte [cs:mistake], 10
        jne .counted
        in al, dx
.counted:
        inc byte [cs:got]
        cmp byte [cs:mistake], 2
        jne .not2
        mov bx, 1234h
.not2:  cmp byte [cs:mistake], 3
        jne .not3
        xor ax, ax
        mov ds, ax
.not3:  cmp byte [cs:mistake], 9
        jne .not9
        mov ah, 2
        mov dl, '*'
        int 21h
.not9:  cmp byte [cs:mistake], 1
        je .eoi_done
        cmp byte [cs:mistake], 8
        jne .nonspecific
        mov al, 63h
        out 20h, al
        jmp .eoi_done
.nonspecific:
        mov al, 20h
        out 20h, al
        cmp byte [cs:mistake], 7
        jne .eoi_done
        out 20h, al
.eoi_done:
        pop dx
        pop ax
        cmp byte [cs:mistake], 4
        jne .not4
        add sp, 2
.not4:  cmp byte [cs:mistake], 5
        jne .not5
        push ax
.not5:  cmp byte [cs:mistake], 6
        jne .not6
        retf
.not6:  iret
