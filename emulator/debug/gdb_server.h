// exboard's GDB remote stub on a TCP port (`--gdb tcp:[HOST]:PORT`, loopback unless a host is
// given), as QEMU's -gdb: gdb attaches with `target remote HOST:PORT`.
//
// A thread of its own owns the socket: it takes the connection, acknowledges packets, answers
// bad ones with '-', and turns gdb's Ctrl-C into a stop request. The commands themselves run on
// the board's thread, from the run loop, while the board is held (board/debug_hold.h), so gdb
// never sees the board half-way through an instruction and virtual time stands still while it
// looks. Attaching stops the board; detaching, or losing the connection, takes gdb's
// breakpoints away and lets the board run on; kill ends the run. One gdb at a time: a second
// one is answered with an error that says so, and closed.
//
// The port speaks only gdb's protocol. A connection is gdb's once its first byte is one gdb
// begins with ('+', '$', '-' or Ctrl-C); anything else (a browser's request, a TLS hello) is
// closed with a line on stderr, and so is a client that later sends a byte outside a packet
// that is no ack or Ctrl-C. The board's thread never waits for the socket: replies go into a
// bounded queue that the I/O thread writes out as gdb reads; a gdb that lets it fill is
// disconnected. Packets waiting for the board are bounded too: past the bound the I/O thread
// stops reading until the board has taken some.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/debug_hold.h"
#include "debug/address_view.h"
#include "debug/gdb_packet.h"
#include "debug/gdb_stub.h"

namespace exboard {

class Board;
class Monitor;
class BoardHistory;

// --gdb's value: "tcp:[HOST]:PORT", "tcp::PORT" (loopback), "tcp:PORT"; an IPv6 HOST in
// brackets. Throws std::invalid_argument saying what is wrong.
struct GdbAddress {
    std::string host;            // "" is loopback
    std::uint16_t port = 1234;
    std::string to_string() const;
};
GdbAddress parse_gdb_address(const std::string& text);

class GdbServer : public BoardDebugger {
public:
    // Listens at once (port 0 picks a free one); throws std::runtime_error naming the address
    // and the reason. `say` gets one-line notes (attached, went away, refused), from any thread.
    GdbServer(Board& board, AddressView& view, Monitor& monitor, const GdbAddress& listen_at,
              std::function<void(const std::string&)> say);
    ~GdbServer() override;
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // "127.0.0.1:1234"
    std::string address() const;
    std::uint16_t port() const { return port_; }
    bool attached() const;
    void set_history(BoardHistory* history) { stub_.set_history(history); }
    // The run is over: tells a waiting gdb how it ended (exit status or signal), then closes.
    void finish();

    bool stop_requested() override;
    void stopped(const DebugStop& why) override;
    void serve_held(std::chrono::milliseconds patience) override;

private:
    struct Event {
        enum class Kind { Packet, Interrupt, Lost } kind;
        std::string payload;
    };
    // A connection that has not yet shown it is gdb, or a second gdb waiting for its refusal.
    struct Caller {
        int fd = -1;
        std::string name;
        std::chrono::steady_clock::time_point since;
        bool spoke = false;   // its first byte was gdb's: a second gdb, to be refused
        gdb::PacketReader reader;
    };
    void io_loop();
    void accept_caller();
    bool serve_caller(Caller& c);   // false: it is done with (closed)
    void close_caller(Caller& c, const std::string& why);
    void attach(Caller& c, const std::uint8_t* data, std::size_t size);
    void on_client_bytes(const std::uint8_t* data, std::size_t size);
    // `discard`: the packets it left waiting are not run.
    void drop_client(const std::string& why, bool discard);
    void flush_output();          // the I/O thread, under mu_
    bool input_full() const;      // under mu_
    void wake_io();
    void send_packet(const std::string& payload);
    void queue_output(const std::string& bytes);   // under mu_
    void process(const Event& e);
    void note_refusal(const std::string& line);

    Board& board_;
    AddressView& view_;
    GdbStub stub_;
    std::function<void(const std::string&)> say_;
    std::string host_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread io_;

    // Shared between the I/O thread and the board's thread, under mu_. Only the I/O thread
    // opens and closes the client's socket; the board's thread writes to it (never waiting).
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::size_t queued_bytes_ = 0;   // the payloads in events_
    int client_ = -1;
    std::string client_name_;
    bool detached_ = false;       // gdb said detach: its leaving is no news
    std::string last_sent_;       // for a '-' from gdb
    std::string out_;             // bytes for gdb; those from out_head_ on its socket has not taken yet
    std::size_t out_head_ = 0;
    std::string kick_;            // why the board's thread wants the client gone ("": it does not)
    std::atomic<bool> attention_{false};
    std::atomic<bool> quit_{false};

    // The board's thread only.
    bool waiting_for_stop_ = false;
    // The I/O thread only.
    gdb::PacketReader reader_;
    std::vector<Caller> callers_;
    unsigned refusal_lines_ = 0;
};

}  // namespace exboard
