; A line editor: a prompt, a name read with INT 21h function 0Ah (at most 10 characters and
; the Enter), a greeting written with function 40h; the status is the name's length.
        org 100h
        mov dx, prompt
        mov ah, 09h
        int 21h
        mov dx, buffer
        mov ah, 0Ah
        int 21h
        mov dx, hello           ; 0Ah echoes the Enter as CR only
        mov ah, 09h
        int 21h
        mov bx, 1               ; standard output
        xor ch, ch
        mov cl, [buffer + 1]
        mov dx, buffer + 2
        mov ah, 40h
        int 21h
        mov dx, bang
        mov ah, 09h
        int 21h
        mov al, [buffer + 1]
        mov ah, 4Ch
        int 21h
prompt  db 'Your name: $'
hello   db 10, 'Hello, $'
bang    db '!', 13, 10, '$'
buffer  db 11, 0
        times 11 db 0
