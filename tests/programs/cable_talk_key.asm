; cable_talk.asm that, once the line has come, waits for a key on the console and prints it:
; on two boards, a key typed to one of them ends that one alone.
%define KEY_TO_END
%include "cable_talk.asm"
