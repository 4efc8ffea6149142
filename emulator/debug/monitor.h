// The teaching monitor: short reports on the board's chips and a few ways to stop it, one set
// of commands for gdb's `monitor` and for the terminal session's escape key. The reports read
// the board's snapshot, but for the I/O-port unit's registers, which it does not hold.
//
//   pic                 IRR, ISR, IMR, the vector base and what is pending
//   uart                every register, DLAB, the divisor and speed, receive and transmit
//                       state, overruns
//   ports               the I/O-port unit's port 1 to 3 registers and the LED
//   vectors             vectors 08h, 0Ch and 1Ch, where they point and who owns each
//   ticks               timer ticks and virtual time
//   symbols [ADDR|NAME] the program's symbols near an address (default: where the CPU is)
//   break-on int21 [off]        hold the board at each INT 21h call of the program
//   break-on vector N [off]     hold it when an interrupt is delivered through vector N
//   break-on                    what the board breaks on
//   linear on|off       addresses in gdb: linear (on) or in the program's segment (off)
//   continue            let a held board go on (from the terminal; gdb has its own)
//   back irq N | eoi | write PORT | vector N | TIME
//                       back to the last IRQ N raised, EOI, write to PORT, change of vector N
//                       (INT 21h function 25h), or TIME ago ("2.5s"); with a history
//   forward             back to the present
//   help
#pragma once
#include <string>
#include <vector>

#include "board/board.h"
#include "debug/address_view.h"

namespace exboard {

class BoardHistory;

class Monitor {
public:
    Monitor(Board& board, AddressView& view) : board_(board), view_(view) {}

    // Runs one command line; returns its report, lines ended with '\n'. A bad command gets a
    // line saying what is wrong and pointing at help.
    std::string run(const std::string& line);

    static std::string help();
    // The board's history, for back and forward (none: they say it is off).
    void set_history(BoardHistory* history) { history_ = history; }

private:
    std::string pic() const;
    std::string uart() const;
    std::string ports() const;
    std::string vectors() const;
    std::string ticks() const;
    std::string symbols(const std::string& arg) const;
    std::string break_on(const std::string& args);
    std::string linear(const std::string& arg);
    std::string back(const std::vector<std::string>& args);
    std::string forward();
    std::string where_now() const;

    Board& board_;
    AddressView& view_;
    BoardHistory* history_ = nullptr;
};

}  // namespace exboard
