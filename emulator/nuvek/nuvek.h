// The stand-in for NUVEK, the board's DOS-compatible operating system: what a program finds
// when it starts (a PSP, an environment, the interrupt vectors, memory blocks, the console on
// the first serial port) and the INT 21h services it calls.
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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "machine/far_ptr.h"
#include "machine/io_bus.h"
#include "machine/probe.h"
#include "nuvek/mz.h"

namespace exboard {

class Cpu;

// What NUVEK keeps between two calls: the vectors it booted with, its index of memory
// blocks, the console service that waits and what it still has to send, as a value.
struct NuvekState {
    FarPtr boot_vectors_[256];
    std::set<std::string> reported_;
    int exit_status_ = 0;
    int termination_type_ = 0;
    std::uint16_t psp_ = 0;   // Nuvek::PSP_SEGMENT from its constructor on
    // The memory control blocks, by segment, as the chain in memory has them, so that a call
    // does not walk thousands of them. Below blocks_from_ the chain is read again at each call
    // (a few blocks: NUVEK's, the environment, the program's); from there on, once a program
    // has made many blocks, a note on every store there tells when one lands on a block's
    // header, and only that block is read again (the chain from it, until it comes back to a
    // block known as it is). Nothing else needs to walk it.
    struct Block {
        char kind;
        std::uint16_t owner, size;
        bool operator==(const Block& o) const { return kind == o.kind && owner == o.owner && size == o.size; }
    };
    std::map<std::uint16_t, Block> blocks_;
    // The free blocks' sizes by the paragraph of their MCB (-1: none there), as a tree of
    // maxima, so that the first fit and the largest block are found in 16 steps.
    std::vector<std::int32_t> free_sizes_ = std::vector<std::int32_t>(2 * 0x10000, -1);
    // Free blocks that may have a free neighbour: only those are looked at for joining.
    std::set<std::uint16_t> join_candidates_;
    std::vector<bool> block_heads_ = std::vector<bool>(0x10000);   // paragraphs that hold one of blocks_
    bool blocks_noted_ = false;                // the stores from blocks_from_ up are noted
    bool blocks_valid_ = false;                // blocks_ from blocks_from_ up agree with memory,
    std::set<std::uint16_t> stored_heads_;     // but for the headers stored onto since
    std::int32_t noted_break_ = -1;            // and the break there, when the chain had one
    std::uint16_t blocks_from_ = 0;

    // The INT 21h call being served, for messages.
    std::uint8_t call_function_ = 0;
    std::uint16_t call_cs_ = 0, call_ip_ = 0;

    // A service that waits (a console byte, the transmitter): its state between the
    // retries of the gate, which come with the same function and stack frame.
    struct Pending {
        std::uint8_t function = 0;
        bool flushed = false;          // 0Ch: the type-ahead is gone already
        bool ctrl_c = false;           // "^C" is going out; INT 23h comes next
        std::uint16_t done = 0;        // 40h: bytes of the call written so far
        std::vector<std::uint8_t> line;  // 0Ah, 3Fh: the line so far (01h: the byte read)
        bool lf_sent = false;          // 3Fh from CON: the LF after the line's CR is queued
        bool wrote = false;            // the call's output is queued (01h, 02h, 06h, 09h) or its
                                       // line has ended (0Ah, 3Fh)
    };
    Pending pending_;                  // the call being served now
    std::map<std::uint32_t, Pending> waiting_calls_;   // by the linear address of their frame
    std::string out_;                  // console bytes a service still has to send
    std::size_t out_done_ = 0;
    // The line read from CON by 3Fh that the program has not taken yet (DOS keeps the rest
    // of a line for the next read).
    std::vector<std::uint8_t> con_line_;
    // Where the stack was when INT 23h was called, to tell IRET from RETF.
    std::uint16_t break_sp_ = 0;
    // The exit code a child left for 4Dh; no program here starts another, so it stays 0.
    std::uint16_t child_status_ = 0;
};

class Nuvek : private NuvekState {
public:
    // Where NUVEK lives and where it loads a program.
    static constexpr std::uint16_t SEGMENT = 0x0070;      // resident code and data
    static constexpr std::uint16_t FIRST_MCB = 0x00A0;    // the memory arena starts behind it
    static constexpr std::uint16_t ENV_SEGMENT = 0x07F7;  // the program's environment
    static constexpr std::uint16_t ENV_PARAGRAPHS = 8;
    static constexpr std::uint16_t PSP_SEGMENT = 0x0800;  // the program's PSP
    static constexpr std::uint16_t MEMORY_TOP_SEGMENT = 0xA000;
    // Owner of the arena's blocks that are NUVEK's own.
    static constexpr std::uint16_t SYSTEM_OWNER = 0x0008;
    // Private gate interrupts from NUVEK's stubs to the host.
    static constexpr std::uint8_t GATE_DOS = 0xE0;
    static constexpr std::uint8_t GATE_EXIT = 0xE1;
    static constexpr std::uint8_t GATE_BREAK_RETURN = 0xE3;   // back from the program's INT 23h
    // At the gate, SS:SP holds the frame of the program's INT 21h: the words IP, CS and FLAGS
    // this far above SP, each offset wrapping in the stack segment (real_linear's delta).
    static constexpr int FRAME_IP = 0, FRAME_CS = 2, FRAME_FLAGS = 4;
    // The console's serial line set-up at boot.
    static constexpr std::uint16_t CONSOLE_PORT = 0x3F8;
    static constexpr std::uint16_t PIC_PORT = 0x20;
    static constexpr std::uint16_t TIMER_PORT = 0x40;   // the timer unit's counter 0
    static constexpr std::uint16_t CONSOLE_DIVISOR = 13;
    static constexpr std::uint16_t CONSOLE_RING_SIZE = 256;
    // What INT 21h 30h reports: DOS 5.00.
    static constexpr std::uint8_t VERSION_MAJOR = 5, VERSION_MINOR = 0;
    // Date and time count from here: Monday, 1 January 1990, 00:00:00 at power-on.
    static constexpr std::uint16_t EPOCH_YEAR = 1990;

    struct Host {
        std::function<void(const std::string&)> diagnostic;
        std::function<void(const ProbeEvent&)> probe;
        std::function<vtime()> now;
        std::uint64_t cpu_ips = 5'000'000;   // instructions a second: virtual time to the clock
        // Counter 0's count for the tick at the timer's clock (0: the full range).
        std::uint16_t tick_count = 12500;
    };

    Nuvek(Cpu& cpu, IoBus& bus, Host host);

    // Lays out the vector table and the resident code, sets the tick's count into the square
    // wave the boot firmware left running on counter 0, sets the console's serial line to
    // 8N1 at divisor 13 with the receive interrupt on, and unmasks IRQ0 and IRQ4.
    void boot();
    // Builds the PSP and copies the program behind it; CS = DS = ES = SS = PSP, IP = 0x100,
    // SP = 0xFFFE with a zero word on the stack. The program owns all free memory.
    // `dos_name` goes into the environment (e.g. "HELLO.COM").
    void load(const std::vector<std::uint8_t>& image, const std::string& dos_name = "PROGRAM.COM");
    // Loads a checked MZ executable (see check_mz): PSP, image behind it, relocations applied,
    // SS:SP and CS:IP from the header, DS = ES = PSP.
    void load_exe(const ExeImage& exe, const std::string& dos_name = "PROGRAM.EXE");

    enum class GateResult { Done, Wait, Exit };
    // Runs the INT 21h service the program asked for. Wait: the service cannot finish yet
    // (no console byte, transmitter busy); the stub's gate instruction is run again later.
    GateResult service_dos();
    GateResult service_exit20();
    // The program's Ctrl-C handler (INT 23h) has returned: the call goes on or the program ends.
    GateResult service_break_return();
    // The gates NUVEK's stubs use, and running the one that was hit.
    static bool is_gate(std::uint32_t intno) {
        return intno == GATE_DOS || intno == GATE_EXIT || intno == GATE_BREAK_RETURN;
    }
    GateResult service_gate(std::uint32_t intno);
    int exit_status() const { return exit_status_; }
    // How the program ended, as INT 21h 4Dh gives it: 0 normally, 1 by Ctrl-C.
    int termination_type() const { return termination_type_; }

    FarPtr boot_vector(std::uint8_t number) const { return boot_vectors_[number]; }
    // Console bytes the receive handler has collected and nobody has read yet.
    std::size_t console_pending() const;
    // Memory written from outside the program (a debugger, a test): the memory blocks' index
    // takes note when it lands on a memory control block.
    void memory_written(std::uint32_t linear, std::size_t size);

    // Read out and put back. The state goes with the memory of the same moment, whose
    // blocks and console ring it describes.
    using State = NuvekState;
    State state() const { return *this; }
    void restore(const State& s);
    // Offset of the harness's return trap in the PSP, and the gate it goes through (INT E2h).
    static constexpr std::uint16_t PSP_CALL_TRAP = 0x00FC;
    static constexpr std::uint8_t GATE_CALL_TRAP = 0xE2;

private:
    std::uint32_t linear(std::uint16_t off) const { return real_linear(SEGMENT, off); }
    void report_unknown(std::uint8_t function, std::uint16_t cs, std::uint16_t ip);
    void report_once(const std::string& key, const std::string& message);
    void set_caller_flag(std::uint16_t flag, bool set);
    void set_caller_carry(bool carry) { set_caller_flag(0x0001, carry); }
    GateResult fail(std::uint16_t error);   // carry set, AX = the DOS error code

    // Memory as a service addresses it, by segment and offset: the offset wraps within its
    // segment (offset FFFFh is followed by 0000h of the same segment), as the CPU's own
    // addressing does, so DS:DX + n is never taken as a linear sum. The board has no memory
    // past 1 MiB (FFFF:0010 and up): a byte there reads as FFh and a write to it is lost,
    // said once on stderr with the call that did it.
    std::uint8_t far_read8(std::uint16_t seg, std::uint16_t off);
    void far_write8(std::uint16_t seg, std::uint16_t off, std::uint8_t v);
    std::uint16_t far_read16(std::uint16_t seg, std::uint16_t off);
    void far_write16(std::uint16_t seg, std::uint16_t off, std::uint16_t v);
    void report_past_memory(std::uint16_t seg, std::uint16_t off, bool write);
    void set_al(std::uint8_t v);

    // The console.
    int peek_console() const;          // the next byte waiting, or -1
    std::uint8_t take_console();
    void flush_console();
    void queue_output(const std::string& bytes) { out_.append(bytes); }
    bool drain_output();               // false: the transmitter is busy, call again
    GateResult console_write(std::uint16_t count, std::uint16_t seg, std::uint16_t off);
    // DOS's Ctrl-C check on the byte at the head of the type-ahead (for output services).
    bool ctrl_c_waiting();
    GateResult begin_ctrl_c();
    GateResult read_char(bool echo, bool check_break);
    GateResult direct_console();
    GateResult buffered_input();
    // One line edited as 0Ah does it, ending in CR; true once it has ended.
    bool edit_line(std::uint8_t capacity, GateResult* result);
    GateResult handle_read();
    GateResult handle_write();
    GateResult ioctl();
    GateResult get_date();
    GateResult get_time();

    // Memory blocks.
    void build_arena(std::uint16_t program_paragraphs);
    void write_mcb(std::uint16_t seg, char kind, std::uint16_t owner, std::uint16_t size, const char* name);
    GateResult allocate();
    GateResult free_block();
    GateResult resize_block();
    // The chain as it is in memory, into blocks_; false when it is broken (at *broken: the
    // blocks before it are in blocks_ as they are).
    bool sync_blocks(std::uint16_t* broken = nullptr);
    bool read_blocks_from(std::uint16_t seg, std::uint16_t* broken);
    bool reread_blocks_from(std::uint16_t seg, std::uint16_t* broken);
    void header_stored(std::uint32_t linear, std::size_t size);
    void note_block(std::uint16_t seg, char kind, std::uint16_t owner, std::uint16_t size);
    void drop_block(std::uint16_t seg);
    void store_block(std::uint16_t seg, char kind, std::uint16_t owner, std::uint16_t size);
    void join_free_blocks();
    void split_block(std::uint16_t seg, std::uint16_t size);
    static void on_store(void* self, std::uint32_t linear, unsigned size);
    void write_psp(std::uint16_t psp, std::uint16_t memory_end, const std::string& dos_name);
    void write_environment(const std::string& dos_name);

    void set_free_size(std::uint16_t seg, std::int32_t size);
    std::int32_t first_fit(std::uint16_t wanted) const;   // the MCB's segment, or -1
    static constexpr std::size_t MAX_STORED_HEADS = 256;
    static constexpr std::size_t BLOCKS_BEFORE_NOTES = 64;   // a chain this long is walked each time
    static constexpr std::size_t BLOCKS_WALKED = 16;         // the blocks read again at each call
    static constexpr std::size_t MAX_WAITING_CALLS = 16;

    Cpu& cpu_;
    IoBus& bus_;
    Host host_;
    // The lowest address from which guest stores are noted (on_store); none are when it is
    // past memory. Wiring, not state: the hook stays once made.
    std::uint32_t stores_noted_from_ = 0xFFFFFFFFu;
    void note_stores_from(std::uint16_t seg);
};

}  // namespace exboard
