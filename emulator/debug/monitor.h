// The teaching monitor: short reports on the board's chips and a few ways to stop it, one set
// of commands for gdb's `monitor` and for the terminal session's escape key. The reports read
// the board's snapshot, but for the I/O-port unit's registers, which it does not hold.
//
//   pic                 IRR, ISR, IMR, the vector base and what is pending, of the master and
//                       of the slave
//   pit                 the timer unit's clock; each counter's mode, count, value and output
//   uart                every register, DLAB, the divisor and speed, receive and transmit
//                       state, overruns
//   ports               the I/O-port unit's port 1 to 3 registers and the LED
//   vectors             vectors 08h, 0Ch and 1Ch, where they point and who owns each
//   ticks               timer ticks and virtual time
//   symbols [ADDR|NAME] the program's symbols near an address (default: where the CPU is)
//   break-on int21 [off]        hold the board at each INT 21h call of the program
//   break-on vector N [off]     hold it when an interrupt is delivered through vector N
//   break-on                    what the board breaks on
//   break-on check [off]        hold it at the next report of the checks
//   checks              what the checks reported
//   why irq N [last]    why IRQ N is not taken now (or what became of its last request)
//   linear on|off       addresses in gdb: linear (on) or in the program's segment (off)
//   continue            let a held board go on (from the terminal; gdb has its own)
//   save-state FILE     the board's whole state now, to a file --load-state starts from
//   back irq N | eoi | write PORT | vector N | TIME
//                       back to the last IRQ N raised, EOI, write to PORT, change of vector N
//                       (INT 21h function 25h), or TIME ago ("2.5s"); with a history
//   forward             back to the present
//   help
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "checks/checks.h"
#include "debug/address_view.h"

namespace exboard {

class BoardHistory;

class Monitor {
public:
    Monitor(Board& board, AddressView& view) : board_(board), view_(view) {}
    // The run's checks, for `checks`, `why irq` and `break-on check` (none: the checks are off).
    void set_checks(Checks* checks);

    // Runs one command line; returns its report, lines ended with '\n'. A bad command gets a
    // line saying what is wrong and pointing at help.
    std::string run(const std::string& line);

    static std::string help();
    // The board's history, for back and forward (none: they say it is off).
    void set_history(BoardHistory* history) { history_ = history; }

    // What writes the board's state to a file: "" when written, else why not. Without it,
    // save-state says it is not available.
    void on_save_state(std::function<std::string(const std::string& path)> save) { save_state_ = std::move(save); }

private:
    std::string pic() const;
    std::string pit() const;
    std::string uart() const;
    std::string ports() const;
    std::string vectors() const;
    std::string ticks() const;
    std::string symbols(const std::string& arg) const;
    std::string break_on(const std::string& args);
    std::string linear(const std::string& arg);
    std::string checks() const;
    std::string why(const std::vector<std::string>& w) const;
    std::string save_state(const std::string& args);
    std::string back(const std::vector<std::string>& args);
    std::string forward();
    std::string where_now() const;

    Board& board_;
    AddressView& view_;
    Checks* checks_ = nullptr;
    bool break_on_check_ = false;
    std::function<std::string(const std::string&)> save_state_;
    BoardHistory* history_ = nullptr;
};

}  // namespace exboard
