; Date and time: the version (30h), then after a key (08h) the date (2Ah) and time (2Ch),
; printed as numbers with 02h.
        org 100h
        mov ah, 30h
        int 21h
        push ax
        mov dx, s_dos
        call puts
        pop ax
        push ax
        aam                     ; the major version, as decimal digits
        call put2
        mov dl, '.'
        call putc
        pop ax
        mov al, ah
        aam
        call put2
        mov dx, s_key
        call puts
        mov ah, 08h
        int 21h

        mov ah, 2Ah             ; CX year, DH month, DL day, AL day of the week
        int 21h
        mov [year], cx
        mov [month], dh
        mov [day], dl
        mov [wday], al
        mov dx, s_date
        call puts
        mov ax, [year]
        call put4
        mov dl, '-'
        call putc
        mov al, [month]
        aam
        call put2
        mov dl, '-'
        call putc
        mov al, [day]
        aam
        call put2
        mov dl, ' '
        call putc
        xor bh, bh
        mov bl, [wday]
        shl bx, 2
        lea dx, [days + bx]
        call puts

        mov ah, 2Ch             ; CH hour, CL minute, DH second, DL hundredths
        int 21h
        mov [hms], cx
        mov [hms + 2], dx
        mov dx, s_time
        call puts
        mov al, [hms + 1]
        aam
        call put2
        mov dl, ':'
        call putc
        mov al, [hms]
        aam
        call put2
        mov dl, ':'
        call putc
        mov al, [hms + 3]
        aam
        call put2
        mov dl, '.'
        call putc
        mov al, [hms + 2]
        aam
        call put2
        mov dx, s_crlf
        call puts
        mov ax, 4C00h
        int 21h

puts:   mov ah, 09h
        int 21h
        ret
putc:   mov ah, 02h
        int 21h
        ret
; AH:AL = two decimal digits
put2:   push ax
        mov dl, ah
        add dl, '0'
        call putc
        pop ax
        mov dl, al
        add dl, '0'
        jmp putc
; AX < 10000, four digits
put4:   xor dx, dx
        mov bx, 100
        div bx                  ; AX = high two digits, DX = low two
        push dx
        aam
        call put2
        pop ax
        aam
        jmp put2

s_dos   db 'DOS $'
s_key   db 13, 10, 'Press a key$'
s_date  db 13, 10, 'Date: $'
s_time  db 13, 10, 'Time: $'
s_crlf  db 13, 10, '$'
days    db 'Sun$Mon$Tue$Wed$Thu$Fri$Sat$'
year    dw 0
month   db 0
day     db 0
wday    db 0
hms     dw 0, 0
