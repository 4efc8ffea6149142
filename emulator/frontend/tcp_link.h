// The serial line on a TCP port, raw bytes both ways (no telnet), as QEMU's `-serial tcp:`
// server: connect with `nc HOST PORT` or `telnet` in character mode.
//
// It listens on loopback unless told another address. One client at a time: a second one is
// told so in one line and closed, and the first keeps the line. A client that leaves frees the
// line for the next; what was queued for it is dropped. While no client is attached the
// board's output is dropped and counted, as on a serial port with nothing plugged in.
#pragma once
#include <cstdint>
#include <string>

#include "frontend/serial_link.h"

namespace exboard {

class TcpLink : public SerialLink {
public:
    static constexpr const char* DEFAULT_HOST = "127.0.0.1";

    // Listens on host:port ("" is loopback; port 0 picks a free one, see port()). Throws
    // std::system_error or std::runtime_error naming the address.
    TcpLink(const std::string& host, std::uint16_t port, std::size_t buffer = DEFAULT_BUFFER);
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
    std::string describe() const override;

private:
    void accept_clients();
    void drop_client(const std::string& why);

    int listen_ = -1;
    int client_ = -1;
    std::string host_;        // as listened on, numeric
    std::uint16_t port_ = 0;
    std::string client_name_;
    std::uint64_t refused_ = 0;
    OutputQueue out_;
};

}  // namespace exboard
