; cable_talk_sio0.asm at 19200 bit/s: the other end of a cable set to another rate.
%define DIVISOR 6
%include "cable_talk_sio0.asm"
