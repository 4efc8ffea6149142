; Memory blocks in the thousands, half of them free: the program keeps 64 KiB, makes blocks
; of no paragraphs (48h with BX = 0) until memory is full (about 34,800), frees every other
; one (49h), so that some 17,400 free blocks lie between blocks in use, none next to another,
; then asks 20,000 times for a block of one paragraph, which fails each time (error 8, the
; largest block 0). Ends with status 0 when every call did as expected, 1 otherwise.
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
        shr si, 1
        mov ax, 1801h           ; the first block; every other one from there
.free:  mov es, ax
        mov ah, 49h
        int 21h
        jc bad
        mov ax, es
        add ax, 2
        dec si
        jnz .free
        mov cx, 20000
.ask:   mov ah, 48h
        mov bx, 1
        int 21h
        jnc bad
        cmp ax, 8
        jne bad
        test bx, bx
        jnz bad
        loop .ask
        mov ax, 4C00h
        int 21h
bad:    mov ax, 4C01h
        int 21h
