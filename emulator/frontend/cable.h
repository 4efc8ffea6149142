// A null-modem cable between two serial ports: what one port's transmitter sends arrives on
// the other's receiver, each way. A frame is on the cable from its start bit to its stop bit,
// so the receiver takes a byte at the very instant the sender's stop bit has gone out, as on
// the wire; nothing is buffered in between, and a receiver that is not read in time overruns
// as it would. The bytes are carried whatever rate each end is set to: a course's programs
// set both alike, and a mismatch is for the programs' authors to see in the trace, where
// each end's frame times are.
#pragma once

namespace exboard {

class Board;

// Joins port `a_port` of `a` to port `b_port` of `b` for the boards' lives (the same board's
// two ports, or two boards run in one virtual time). Throws std::out_of_range naming a port
// a board does not have, and std::invalid_argument for a port joined to itself.
void join_with_cable(Board& a, unsigned a_port, Board& b, unsigned b_port);

}  // namespace exboard
