; Asks the 8259A to rotate priorities on a non-specific EOI (OCW2 A0h), which the board's PIC
; does not model, and ends. The board must say so.
        org 100h
        mov al, 0A0h
        out 20h, al
        int 20h
