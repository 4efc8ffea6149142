// The command-line settings of the interactive front end: where the serial line goes, the
// character set, line-ending maps, the escape key, the status line and local echo.
//
// The board's rates (--cpu-mips, --tick-hz, --uart-clock) are the command line's board
// settings, not these.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "text/charset.h"
#include "frontend/escape.h"
#include "frontend/line_maps.h"
#include "machine/vtime.h"

namespace CLI {
class App;
}

namespace exboard {

class Board;
class RunHook;
class OptionRuns;

// Where a serial port's line goes, in the manner of QEMU's -serial (the first --serial is
// SIO0's, a second SIO1's):
//   stdio                          this terminal (SIO0's default; with both ports on it, the
//                                  terminal shows one at a time and a key switches)
//   none                           nothing: what the port sends is lost, nothing is typed on
//                                  it (SIO1's default)
//   cable                          a null-modem cable to the board's other port, whose line is
//                                  then the cable too
//   pty[,link=PATH][,wait=on|off]  a new pseudo-terminal; its name goes to stderr; PATH
//                                  becomes a symbolic link to it; with wait=on virtual time
//                                  starts once a terminal program has opened it (default off)
//   unix:PATH[,wait=on|off]        the same server on a unix socket (socat - UNIX-CONNECT:PATH)
//   tcp:[HOST]:PORT[,wait=on|off]  a TCP server on HOST (loopback when empty), raw bytes; with
//                                  wait=on (the default) virtual time starts with the first
//                                  client. "tcp:PORT" is "tcp::PORT"; an IPv6 HOST may be in
//                                  brackets; "nowait" is wait=off; "server" is accepted and
//                                  changes nothing (a server is the only kind there is).
struct SerialSpec {
    enum class Kind { Stdio, Pty, Tcp, Unix, None, Cable };
    Kind kind = Kind::Stdio;
    std::string link;          // pty: where to put a symbolic link, "" for none; unix: the socket's path
    std::string host;          // tcp: "" is loopback; without brackets
    std::uint16_t port = 0;    // tcp: 0 picks a free port
    bool wait = true;          // hold virtual time until a client attaches (tcp: default on;
                               // pty: default off, parse_serial_spec() sets it so)

    static SerialSpec none() {
        SerialSpec s;
        s.kind = Kind::None;
        return s;
    }
    // The setting written the way parse_serial_spec() reads it back.
    std::string to_string() const;
    bool operator==(const SerialSpec& o) const {
        return kind == o.kind && link == o.link && host == o.host && port == o.port && wait == o.wait;
    }
};

// Throws std::invalid_argument saying which part is wrong and what was expected.
SerialSpec parse_serial_spec(const std::string& text);

// One serial port's line and how this terminal shows it when it is here.
struct LineSettings {
    SerialSpec serial;
    Charset charset = Charset::EucKr;
    LineMap imap;                              // line bytes -> screen
    LineMap omap;                              // typed keys -> line
};

// The board's serial ports a line can be given to: SIO0 and SIO1.
constexpr unsigned FRONTEND_PORTS = 2;

// A second board beside this one on a null-modem cable (--board2), run along with it in one
// virtual time: a session shows its ports and types to them as it does the first board's.
// Set by the command, not an option.
struct SecondBoardLines {
    Board* board = nullptr;                    // null: one board
    // Brings it up to the first board's time, before it is typed to.
    std::function<void()> catch_up;
    // Its ports' lines: stdio for those this terminal shows, none for the others (the one on
    // the cable).
    LineSettings lines[FRONTEND_PORTS];
    // The ports the cable joins, the first board's and the second's.
    unsigned cable_first = 1, cable_second = 1;
    // Once the first board's program has ended, how long (virtual) the session goes on
    // with the second alone before it ends; 0 ends it with the first board's.
    vtime run_on = 0;
    // What the session leaves for the run's end, when given: whether the user ended it (the
    // quit key, the terminal gone) and how many bytes of the second board's SIO0, counted from
    // power-on, reached this terminal.
    struct Seen {
        bool user_ended = false;
        std::uint64_t sio0_shown = 0;
    };
    Seen* seen = nullptr;
};

struct FrontendOptions {
    // SIO0's line, the user's terminal unless --serial says otherwise.
    SerialSpec serial;
    Charset charset = Charset::EucKr;
    LineMap imap;                              // line bytes -> screen
    LineMap omap;                              // typed keys -> line
    // SIO1's: a second --serial, --charset, --imap or --omap.
    LineSettings sio1{SerialSpec::none(), Charset::EucKr, LineMap{}, LineMap{}};
    // Port n's settings (0 or 1).
    LineSettings line(unsigned port) const {
        return port == 0 ? LineSettings{serial, charset, imap, omap} : sio1;
    }
    std::uint8_t escape_key = DEFAULT_ESCAPE_KEY;
    bool status_line = true;                   // --no-status turns it off
    bool local_echo = false;                   // --echo starts with it on
    // Piped runs: how far apart the keys of standard input are typed, and how long a run
    // whose input has ended may stay quiet before it is stopped (virtual durations, as
    // --timeout takes them).
    std::string key_interval = "2s";
    std::string idle_exit = "10s";
    // A scripted run's checks riding along (see board/run_hook.h); null for a plain run. With one,
    // a piped run does not stop when its input has ended and the line is quiet: the checks'
    // time-out bounds it instead.
    RunHook* hook = nullptr;
    // The teaching monitor, reached with the escape key and m (set by the command, not an
    // option): runs one command line and returns its report.
    std::function<std::string(const std::string&)> monitor;
    // How many reports the checks have made so far, for the status line (set by the command;
    // empty: no count shown).
    std::function<std::uint64_t()> check_count;
    // Non-blocking descriptors that a view of the run (the web page) makes readable when it
    // has something for the board, taken between slices: a paced session that sleeps wakes
    // for them, runs the board and reads them empty. Set by the command, not an option.
    std::vector<int> wake_fds;
    SecondBoardLines board2;
};

// Adds --serial, --charset, --imap, --omap, --escape, --echo and --no-status (group "Serial
// line and terminal"), --key-interval and --idle-exit (group "Piped input"), storing into
// `options`. A bad value is a CLI::ValidationError that names the
// option and what is wrong with the value. Each option's runs are declared in `runs`.
void add_frontend_options(CLI::App& app, FrontendOptions& options, OptionRuns& runs);

}  // namespace exboard
