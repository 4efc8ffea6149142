; Ctrl-C: the first key picks how this program's INT 23h handler answers: i (IRET: the call
; is made again), c (RETF with carry clear: made again), s (RETF with carry set: the end of
; the program), or d (no handler of its own: NUVEK's default ends the program). Then keys
; read with 08h are printed until q; the handler prints "[break]" each time. The status is
; the number of breaks the handler saw.
        org 100h
        mov dx, s_pick
        mov ah, 09h
        int 21h
        mov ah, 07h             ; 07h does not look for Ctrl-C
        int 21h
        mov [mode], al
        cmp al, 'd'
        je next
        mov dx, handler
        mov ax, 2523h
        int 21h
next:   mov ah, 08h
        int 21h
        cmp al, 'q'
        je done
        mov dl, al
        mov ah, 02h
        int 21h
        jmp next
done:   mov al, [breaks]
        mov ah, 4Ch
        int 21h

handler:
        push ax
        push dx
        push ds
        push cs
        pop ds
        inc byte [breaks]
        mov dx, s_break         ; DOS may be called from the handler
        mov ah, 09h
        int 21h
        mov al, [mode]
        pop ds
        pop dx
        cmp al, 'i'
        je .iret
        cmp al, 'c'
        je .go_on
        pop ax
        stc
        retf
.go_on: pop ax
        clc
        retf
.iret:  pop ax
        iret

s_pick  db 'Mode (i, c, s, d)? $'
s_break db '[break]$'
mode    db 0
breaks  db 0
