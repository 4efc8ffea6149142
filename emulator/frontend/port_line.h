// One serial port's line as a front end serves it: on this terminal (stdio), on a link to a
// pty or a socket, on a cable to another port, or on nothing; a port of this board or of a
// second one beside it on a cable. The terminal's side keeps its
// own character set and maps, and what the port sent while another port was on the screen.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "frontend/options.h"
#include "frontend/serial_link.h"
#include "text/charset.h"

namespace exboard {

class Board;

struct PortLine {
    // Port `number` of `board`; with two boards on a cable (`of_two`) its name says whose.
    PortLine(Board& on, unsigned board_number, unsigned number, LineSettings s, bool of_two = false)
        : board(on),
          board_number(board_number),
          port(number),
          two_boards(of_two),
          settings(std::move(s)),
          decoder(settings.charset),
          encoder(settings.charset) {}
    bool here() const { return settings.serial.kind == SerialSpec::Kind::Stdio; }
    // "SIO1", or "b2.SIO0" beside a second board (the status line's short form).
    std::string name() const {
        return (two_boards ? "b" + std::to_string(board_number) + "." : std::string()) + "SIO" + std::to_string(port);
    }
    // "SIO1", or "board 2 SIO0", for messages.
    std::string long_name() const {
        return (two_boards ? "board " + std::to_string(board_number) + " " : std::string()) + "SIO" + std::to_string(port);
    }

    Board& board;
    const unsigned board_number;        // 1, or 2 for the second board
    const unsigned port;
    const bool two_boards;
    const LineSettings settings;
    std::unique_ptr<SerialLink> link;   // pty, tcp and unix lines
    bool waiting = false;               // time held until a client comes
    LineDecoder decoder;
    KeyEncoder encoder;
    std::string held;                   // here, while another port is on the screen
    std::uint64_t held_dropped = 0;
};

// The link a pty, tcp or unix line needs (null for the other kinds), and in *said the line
// that tells the user where it is ("exboard: serial line on /dev/pts/4"; `whose` is
// "serial line" or "SIO1's serial line"). Throws what the link's set-up throws.
std::unique_ptr<SerialLink> open_serial_link(const SerialSpec& spec, const std::string& whose, std::string* said);

}  // namespace exboard
