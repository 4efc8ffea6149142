// The serial line on a TCP port, raw bytes both ways (no telnet), as QEMU's `-serial tcp:`
// server: connect with `nc HOST PORT` or `telnet` in character mode.
//
// It listens on loopback unless told another address. One client at a time: a second one is
// told so in one line and closed, and the first keeps the line. A client that leaves frees the
// line for the next; what was queued for it is dropped. While no client is attached the
// board's output is dropped and counted, as on a serial port with nothing plugged in. The
// kernel's send buffer is kept small, so that a client that stops reading is found out by the
// link's own bounded buffer, not after megabytes (minutes of the line's output) have piled up
// in the kernel.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "frontend/serial_link.h"

namespace exboard {

class TcpLink : public SerialLink {
public:
    static constexpr const char* DEFAULT_HOST = "127.0.0.1";
    // SO_SNDBUF asked for a client's socket (Linux doubles it).
    static constexpr int KERNEL_SEND_BUFFER = 16 * 1024;

    // Listens on host:port ("" is loopback; port 0 picks a free one, see port()). Throws
    // std::system_error or std::runtime_error naming the address.
    TcpLink(const std::string& host, std::uint16_t port, std::size_t buffer = DEFAULT_BUFFER);
    // The same on a unix socket at `path` (as QEMU's -serial unix:PATH,server): a socket left
    // there by an earlier run, with nobody listening on it, is replaced; one that a live
    // process listens on (another exboard) and any other file are refused, never unlinked.
    // The socket is removed at the end, if it is still this one.
    struct UnixSocket {};
    TcpLink(UnixSocket, const std::string& path, std::size_t buffer = DEFAULT_BUFFER);
    ~TcpLink() override;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    std::uint16_t port() const { return port_; }
    // The attached client's address, "" when none.
    const std::string& client() const { return client_name_; }
    // Clients turned away so far.
    std::uint64_t refused() const { return refused_; }

    void add_poll_fds(std::vector<pollfd>& fds) const override;
    std::string service() override;
    void send(const std::uint8_t* data, std::size_t size) override;
    using SerialLink::send;
    bool attached() const override { return client_ >= 0; }
    std::size_t pending_output() const override { return out_.size(); }
    void discard_pending() override;
    std::size_t buffer_limit() const override { return out_.limit(); }
    std::string describe() const override;

private:
    void accept_clients();
    void read_client(std::string& typed);
    void write_client();
    void drop_client(const std::string& why);
    void lose_client(int error);

    int listen_ = -1;
    int client_ = -1;
    std::string unix_path_;   // a unix socket's path, "" for TCP
    dev_t unix_dev_ = 0;      // and the file bound there, removed only if it is still there
    ino_t unix_ino_ = 0;
    std::string host_;        // as listened on, numeric
    std::uint16_t port_ = 0;
    std::string client_name_;
    std::string salvaged_;    // typed by a client found gone while sending to it
    std::uint64_t refused_ = 0;
    // Drops with no client attached: the count when the last client left (or at the start),
    // and whether this spell without one has been said.
    std::uint64_t unattached_from_ = 0;
    bool unattached_said_ = false;
    OutputQueue out_;
};

}  // namespace exboard
