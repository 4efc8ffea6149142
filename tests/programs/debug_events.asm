; The 386's debug events, each caught by this program's own INT 1 handler. One line each:
;   icebp ok          F1 calls INT 1 and returns past itself
;   exec ok           DR0 on an instruction, L0: INT 1 before it runs, DR6.B0 set
;   write ok          DR1 on a word, write only: INT 1 after the store, DR6.B1 set
;   read ok           DR2 on a byte, read/write: INT 1 after the load, DR6.B2 set
;   tf ok             TF set by POPF: INT 1 after each instruction until POPF clears it
;   call ok           DR3 on the stack word a CALL pushes: INT 1 at the routine, the CALL done
;   rep ok            DR0 on the 6th byte a REP STOSB of 10 stores: INT 1 at the REP, CX = 4
;   entry ok          DR1 on the FLAGS an INT 60h pushes: INT 1 before its handler's first instruction
;   gd ok             DR7.GD: INT 1 before the next MOV DRn, DR6.BD set and GD cleared for the handler
;   regs ok           DR0-DR3, DR6 and DR7 hold what was written; DR4/DR5 are DR6/DR7
; A check that fails prints "<name> bad" instead. Ends with status 0.
        org 100h
        cpu 386

start:
        xor ax, ax
        mov es, ax
        mov ax, [es:4]              ; keep vector 1
        mov [old1], ax
        mov ax, [es:6]
        mov [old1 + 2], ax
        cli
        mov word [es:4], handler
        mov [es:6], cs
        sti

; ---- icebp
        mov word [hits], 0
        icebp
after_icebp:
        cmp word [hits], 1
        jne icebp_bad
        cmp word [last_ip], after_icebp
        jne icebp_bad
        mov si, msg_icebp
        call ok
        jmp exec_test
icebp_bad:   mov si, msg_icebp
        call bad

; ---- execute breakpoint: the handler turns it off (a real-mode IRET cannot set RF)
exec_test:
        mov word [hits], 0
        mov word [disable], 1
        xor eax, eax
        mov dr6, eax
        xor eax, eax
        mov ax, cs
        shl eax, 4
        add eax, target
        mov dr0, eax
        mov eax, 1                  ; L0, execute, length 1
        mov dr7, eax
        mov cx, 5
target: inc cx
        cmp word [hits], 1
        jne exec_bad
        cmp word [last_ip], target
        jne exec_bad
        cmp cx, 6                   ; ran once, after the handler
        jne exec_bad
        test byte [last_dr6], 1
        jz exec_bad
        mov si, msg_exec
        call ok
        jmp write_test
exec_bad:   mov si, msg_exec
        call bad

; ---- data breakpoint on writes
write_test:
        mov word [hits], 0
        mov word [disable], 1
        xor eax, eax
        mov dr6, eax
        xor eax, eax
        mov ax, ds
        shl eax, 4
        add eax, watched + 1        ; inside the word: its low bit is ignored
        mov dr1, eax
        mov eax, 0x00500004         ; L1, R/W1 01, LEN1 01
        mov dr7, eax
        mov ax, [watched]           ; a read: no trap
        cmp word [hits], 0
        jne write_bad
        mov word [watched], 1234h
after_write:
        cmp word [hits], 1
        jne write_bad
        cmp word [last_ip], after_write
        jne write_bad
        test byte [last_dr6], 2
        jz write_bad
        mov si, msg_write
        call ok
        jmp read_test
write_bad:   mov si, msg_write
        call bad

; ---- data breakpoint on reads and writes
read_test:
        mov word [hits], 0
        mov word [disable], 1
        xor eax, eax
        mov dr6, eax
        xor eax, eax
        mov ax, ds
        shl eax, 4
        add eax, watched2
        mov dr2, eax
        mov eax, 0x03000010         ; L2, R/W2 11, LEN2 00
        mov dr7, eax
        mov al, [watched2]
after_read:
        cmp word [hits], 1
        jne read_bad
        cmp word [last_ip], after_read
        jne read_bad
        test byte [last_dr6], 4
        jz read_bad
        mov si, msg_read
        call ok
        jmp tf_test
read_bad:   mov si, msg_read
        call bad

; ---- the trap flag
tf_test:
        mov word [hits], 0
        mov word [disable], 0
        xor eax, eax
        mov dr7, eax
        mov dr6, eax
        pushf
        pop ax
        or ax, 100h
        push ax
        popf                        ; TF from here: the trap comes after the next one
        nop                         ; 1
        nop                         ; 2
        pushf                       ; 3: pushes TF set
        pop bx                      ; 4
        mov ax, bx                  ; 5
        and ax, 0FEFFh              ; 6
        mov ecx, dr7                ; 7: carried out by the CPU, traps all the same
        push ax                     ; 8
        popf                        ; 9: TF was set as it began
after_tf:
        nop
        cmp word [hits], 9
        jne tf_bad
        cmp word [last_ip], after_tf
        jne tf_bad
        test bx, 100h
        jz tf_bad
        test byte [last_dr6 + 1], 40h   ; BS
        jz tf_bad
        mov si, msg_tf
        call ok
        jmp call_test
tf_bad:   mov si, msg_tf
        call bad

; ---- a data breakpoint on what a CALL pushes
call_test:
        mov word [hits], 0
        mov word [disable], 1
        xor eax, eax
        mov dr6, eax
        mov ax, ss
        shl eax, 4
        xor ebx, ebx
        mov bx, sp
        sub bx, 2                   ; where the return address goes
        add eax, ebx
        mov dr3, eax
        mov eax, 0x50000040         ; L3, R/W3 01, LEN3 01
        mov dr7, eax
        mov [sp_before], sp
        call routine
after_call:
        cmp word [hits], 1
        jne call_bad
        cmp word [last_ip], routine
        jne call_bad
        cmp word [in_routine], 1
        jne call_bad
        test byte [last_dr6], 8
        jz call_bad
        mov si, msg_call
        call ok
        jmp rep_test
call_bad:   mov si, msg_call
        call bad
        jmp rep_test

; ---- a data breakpoint inside a repeated store: the trap comes between two iterations
rep_test:
        mov word [hits], 0
        mov word [disable], 1
        xor eax, eax
        mov dr6, eax
        mov ax, ds
        shl eax, 4
        add eax, filled + 5
        mov dr0, eax
        mov eax, 00010001h          ; L0, R/W0 01, LEN0 00
        mov dr7, eax
        push ds
        pop es
        mov di, filled
        mov cx, 10
        mov al, 'x'
        cld
rep_at: rep stosb
        cmp word [hits], 1
        jne rep_bad
        cmp word [last_ip], rep_at
        jne rep_bad
        cmp word [last_cx], 4
        jne rep_bad
        cmp cx, 0
        jne rep_bad
        cmp byte [filled + 9], 'x'
        jne rep_bad
        mov si, msg_rep
        call ok
        jmp entry_test
rep_bad:   mov si, msg_rep
        call bad
        jmp entry_test

; ---- a data breakpoint on what an interrupt's entry pushes
entry_test:
        cli
        xor ax, ax
        mov es, ax
        mov word [es:60h * 4], int60
        mov [es:60h * 4 + 2], cs
        sti
        mov word [hits], 0
        mov word [disable], 1
        mov word [in_int60], 0
        xor eax, eax
        mov dr6, eax
        mov ax, ss
        shl eax, 4
        xor ebx, ebx
        mov bx, sp
        sub bx, 2                   ; where INT 60h puts FLAGS
        add eax, ebx
        mov dr1, eax
        mov eax, 00500004h          ; L1, R/W1 01, LEN1 01
        mov dr7, eax
        int 60h
        cmp word [hits], 1
        jne entry_bad
        cmp word [last_ip], int60
        jne entry_bad
        cmp word [in_int60], 1
        jne entry_bad
        test byte [last_dr6], 2
        jz entry_bad
        mov si, msg_entry
        call ok
        jmp gd_test
entry_bad:   mov si, msg_entry
        call bad
        jmp gd_test

; ---- general detect
gd_test:
        mov word [hits], 0
        mov word [disable], 0
        xor eax, eax
        mov dr6, eax
        mov eax, 00002000h          ; GD
        mov dr7, eax
gd_at:  mov ebx, dr0                ; faults first; runs once the handler returns
        cmp word [hits], 1
        jne gd_bad
        cmp word [last_ip], gd_at
        jne gd_bad
        test byte [last_dr6 + 1], 20h   ; BD
        jz gd_bad
        mov eax, dr7                ; GD was cleared
        test eax, 2000h
        jnz gd_bad
        mov si, msg_gd
        call ok
        jmp regs_test
gd_bad:   mov si, msg_gd
        call bad
        jmp regs_test

int60:  inc word [cs:in_int60]
        iret

; Checks that it was called as a CALL calls: the return address on the stack, SP below it.
routine:
        mov bp, sp
        mov ax, [sp_before]
        sub ax, 2
        cmp bp, ax
        jne .out
        cmp word [bp], after_call
        jne .out
        mov word [in_routine], 1
.out:   ret

; ---- read back
regs_test:
        mov eax, 11111111h
        mov dr0, eax
        mov eax, 22222222h
        mov dr1, eax
        mov eax, 33333333h
        mov dr2, eax
        mov eax, 44444444h
        mov dr3, eax
        mov eax, 0FFFF4FF1h
        mov dr6, eax
        mov eax, 00000300h          ; LE and GE only: no breakpoint
        mov dr7, eax
        xor eax, eax
        mov ebx, dr0
        cmp ebx, 11111111h
        jne regs_bad
        mov ebx, dr1
        cmp ebx, 22222222h
        jne regs_bad
        mov ebx, dr2
        cmp ebx, 33333333h
        jne regs_bad
        mov ebx, dr3
        cmp ebx, 44444444h
        jne regs_bad
        mov ebx, dr6
        cmp ebx, 0FFFF4FF1h
        jne regs_bad
        mov ebx, dr4
        cmp ebx, 0FFFF4FF1h
        jne regs_bad
        mov ebx, dr7
        cmp ebx, 00000300h
        jne regs_bad
        mov ebx, dr5
        cmp ebx, 00000300h
        jne regs_bad
        mov si, msg_regs
        call ok
        jmp done
regs_bad:   mov si, msg_regs
        call bad

done:
        xor eax, eax
        mov dr7, eax
        cli
        xor ax, ax
        mov es, ax
        mov ax, [old1]
        mov [es:4], ax
        mov ax, [old1 + 2]
        mov [es:6], ax
        sti
        mov ax, 4C00h
        int 21h

; The INT 1 handler: counts, keeps the return IP and DR6, and turns breakpoints off when told.
handler:
        push bp
        mov bp, sp
        push eax
        inc word [cs:hits]
        mov ax, [bp + 2]
        mov [cs:last_ip], ax
        mov [cs:last_cx], cx
        mov eax, dr6
        mov [cs:last_dr6], eax
        cmp word [cs:disable], 0
        je .out
        xor eax, eax
        mov dr7, eax
.out:   pop eax
        pop bp
        iret

; Prints the name at SI, then " ok" or " bad".
ok:     call name
        mov dx, s_ok
        jmp say
bad:    call name
        mov dx, s_bad
say:    mov ah, 9
        int 21h
        ret
name:   mov dx, si
        mov ah, 9
        int 21h
        ret

msg_icebp db "icebp$"
msg_exec  db "exec$"
msg_write db "write$"
msg_read  db "read$"
msg_tf    db "tf$"
msg_regs  db "regs$"
msg_call  db "call$"
msg_rep   db "rep$"
msg_entry db "entry$"
msg_gd    db "gd$"
s_ok      db " ok", 13, 10, "$"
s_bad     db " bad", 13, 10, "$"
old1      dd 0
hits      dw 0
last_ip   dw 0
last_dr6  dd 0
disable   dw 0
sp_before dw 0
last_cx   dw 0
in_int60  dw 0
filled    times 10 db 0
in_routine dw 0
          align 2
watched   dw 0
watched2  db 0
