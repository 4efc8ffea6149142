; A MOV DR7 that the instruction before it, in the same block, writes over. The 386 has
; already fetched it and runs it as it was; the emulator runs the block as it was translated.
; The exit status is DR7's low byte read back: 1 when the write took effect.
        org 100h
        mov [scratch], al       ; a first store into the page: the later ones go unchecked
        jmp short go            ; ends the block
go:     mov edi, 1              ; L0: an execute breakpoint at DR0 (linear 0, never run)
        mov byte [over], 90h
over:   mov dr7, edi
        mov eax, dr7
        mov ah, 4Ch
        int 21h
scratch: db 0
