// Port input and output and the CPU interrupt flag.
#pragma once

#include "runtime/types.h"

// Ports below 0x100 may be named as an immediate; the others go through DX.
[[gnu::always_inline]] inline void outb(u16 port, u8 value)
{
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

// One 16-bit output: low byte to `port`, high byte to `port + 1`, in a single instruction.
[[gnu::always_inline]] inline void outw(u16 port, u16 value)
{
    asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
}

[[gnu::always_inline]] inline u8 inb(u16 port)
{
    u8 value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

// The "memory" clobber keeps the compiler from moving loads and stores of shared data across
// the boundary, so whatever sits between the two is seen as one step by interrupt handlers.
[[gnu::always_inline]] inline void cpu_disable_interrupts()
{
    asm volatile("cli" : : : "memory");
}

[[gnu::always_inline]] inline void cpu_enable_interrupts()
{
    asm volatile("sti" : : : "memory");
}
