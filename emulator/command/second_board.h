// The second board of a lab (--board2): joined to the first by the cable, run along with it,
// and said at the end of the run.
#pragma once
#include <memory>
#include <ostream>
#include <string>

#include "automation/target.h"
#include "board/board.h"
#include "command/command_line.h"
#include "lab/lab.h"
#include "frontend/options.h"
#include "text/charset.h"

namespace exboard {

// Port `port` of the second board as a terminal session serves it: on this terminal its SIO0
// always, its SIO1 when the first board's SIO1 is here too and the cable leaves it free, else
// on nothing; with the first board's same port's charset and maps unless `options` give its own.
LineSettings second_board_line(unsigned port, const FrontendOptions& first, const SecondBoardOptions& options,
                               const CablePorts& cable);

class SecondBoard {
public:
    // How long the second board may run on alone once the first board's program has ended.
    static constexpr double RUN_ON_SECONDS = 10.0;

    // Joins `second` (loaded) to `first` by the cable `options.cable` names. Throws CableError
    // naming what is wrong with the ports.
    SecondBoard(Board& first, std::unique_ptr<Board> second, const SecondBoardOptions& options);
    Board& board() { return *board_; }
    Lab& lab() { return *lab_; }
    // The second board as a scenario's steps with board: 2 see it: brought up to the first
    // board's time before each look.
    Target& target() { return *target_; }

    // After the first board's run: the second runs on alone until its program ends (for at most
    // RUN_ON_SECONDS of virtual time after the first board's program ended, a session's own
    // running on included, and not when the run was ended from outside), then what its SIO0
    // sent past the first `shown` bytes (counted from power-on; those a session showed; the
    // last Board::TERMINAL_HISTORY bytes at most, shown through `sio0`'s charset and --imap),
    // the cable's notes and how it ended go to `err`. Returns exboard's status: `status` as it
    // is when `checked` (the checks judged the run), when it is not 0, or when the first
    // board's program did not end or the run was ended from outside (the user ended it); else the second board's own (its
    // exit status, EXIT_GUEST_FAULT for a fault, `timeout_status` when it had to be stopped).
    int finish(int status, bool checked, bool ended_from_outside, int timeout_status, const LineSettings& sio0,
               std::uint64_t shown, std::ostream& err);

private:
    std::unique_ptr<Board> board_;
    std::string program_;
    std::unique_ptr<Lab> lab_;
    std::unique_ptr<Target> target_;
};

}  // namespace exboard
