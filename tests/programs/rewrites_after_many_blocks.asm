; Writes over a routine it ran long before, after running more blocks than the CPU keeps
; decoded: prints "A", then (once the routine's byte is changed) must print "B".
        org 100h
        jmp start
show:   mov dl, 'A'             ; the immediate at show+1 is rewritten
        mov ah, 2
        int 21h
        ret
data:   db 0
start:  mov byte [data], 1      ; a store into the routine's page before it runs
        call show
%rep 4200                               ; that many blocks of one instruction each
        jmp short $+2
%endrep
        mov byte [show+1], 'B'
        call show
        mov ax, 4C00h
        int 21h
