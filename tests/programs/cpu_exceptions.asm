; CPU exceptions taken by this program's own handlers, as a 386 raises them: each handler
; checks that the return address is the faulting instruction and steps past it (the length
; is in BX). One line each: "div ok" (divide error, vector 0), "bound ok" (5), "cpuid ok"
; (invalid opcode, 6: a 486 instruction), "ud2 ok" (6), "x87 ok" (coprocessor not
; available, 7: the board has none), "callf ok" and "jmpf ok" (6: FF /3 and FF /5 take a
; memory operand only; the first starts a block, the second stands in the middle of one);
; "<name> bad" when a check fails. Ends with status 0.
        org 100h
        cpu 686

start:
        xor ax, ax
        mov es, ax
        mov di, saved
        mov si, 0                   ; vectors 0..7 kept
        mov cx, 16
.keep:  mov ax, [es:si]
        mov [di], ax
        add si, 2
        add di, 2
        loop .keep
        cli
        mov word [es:0 * 4], handler
        mov [es:0 * 4 + 2], cs
        mov word [es:5 * 4], handler
        mov [es:5 * 4 + 2], cs
        mov word [es:6 * 4], handler
        mov [es:6 * 4 + 2], cs
        mov word [es:7 * 4], handler
        mov [es:7 * 4 + 2], cs
        sti

        mov word [hits], 0
        mov word [expect], div_at
        mov bx, 2
        xor dx, dx
        mov ax, 1
        xor cl, cl
div_at: div cl
        mov si, msg_div
        call report

        mov word [hits], 0
        mov word [expect], bound_at
        mov bx, 4
        mov ax, 9
bound_at: bound ax, [limits]
        mov si, msg_bound
        call report

        mov word [hits], 0
        mov word [expect], cpuid_at
        mov bx, 2
        xor eax, eax
cpuid_at: cpuid
        mov si, msg_cpuid
        call report

        mov word [hits], 0
        mov word [expect], ud2_at
        mov bx, 2
ud2_at: ud2
        mov si, msg_ud2
        call report

        mov word [hits], 0
        mov word [expect], x87_at
        mov bx, 2
x87_at: fninit
        mov si, msg_x87
        call report

        mov word [hits], 0
        mov word [expect], callf_at
        mov bx, 2
        jmp callf_at
callf_at: db 0FFh, 0D8h             ; call far ax
        mov si, msg_callf
        call report

        mov word [hits], 0
        mov word [expect], jmpf_at
        mov bx, 2
        mov ax, 1
        add ax, ax
jmpf_at: db 0FFh, 0EBh              ; jmp far bx
        mov si, msg_jmpf
        call report

        cli
        xor ax, ax
        mov es, ax
        mov si, saved
        mov di, 0
        mov cx, 16
.back:  mov ax, [si]
        mov [es:di], ax
        add si, 2
        add di, 2
        loop .back
        sti
        mov ax, 4C00h
        int 21h

; Counts, checks the return IP and steps BX bytes past it.
handler:
        push bp
        mov bp, sp
        inc word [cs:hits]
        mov bp, [bp + 2]
        cmp bp, [cs:expect]
        je .same
        mov word [cs:wrong], 1
.same:  mov bp, sp
        add [bp + 2], bx
        pop bp
        iret

; "<name> ok" when the handler ran once at the right place.
report:
        mov dx, si
        mov ah, 9
        int 21h
        mov dx, s_ok
        cmp word [hits], 1
        jne .bad
        cmp word [wrong], 0
        je .say
.bad:   mov dx, s_bad
.say:   mov word [wrong], 0
        mov ah, 9
        int 21h
        ret

msg_div   db "div$"
msg_bound db "bound$"
msg_cpuid db "cpuid$"
msg_ud2   db "ud2$"
msg_x87   db "x87$"
msg_callf db "callf$"
msg_jmpf  db "jmpf$"
s_ok      db " ok", 13, 10, "$"
s_bad     db " bad", 13, 10, "$"
limits    dw 0, 5
hits      dw 0
expect    dw 0
wrong     dw 0
saved     times 16 dw 0
