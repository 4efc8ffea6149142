// What a debugger (the GDB stub, the teaching monitor) plugs into the board: why the board
// stopped for it, and the interface the run loop calls while a debugger is attached.
//
// A held board runs no instruction and lets no virtual time pass: Board::run_for() and
// run_until() return at once (after serving the debugger for a moment of wall time), so the
// front end that drives the board stays responsive and time stands still for everything on it.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace exboard {

struct DebugStop {
    enum class Why {
        Requested,    // someone asked (gdb's Ctrl-C, a debugger attaching, the monitor)
        Start,        // held before the first instruction (exboard -S)
        Breakpoint,   // before an instruction at a breakpoint
        Watchpoint,   // after an instruction that accessed a watched range
        Step,         // after one instruction
        DosCall,      // at an INT 21h call (monitor: break-on int21)
        Vector,       // an interrupt was just delivered through a vector (break-on vector N)
        Check,        // a check made a report (monitor: break-on check)
        History,      // put at an instant of its history (board/history.h)
    };
    Why why = Why::Requested;
    std::uint32_t linear = 0;   // Watchpoint: the address accessed
    unsigned size = 0;          // Watchpoint: the access's size
    bool write = false;         // Watchpoint: a write (else a read)
    std::uint8_t number = 0;    // DosCall: AH; Vector: the vector
    std::string check;          // Check: the check's name
};

class BoardDebugger {
public:
    virtual ~BoardDebugger() = default;
    // Checked between two slices on the board's thread: true when the board is to stop before
    // its next instruction. Must be cheap.
    virtual bool stop_requested() = 0;
    // The board has just stopped for the debugger (Board::held() is true now).
    virtual void stopped(const DebugStop& why) = 0;
    // The board is held: serve the debugger for up to `patience` of wall time, or until it
    // lets the board go on (Board::resume()).
    virtual void serve_held(std::chrono::milliseconds patience) = 0;
};

}  // namespace exboard
