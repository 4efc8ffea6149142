; cable_talk.asm on the first serial unit (SIO0 at 3F8h), whose line is also the console's:
; what it prints crosses the cable too, after the other end has read its line.
%define CABLE_BASE 3F8h
%define SHARED_WITH_CONSOLE
%include "cable_talk.asm"
