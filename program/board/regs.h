// Register addresses and values of the board: the Intel386 EX I/O-port unit, the first
// serial unit (8250/16450 layout) and the master interrupt controller (8259A).
#pragma once

#include "runtime/types.h"

// ---- I/O-port unit: byte registers at 16-bit I/O addresses --------------------------------
constexpr u16 P1CFG = 0xF820;  // port 1 configuration
constexpr u16 P3CFG = 0xF824;  // port 3 configuration
constexpr u16 P1DIR = 0xF864;  // port 1 direction
constexpr u16 P2DIR = 0xF86C;  // port 2 direction
constexpr u16 P3LTC = 0xF872;  // port 3 output latch
constexpr u16 P3DIR = 0xF874;  // port 3 direction

constexpr u8 P1CFG_VALUE = 0x00;
constexpr u8 P1DIR_VALUE = 0xEB;
constexpr u8 P2DIR_VALUE = 0x7F;
constexpr u8 P3CFG_VALUE = 0x3E;
constexpr u8 P3DIR_VALUE = 0xBF;
constexpr u8 P3LTC_VALUE = 0xBF;  // LED bit clear

constexpr u8 LED_BIT = 0x40;  // port 3 bit 6 drives the LED

// ---- First serial unit -------------------------------------------------------------------
constexpr u16 SIO_BASE = 0x3F8;
constexpr u16 SIO_RBR = SIO_BASE + 0;  // read: receive buffer
constexpr u16 SIO_THR = SIO_BASE + 0;  // write: transmit holding
constexpr u16 SIO_DLL = SIO_BASE + 0;  // divisor latch, low byte (high byte at +1), DLAB on
constexpr u16 SIO_IER = SIO_BASE + 1;  // interrupt enable
constexpr u16 SIO_LCR = SIO_BASE + 3;  // line control
constexpr u16 SIO_LSR = SIO_BASE + 5;  // line status

constexpr u8 SIO_IER_NONE = 0x00;
constexpr u8 SIO_IER_RX_DATA = 0x01;  // interrupt on received data
constexpr u8 SIO_LCR_DLAB = 0x80;     // divisor latch access
constexpr u8 SIO_LCR_8N1 = 0x03;      // 8 data bits, no parity, 1 stop bit, DLAB off
constexpr u8 SIO_LSR_DR = 0x01;       // a received byte is waiting
constexpr u8 SIO_LSR_THRE = 0x20;     // transmit holding register empty

constexpr u16 SIO_DIVISOR = 13;

constexpr u8 SIO_VECTOR = 0x0C;  // IRQ 4 through the master controller

// ---- Master interrupt controller ---------------------------------------------------------
constexpr u16 PIC_COMMAND = 0x20;
constexpr u16 PIC_MASK = 0x21;
constexpr u8 PIC_EOI = 0x20;             // non-specific end of interrupt
constexpr u8 PIC_MASK_IRQ4 = 0x10;       // set: IRQ 4 masked

// ---- System timer ------------------------------------------------------------------------
constexpr u8 TICK_VECTOR = 0x1C;  // called by the operating system once per tick

// ---- Bytes ---------------------------------------------------------------------------------
constexpr u8 CR = 0x0D;
constexpr u8 LF = 0x0A;
