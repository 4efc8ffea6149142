// Two boards on one null-modem cable, in one virtual time: a lab where two students' programs
// talk to each other. The first board is the one the front end, the checks and the views run;
// the second is run along with it between the first board's slices, so that one loop on one
// thread drives both and a run is the same run after run.
//
// The cable joins a serial port of each board, TXD to RXD both ways (no modem lines: each UART
// sees its modem inputs asserted, as with a terminal). A frame that one board starts sending
// arrives at the other end when its stop bit is in, as on a wire. Each board learns of a frame
// when it starts, a whole frame before it arrives, so neither board needs the other's word
// more often than once a frame: the first board never runs more than the shorter of the two
// ends' frame times ahead of the second, which is then brought up to it.
//
// Where the cable departs from a wire: the receiving UART takes each byte whole, at its own
// rate, whatever rate the sender set (a real receiver set to another rate reads garbage, which
// the cable reports instead); and a frame already started still arrives if the sending board
// is restarted under it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/history.h"

namespace exboard {

struct CableError : std::invalid_argument { using std::invalid_argument::invalid_argument; };

// Which serial port of each board the cable joins: "SIO1" (the same on both) or
// "SIO0:SIO1" (the first board's, then the second's); a port is named SIOn or by its number.
struct CablePorts {
    unsigned first = 1, second = 1;
};
// Throws CableError naming what is wrong with `text`.
CablePorts parse_cable_ports(const std::string& text);

class Lab {
public:
    // Joins the two boards' ports; throws CableError naming a port a board does not have.
    // Both boards must outlive the lab's runs; the hooks it sets on them stay harmless once
    // it is gone.
    Lab(Board& first, Board& second, CablePorts ports);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    Board& first();
    Board& second();
    const CablePorts& ports() const;

    // Runs both boards for `span` of virtual time (the first drives, the second follows), or
    // until the first board's program ends.
    void run_for(vtime span);
    // Brings the second board up to the first board's time, as the first board's run loop does
    // between its slices: a look at the second board between two of them, or once the first
    // board's run is over, sees both at one instant.
    void catch_up();
    // Once the first board's run is over: the second runs on alone until its program ends,
    // `span` has passed since the first board's time, or `stop` holds (looked at between
    // slices). Returns whether it ended.
    bool run_second_on(vtime span, const std::function<bool()>& stop = {});
    // The second board's state said for people: "exited with status 0", "stopped by a guest
    // fault: ...", "still running at 0800:0105 (...)".
    std::string second_verdict() const;

    // Going back in time with both boards: the second follows the first in `history` (the
    // first board's), the cable's frames on their way put back with them. While the first board
    // is in its past the lab leaves the second where the history put it.
    void keep_history(BoardHistory& history);

    // What the cable noticed that a real wire would have garbled (ends set to different rates),
    // the last CABLE_NOTES of them; notes_dropped() counts the older ones.
    static constexpr std::size_t CABLE_NOTES = 16;
    const std::vector<std::string>& notes() const;
    std::uint64_t notes_dropped() const;

    struct Link;

private:
    std::shared_ptr<Link> link_;
    CablePorts ports_;
};

}  // namespace exboard
