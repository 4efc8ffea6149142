; Stores 1,000 bytes at 9000:0000 on, far outside any program's own memory, then ends with
; status 0.
        org 100h

start:
        mov ax, 9000h
        mov es, ax
        xor di, di
        mov cx, 1000
.next:
        mov [es:di], al
        inc di
        loop .next
        mov ax, 4C00h
        int 21h
