; slave_timer.asm with a handler that forgets the slave's EOI.
%define NO_SLAVE_EOI
%include "slave_timer.asm"
