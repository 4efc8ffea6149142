// What a page may send to exboard over its WebSocket, and the little JSON both sides speak.
//
// A page's message is one JSON object of plain values (strings, numbers, true, false, null;
// nothing nested), at most MAX_MESSAGE bytes, with a "t" naming what it asks:
//   {"t":"type","hex":"61620d"}   bytes to type on the board's line, as hex (EUC-KR already)
//   {"t":"type","hex":"71","port":1}   the same on another serial port's line (0 is SIO0)
//   {"t":"type","hex":"71","board":2}  on a serial port of the second board (--board2); 1 is
//                                 the first, the one the page is of
//   {"t":"pause"} {"t":"resume"}  hold or release virtual time
//   {"t":"speed","v":"real"|"fast"}
//   {"t":"restart"}               start the program afresh
//   {"t":"why","irq":4}           why IRQ 4 does not fire now, and what became of its last
//                                 request (the answer goes to the page that asked)
//   {"t":"goto","at":123456}      put the board at that instruction of its history
//   {"t":"now"}                   back to the present from the history
// Anything else is refused with a message that says what was wrong. The request targets
// the page's HTTP requests name are taken apart here too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace exboard {

struct MessageError : std::invalid_argument { using std::invalid_argument::invalid_argument; };

struct PageCommand {
    enum class Kind { Type, Pause, Resume, Speed, Restart, Why, GoTo, Now };
    Kind kind = Kind::Pause;
    std::string bytes;      // Type
    unsigned port = 0;      // Type: the serial port whose line it goes on
    unsigned board = 1;     // Type: the board of that port, 1 or 2
    bool fast = false;      // Speed
    int irq = 0;            // Why
    std::uint64_t at = 0;   // GoTo: the instruction count of the instant
    std::uint64_t page = 0; // the page that sent it (the server numbers them)
};

// The highest IRQ a page may ask about: a master and a slave controller's.
constexpr int MAX_IRQ = 15;

constexpr std::size_t MAX_MESSAGE = 4096;
constexpr std::size_t MAX_TYPED_PER_MESSAGE = 1024;

// Throws MessageError naming what is wrong; typing is taken for ports 0 to serial_ports - 1,
// and with a second board (board2_ports its ports, 0 when the run has none), for its ports.
PageCommand parse_page_message(std::string_view text, unsigned serial_ports = 1, unsigned board2_ports = 0);

// JSON string contents for `s` (quotes not included); bytes outside ASCII are escaped as
// \u00XX, so any byte string survives.
std::string json_escape(std::string_view s);
std::string base64(std::string_view bytes);

// What the server takes from a request line's target: the path and the token given in the
// query, if any ("%XX" decoded). For the tests and the fuzz target.
struct RequestTarget {
    std::string path, token;
    bool ok = false;
};
RequestTarget parse_target(const std::string& target);
// The page's own files: the URL path to a file under the root, or "" for any other path.
std::string static_file_for(const std::string& path);

}  // namespace exboard
