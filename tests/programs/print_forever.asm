; Prints one line, "first line", and then lines of filler for ever, each one unlike the lines
; near it (a digit and a letter that turn over at 10 and 26 lines), at the line's full rate.
; A run of it outgrows any history of what reached the terminal.
        org 100h

start:
        mov dx, first
        mov ah, 9
        int 21h
again:
        mov dx, filler
        mov ah, 9
        int 21h
        inc byte [digit]
        cmp byte [digit], '9'
        jbe .letter
        mov byte [digit], '0'
.letter:
        inc byte [letter]
        cmp byte [letter], 'Z'
        jbe again
        mov byte [letter], 'A'
        jmp again

first   db "first line", 13, 10, "$"
filler  db "filler line "
digit   db "0"
letter  db "A", " of text that goes on", 13, 10, "$"
