; Many memory blocks: the program keeps 64 KiB, then makes 1000 blocks of no paragraphs
; (48h with BX = 0), each right behind the one before (its MCB at 1800h + i, the block at
; 1801h + i). Then: two freed neighbours are joined into a block of one paragraph and given
; again; an MCB the program overwrites breaks the chain (error 7) until it is put back, and
; so does one its stack lies on when it calls; a
; block the program frees by writing its owner is found by the next call; the largest block
; at the end is the rest of memory. Last, every other block is freed, and the first fit goes
; past 500 holes too small for it; an MCB made longer takes in the hole behind it. Between two calls it waits for a key, so that a test can
; change memory from outside then.
        org 100h
        mov ah, 4Ah             ; keep 64 KiB
        mov bx, 1000h
        int 21h                 ; ES = PSP at the start
        call status
        mov ax, 5000h           ; poke's code is run once before there are many blocks
        mov es, ax
        mov al, 0
        call poke
        mov cx, 1000
        mov word [expect], 1801h
.make:  push cx
        mov ah, 48h
        xor bx, bx
        int 21h
        jc fail
        cmp ax, [expect]
        jne fail
        inc word [expect]
        pop cx
        loop .make
        mov dx, s_last          ; the last block: 1BE8h
        call labelled
        mov ax, 19F5h           ; blocks 500 and 501
        mov es, ax
        mov ah, 49h
        int 21h
        call status
        mov ax, 19F6h
        mov es, ax
        mov ah, 49h
        int 21h
        call status
        mov ah, 48h             ; one paragraph: the two joined (MCB 19F4h)
        mov bx, 1
        int 21h
        call result
        mov ah, 48h             ; one more: only the rest of memory has room
        mov bx, 1
        int 21h
        call result
        mov ax, 1ABCh           ; block 700's MCB, overwritten
        mov es, ax
        mov al, 'X'
        call poke
        mov ah, 48h
        mov bx, 1
        int 21h
        call result
        mov byte [es:0], 'M'    ; and put back
        mov ah, 48h
        mov bx, 1
        int 21h
        call result
        mov ax, 1B20h           ; block 800 freed by hand: its owner 0
        mov es, ax
        mov word [es:1], 0
        mov ah, 48h
        xor bx, bx
        int 21h
        call result
        mov si, ss              ; the stack on block 896's MCB: the frame of the
        mov di, sp              ; call itself overwrites it, so the chain is broken
        mov ax, 1B80h
        cli
        mov ss, ax
        mov sp, 6
        mov ah, 48h
        mov bx, 1
        int 21h
        mov ss, si
        mov sp, di
        sti
        call result
        mov ax, 1B80h           ; put it back: in use, no paragraphs
        mov es, ax
        mov byte [es:0], 'M'
        mov word [es:1], 0800h
        mov word [es:3], 0
        mov dx, s_key           ; a key, then one more block
        mov ah, 09h
        int 21h
        mov ah, 08h
        int 21h
        mov ah, 48h
        xor bx, bx
        int 21h
        call result
        mov ah, 48h             ; all of memory: more than there is
        mov bx, 0FFFFh
        int 21h
        call result
        mov ax, bx
        mov dx, s_largest
        call labelled
        mov cx, 500             ; every other one of the 1000 freed: 500 holes
        xor si, si              ; the frees that failed
        mov ax, 1801h
.hole:  push ax
        push cx
        mov es, ax
        mov ah, 49h
        int 21h
        adc si, 0
        pop cx
        pop ax
        add ax, 2
        loop .hole
        mov ax, si
        mov dx, s_failed
        call labelled
        mov ah, 48h             ; one paragraph: the joined block of 500 and 501 again
        mov bx, 1
        int 21h
        call result
        mov ah, 48h             ; two: no hole has room, the rest of memory has
        mov bx, 2
        int 21h
        call result
        mov ah, 48h             ; none: the first hole
        xor bx, bx
        int 21h
        call result
        mov ah, 48h
        mov bx, 0FFFFh
        int 21h
        call result
        mov ax, bx
        mov dx, s_largest
        call labelled
        mov ax, 1B85h           ; block 901's MCB made a paragraph longer: it takes in the
        mov es, ax              ; hole behind it, whose MCB (1B86h) is no block's now
        mov word [es:3], 1
        mov ax, 1B87h
        mov es, ax
        mov ah, 49h
        int 21h
        call result
        mov ah, 48h             ; none: the first hole left
        xor bx, bx
        int 21h
        call result
        mov ax, 4C00h
        int 21h
fail:   mov ax, 4C01h
        int 21h

; Writes AL at ES:0000.
poke:   mov [es:0], al
        ret

; Prints "ok AX" or "error AX" and a new line, keeping AX and the flags.
result: pushf
        push ax
        mov dx, s_ok
        jnc .print
        mov dx, s_error
.print: call labelled
        pop ax
        popf
        ret
; Prints "ok" or "error AX" and a new line.
status: jc result
        mov dx, s_okline
        mov ah, 09h
        int 21h
        ret
; DX: a label; AX: the number.
labelled:
        push ax
        mov ah, 09h
        int 21h
        pop ax
        mov cx, 4
.digit: rol ax, 4
        push ax
        and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '9' - 1
.out:   mov dl, al
        mov ah, 02h
        int 21h
        pop ax
        loop .digit
        mov dx, s_crlf
        mov ah, 09h
        int 21h
        ret

s_ok      db 'ok $'
s_okline  db 'ok', 13, 10, '$'
s_error   db 'error $'
s_last    db 'last $'
s_largest db 'largest $'
s_failed  db 'failed $'
s_key     db 'key? $'
s_crlf    db 13, 10, '$'
expect    dw 0
