// The page's HTTP and WebSocket server (Boost.Beast), on a thread of its own so that the
// board never waits for a browser: the board publishes updates, the server hands each page
// what it can take and merges the rest (counted), and a page's commands come back through a
// callback. Every request needs the access token in its URL (no cookie: a browser would send
// one to every server on the host, whatever its port); the WebSocket's Origin must be the
// page's own; only the page's own files are served.
//
// A connection counts against the page's limit only once a request of it has shown the
// token. Until then (and between the requests of a kept-alive one) it waits among a bounded
// number of others, the oldest closed first, and must finish its request's header within a
// few seconds: connections that never show the token cannot lock the page out.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/vtime.h"
#include "web/message.h"

namespace exboard {

struct WebServerConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;         // 0: any free port
    std::string root;               // the page's files
    std::string token;              // empty: a fresh random one
    std::size_t max_connections = 32;   // with the token: requests being answered and WebSockets
    std::size_t max_waiting = 64;       // connections yet to show the token; the oldest goes first
    double messages_per_second = 100;   // a page sending more is cut off
    unsigned serial_ports = 1;          // typing for a port from 0 to this less one is taken
    unsigned board2_ports = 0;          // the same for the second board's ports; 0: no second board
};

// One thing the analyzer draws.
struct PageEvent {
    // SIO1's frames, its IRQ3 and the counters' outputs TMROUT1 and TMROUT2 (the slave's
    // IR2 and IR3) come after SIO0's rows, so that a page knows each by its number.
    enum Kind : std::uint8_t { Rx, Tx, Irq0, Irq4, If, Led, Rx1, Tx1, Irq3, Tmrout1, Tmrout2 };
    Kind kind;
    vtime when;            // a frame: when its stop bit ended; a level: when it changed
    std::uint32_t value;   // a frame: its byte; a level: 0 or 1
    vtime start = 0;       // a frame: when its start bit began
    std::uint8_t bits = 10;   // a frame: its bits, start and stop included
};

struct PageUpdate {
    std::string terminal;             // line bytes that reached the terminal
    // The board moved in its history: `terminal` is all the terminal shows now, in place of
    // what it showed.
    bool terminal_replaces = false;
    std::string terminal1;            // what SIO1 sent on its line
    std::string terminal_b2;          // what the second board's SIO0 sent (--board2)
    bool terminal_b2_replaces = false;   // ... all it shows now, as `terminal_replaces`
    // The same for SIO1's pane: `terminal1` is all it shows now.
    bool terminal1_replaces = false;
    std::vector<PageEvent> events;
    std::vector<std::string> checks;  // the checks' new reports, a JSON object each
    std::string status;               // a JSON object: the board now (replaces the last one)
};

struct WebStats {
    std::uint64_t requests = 0, refused = 0, sockets = 0, dropped_waiting = 0;
    std::uint64_t coalesced = 0, events_dropped = 0, terminal_dropped = 0, messages_refused = 0;
};

struct WebError : std::runtime_error { using std::runtime_error::runtime_error; };

class WebServer {
public:
    using CommandSink = std::function<void(const PageCommand&)>;   // on the server's thread
    // What a page that opens late is given of the terminal so far: its last bytes, this many
    // at most, with the count of those before them.
    static constexpr std::size_t TERMINAL_SO_FAR = 64 * 1024;

    // Binds and starts serving; throws WebError naming what failed.
    WebServer(WebServerConfig config, std::string hello_json, CommandSink sink);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    std::string url() const;          // the page's address, token included
    std::uint16_t port() const;
    const std::string& token() const;
    std::size_t pages() const;        // WebSockets open now

    // From any thread; never waits for a page.
    void publish(PageUpdate update);
    // A message (a JSON object) for the one page numbered `page` (PageCommand::page), if it
    // is still open. From any thread.
    void reply(std::uint64_t page, std::string json);
    // What a page that opens late is given of the checks' reports: the last this many.
    static constexpr std::size_t CHECKS_SO_FAR = 256;
    // Sends each page what is pending (for at most `flush_for`), closes them and stops.
    void finish(std::chrono::milliseconds flush_for);
    WebStats stats() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace exboard
