; Memory blocks in the thousands, and the chain broken near its end: the program keeps
; 64 KiB, makes blocks of no paragraphs (48h with BX = 0) until memory is full (about
; 34,800), overwrites the MCB of the 30,000th, then asks 20,000 times for a block of one
; paragraph, which fails each time with error 7 (the chain is broken). Ends with status 0
; when every call did as expected, 1 otherwise.
        org 100h
        mov ah, 4Ah
        mov bx, 1000h
        int 21h
        jc bad
        xor si, si              ; blocks made
.make:  mov ah, 48h
        xor bx, bx
        int 21h
        jc .full
        inc si
        jmp .make
.full:  cmp ax, 8
        jne bad
        cmp si, 30000
        jb bad
        mov ax, 1800h + 30000   ; the 30,000th block's MCB
        mov es, ax
        mov byte [es:0], 'X'
        mov cx, 20000
.ask:   mov ah, 48h
        mov bx, 1
        int 21h
        jnc bad
        cmp ax, 7
        jne bad
        loop .ask
        mov ax, 4C00h
        int 21h
bad:    mov ax, 4C01h
        int 21h
