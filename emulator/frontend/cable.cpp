#include "frontend/cable.h"

#include <stdexcept>

#include "board/board.h"

namespace exboard {

namespace {

void one_way(Board& from, unsigned from_port, Board& to, unsigned to_port) {
    auto carry = [&to, from_port, to_port](unsigned port, const TerminalByte& b, vtime frame_start) {
        if (port == from_port) to.receive_frame(to_port, b.byte, frame_start);
    };
    // Between two ports of one board the cable is the board's own wiring: a replay of its past
    // carries the bytes again. Between two boards it is what the other board receives.
    if (&from == &to) from.on_transmit_within(carry);
    else from.on_transmit(carry);
}

}  // namespace

void join_with_cable(Board& a, unsigned a_port, Board& b, unsigned b_port) {
    // Both ports named first: nothing is joined when either is not there.
    (void)a.line_output(a_port);
    (void)b.line_output(b_port);
    if (&a == &b && a_port == b_port)
        throw std::invalid_argument("a cable from serial port " + std::to_string(a_port) + " back to itself");
    one_way(a, a_port, b, b_port);
    one_way(b, b_port, a, a_port);
}

}  // namespace exboard
