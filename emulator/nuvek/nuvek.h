// The stand-in for NUVEK, the board's DOS-compatible operating system: what a .COM program
// finds when it starts (a PSP, the interrupt vectors, the console on the first serial port)
// and the INT 21h services it calls.
//
// The interrupt-level parts are guest code in guest memory, as on the board: the timer
// interrupt (vector 0x08) calls INT 1Ch and then sends the PIC its end of interrupt; the
// console's receive handler (vector 0x0C) collects the serial unit's bytes in a ring in
// NUVEK's data. So a program that takes vector 0x0C over makes the console deaf until it
// puts the vector back. INT 21h and INT 20h enter resident stubs that pass to the host
// through a private gate interrupt.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "machine/far_ptr.h"
#include "machine/io_bus.h"
#include "machine/probe.h"

namespace exboard {

class Cpu;

class Nuvek {
public:
    // Where NUVEK lives and where it loads a program.
    static constexpr std::uint16_t SEGMENT = 0x0070;      // resident code and data
    static constexpr std::uint16_t PSP_SEGMENT = 0x0800;  // the program's PSP
    static constexpr std::uint16_t MEMORY_TOP_SEGMENT = 0xA000;
    // Private gate interrupts from NUVEK's stubs to the host.
    static constexpr std::uint8_t GATE_DOS = 0xE0;
    static constexpr std::uint8_t GATE_EXIT = 0xE1;
    // The console's serial line set-up at boot.
    static constexpr std::uint16_t CONSOLE_PORT = 0x3F8;
    static constexpr std::uint16_t CONSOLE_DIVISOR = 13;
    static constexpr std::uint16_t CONSOLE_RING_SIZE = 256;

    struct Host {
        std::function<void(const std::string&)> diagnostic;
        std::function<void(const ProbeEvent&)> probe;
        std::function<vtime()> now;
    };

    Nuvek(Cpu& cpu, IoBus& bus, Host host);

    // Lays out the vector table and the resident code, sets the console's serial line to
    // 8N1 at divisor 13 with the receive interrupt on, and unmasks IRQ0 and IRQ4.
    void boot();
    // Builds the PSP and copies the program behind it; CS = DS = ES = SS = PSP, IP = 0x100,
    // SP = 0xFFFE with a zero word on the stack.
    void load(const std::vector<std::uint8_t>& image);

    enum class GateResult { Done, Wait, Exit };
    // Runs the INT 21h service the program asked for. Wait: the service cannot finish yet
    // (no console byte, transmitter busy); the stub's gate instruction is run again later.
    GateResult service_dos();
    GateResult service_exit20();
    int exit_status() const { return exit_status_; }

    FarPtr boot_vector(std::uint8_t number) const { return boot_vectors_[number]; }
    // Console bytes the receive handler has collected and nobody has read yet.
    std::size_t console_pending() const;
    // Offset of the harness's return trap in the PSP.
    static constexpr std::uint16_t PSP_CALL_TRAP = 0x00FC;

private:
    std::uint32_t linear(std::uint16_t off) const { return (static_cast<std::uint32_t>(SEGMENT) << 4) + off; }
    void report_unknown(std::uint8_t function, std::uint16_t cs, std::uint16_t ip);
    void set_caller_carry(bool carry);
    GateResult console_write();

    Cpu& cpu_;
    IoBus& bus_;
    Host host_;
    FarPtr boot_vectors_[256];
    std::set<std::uint8_t> reported_;
    int exit_status_ = 0;
    // A console write in progress: how many bytes of the present call have gone out.
    bool write_active_ = false;
    std::uint16_t write_done_ = 0;
    // A console read waiting for its byte (reported once, not at every retry).
    bool waiting_input_ = false;
};

}  // namespace exboard
