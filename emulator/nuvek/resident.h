// NUVEK's resident code and data, as bytes placed in guest memory at Nuvek::SEGMENT.
#pragma once
#include <cstdint>
#include <vector>

namespace exboard::resident {

// Offsets in NUVEK's segment.
constexpr std::uint16_t TIMER_HANDLER = 0x0000;     // vector 0x08
constexpr std::uint16_t USER_TICK = 0x0010;         // vector 0x1C: a lone iret
constexpr std::uint16_t IRET_STUB = 0x0011;         // every vector nobody claims
constexpr std::uint16_t IRQ_EOI_STUB = 0x0012;      // other hardware IRQs: EOI and return
constexpr std::uint16_t CONSOLE_RX_HANDLER = 0x0020;  // vector 0x0C
constexpr std::uint16_t DOS_ENTRY = 0x0060;         // vector 0x21
constexpr std::uint16_t DOS_GATE = 0x0061;          //   its gate instruction
constexpr std::uint16_t EXIT_ENTRY = 0x0068;        // vector 0x20 (and 0x22, the terminate address)
constexpr std::uint16_t BREAK_CALL = 0x0070;        // where a service that saw Ctrl-C calls INT 23h
constexpr std::uint16_t DEFAULT_BREAK = 0x0078;     // vector 0x23: ends the program
constexpr std::uint16_t CRITICAL_ERROR = 0x007C;    // vector 0x24: fails the call
constexpr std::uint16_t RING_HEAD = 0x0100;         // console ring: next byte to read
constexpr std::uint16_t RING_TAIL = 0x0102;         //   next free place
constexpr std::uint16_t RING_BUFFER = 0x0200;       //   256 bytes
constexpr std::uint16_t SIZE = 0x0300;

// The whole image, SIZE bytes, with the ring empty.
std::vector<std::uint8_t> image();

// NUVEK's names for its entry points and data, for a debugger: code entered through an
// interrupt (the vector's IRET frame on the stack at its first byte), or data.
struct Name {
    const char* name;
    std::uint16_t offset;
    std::uint16_t size;
    enum class Kind { InterruptEntry, Code, Data } kind;
};
const std::vector<Name>& names();

}  // namespace exboard::resident
