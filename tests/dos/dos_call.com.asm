; A harness for the tests of INT 21h's register contracts: it waits until the test sets
; `go`, then makes up to eight calls, each with the registers from its request (DS and ES 0
; mean the PSP) and the carry set beforehand, and stores the registers and flags each call
; returns. `done` is set when all have been made. The layout is fixed; the test reads it.
        org 100h
        jmp near start
        times 10h - ($ - $$) db 0      ; offset 0110
go      db 0                    ; 0110
count   db 0                    ; 0111
done    db 0                    ; 0112
        times 20h - ($ - $$) db 0
; 0120: eight requests: AX BX CX DX SI DI DS ES
requests times 8 * 8 dw 0
; 01A0: eight results: AX BX CX DX SI DI DS ES FLAGS
results  times 8 * 9 dw 0
        times 140h - ($ - $$) db 0

start:  cmp byte [go], 0
        je start
        xor bp, bp
next:   mov al, [count]
        xor ah, ah
        cmp bp, ax
        jae all_done
        mov si, bp
        shl si, 4
        add si, requests
        mov ax, [si + 12]
        test ax, ax
        jnz .ds
        mov ax, cs
.ds:    mov [call_ds], ax
        mov ax, [si + 14]
        test ax, ax
        jnz .es
        mov ax, cs
.es:    mov es, ax
        mov ax, [si]
        mov bx, [si + 2]
        mov cx, [si + 4]
        mov dx, [si + 6]
        mov di, [si + 10]
        push word [si + 8]
        mov ds, [call_ds]
        pop si
        stc
        int 21h
        mov [cs:r_ax], ax
        mov [cs:r_bx], bx
        mov [cs:r_cx], cx
        mov [cs:r_dx], dx
        mov [cs:r_si], si
        mov [cs:r_di], di
        mov [cs:r_ds], ds
        mov [cs:r_es], es
        pushf
        pop word [cs:r_fl]
        push cs
        pop ds
        push cs
        pop es
        mov ax, bp
        mov cx, 18
        mul cx
        add ax, results
        mov di, ax
        mov si, r_ax
        mov cx, 9
        cld
        rep movsw
        inc bp
        jmp next
all_done:
        mov byte [done], 1
hang:   jmp hang

call_ds dw 0
r_ax    dw 0
r_bx    dw 0
r_cx    dw 0
r_dx    dw 0
r_si    dw 0
r_di    dw 0
r_ds    dw 0
r_es    dw 0
r_fl    dw 0
