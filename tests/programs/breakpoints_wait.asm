; Its own INT 1 handler, an execute breakpoint (DR0) and a data write breakpoint (DR1) set,
; then it waits for a key with both on; after the key it runs into both and prints how many
; fired, and which: "2 DR1 DR0". Both are off by then (DR7 cleared), so a run that has not
; got them back from somewhere prints "0".
        org 100h
        cpu 386

start:
        xor ax, ax
        mov es, ax
        cli
        mov word [es:4], handler
        mov [es:6], cs
        sti
        xor eax, eax
        mov ax, cs
        shl eax, 4
        mov ebx, eax
        add eax, target
        mov dr0, eax
        mov eax, ebx
        add eax, watched
        mov dr1, eax
        mov eax, 00500005h          ; L0: execute; L1: write, a word (R/W1 01b, LEN1 01b)
        mov dr7, eax
        mov ah, 01h                 ; a key, echoed
        int 21h
        mov word [watched], 1234h   ; DR1: INT 1 after the store
target: nop                         ; DR0: INT 1 before it
        xor eax, eax
        mov dr7, eax
        mov dl, [hits]
        add dl, '0'
        mov ah, 02h
        int 21h
        mov si, order
        mov cl, [hits]
.names: test cl, cl
        jz .done
        mov dl, ' '
        mov ah, 02h
        int 21h
        mov dl, 'D'
        int 21h
        mov dl, 'R'
        int 21h
        mov dl, [si]
        int 21h
        inc si
        dec cl
        jmp .names
.done:  mov ax, 4C00h
        int 21h

handler:
        push eax
        push bx
        xor bx, bx
        mov bl, [cs:hits]
        inc byte [cs:hits]
        mov eax, dr6
        test al, 1
        jz .data
        mov byte [cs:order + bx], '0'
        mov eax, dr7                ; an execute breakpoint faults: off, or it fires again
        and al, 0FCh
        mov dr7, eax
        jmp .out
.data:  mov byte [cs:order + bx], '1'
.out:   xor eax, eax
        mov dr6, eax
        pop bx
        pop eax
        iret

hits    db 0
order   db 0, 0, 0, 0
watched dw 0
