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
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "board/debug_hold.h"
#include "debug/address_view.h"
#include "debug/gdb_packet.h"
#include "debug/gdb_stub.h"

namespace exboard {

class Board;
class Monitor;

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
    // The run is over: tells a waiting gdb how it ended (exit status or signal), then closes.
    void finish();

    bool stop_requested() override;
    void stopped(const DebugStop& why) override;
    void serve_held(std::chrono::milliseconds patience) override;

private:
    struct Event {
        enum class Kind { Packet, Lost } kind;
        std::string payload;
    };
    void io_loop();
    void on_client_bytes(const std::uint8_t* data, std::size_t size);
    void drop_client(const std::string& why);
    void send_packet(const std::string& payload);
    void send_raw(const std::string& bytes);
    void process(const Event& e);

    Board& board_;
    AddressView& view_;
    GdbStub stub_;
    std::function<void(const std::string&)> say_;
    std::string host_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread io_;

    // Shared between the I/O thread and the board's thread.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    int client_ = -1;             // written under mu_; the socket is written under write_mu_
    std::string client_name_;
    bool detached_ = false;       // gdb said detach: its leaving is no news
    std::mutex write_mu_;
    std::string last_sent_;       // for a '-' from gdb
    std::atomic<bool> attention_{false};
    std::atomic<bool> interrupt_{false};
    std::atomic<bool> quit_{false};

    // The board's thread only.
    bool waiting_for_stop_ = false;
    gdb::PacketReader reader_;    // the I/O thread only
    struct Refused { int fd; gdb::PacketReader reader; };
    std::vector<Refused> refused_;   // the I/O thread only
};

}  // namespace exboard
