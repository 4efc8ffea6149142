#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "debug/monitor.h"

namespace exboard {

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* REFUSAL = "E.exboard: another gdb is already attached to this board";

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string peer_name(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) return;   // gdb reads nothing: give up on this one
            continue;
        }
        if (n <= 0) return;   // the reader sees the connection end
        done += static_cast<std::size_t>(n);
    }
}

// The signal gdb names for a guest fault, as a Unix process would get it.
int fault_signal(const std::string& what) {
    if (what.find("invalid opcode") != std::string::npos) return 4;   // SIGILL
    if (what.find("divide") != std::string::npos) return 8;           // SIGFPE
    return 11;                                                        // SIGSEGV
}

}  // namespace

std::string GdbAddress::to_string() const { return "tcp:" + bracketed(host) + ":" + std::to_string(port); }

GdbAddress parse_gdb_address(const std::string& text) {
    const std::string what = "--gdb " + text;
    if (text.rfind("tcp:", 0) != 0)
        throw std::invalid_argument(what + ": expected tcp:[HOST]:PORT (for example tcp::1234)");
    std::string rest = text.substr(4);
    GdbAddress listen_at;
    std::string port_text;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw std::invalid_argument(what + ": an IPv6 host goes in brackets, then :PORT");
        listen_at.host = rest.substr(1, close - 1);
        port_text = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            port_text = rest;
        } else {
            listen_at.host = rest.substr(0, colon);
            port_text = rest.substr(colon + 1);
            if (listen_at.host.find(':') != std::string::npos)
                throw std::invalid_argument(what + ": an IPv6 host goes in brackets");
        }
    }
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument(what + ": the port must be a number from 0 to 65535");
    const unsigned long port = std::stoul(port_text);
    if (port > 65535) throw std::invalid_argument(what + ": the port must be a number from 0 to 65535");
    listen_at.port = static_cast<std::uint16_t>(port);
    return listen_at;
}

GdbServer::GdbServer(Board& board, AddressView& view, Monitor& monitor, const GdbAddress& listen_at,
                     std::function<void(const std::string&)> say)
    : board_(board), view_(view), stub_(board, view, monitor), say_(std::move(say)) {
    const std::string wanted = listen_at.host.empty() ? LOOPBACK : listen_at.host;
    const std::string where = "--gdb " + bracketed(wanted) + ":" + std::to_string(listen_at.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(wanted.c_str(), std::to_string(listen_at.port).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error(where + ": cannot resolve the host: " + gai_strerror(rc));
    int last_error = 0;
    for (addrinfo* ai = found; ai && listen_ < 0; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 2) != 0) {
            last_error = errno;
            ::close(fd);
            continue;
        }
        listen_ = fd;
    }
    freeaddrinfo(found);
    if (listen_ < 0) throw std::runtime_error(where + ": cannot listen: " + std::strerror(last_error));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    host_ = wanted;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listen_);
        throw std::runtime_error(where + ": pipe: " + std::strerror(errno));
    }
    view_.segment_base = static_cast<std::uint32_t>(board_.psp_segment()) << 4;
    board_.set_debugger(this);
    io_ = std::thread([this] { io_loop(); });
}

GdbServer::~GdbServer() {
    finish();
    board_.set_debugger(nullptr);
}

std::string GdbServer::address() const { return bracketed(host_) + ":" + std::to_string(port_); }

bool GdbServer::attached() const {
    std::lock_guard<std::mutex> lk(mu_);
    return client_ >= 0;
}

void GdbServer::finish() {
    if (!io_.joinable()) return;
    if (waiting_for_stop_ && attached()) {
        char b[8];
        if (board_.state() == RunState::Exited) std::snprintf(b, sizeof b, "W%02x", board_.exit_status() & 0xFF);
        else if (board_.state() == RunState::Faulted) std::snprintf(b, sizeof b, "X%02x", fault_signal(board_.fault().what));
        else b[0] = '\0';
        if (b[0]) send_packet(b);
        waiting_for_stop_ = false;
    }
    quit_ = true;
    const char x = 'q';
    if (::write(wake_[1], &x, 1) < 0) {}
    io_.join();
    {
        std::lock_guard<std::mutex> wl(write_mu_);
        std::lock_guard<std::mutex> lk(mu_);
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }
    for (Refused& r : refused_) ::close(r.fd);
    refused_.clear();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    board_.set_debugger(nullptr);
}

// ---- the I/O thread -------------------------------------------------------------------------

void GdbServer::io_loop() {
    while (!quit_) {
        std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int client;
        {
            std::lock_guard<std::mutex> lk(mu_);
            client = client_;
        }
        if (client >= 0) fds.push_back({client, POLLIN, 0});
        const std::size_t first_refused = fds.size();
        for (const Refused& r : refused_) fds.push_back({r.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) {
            char b[16];
            while (::read(wake_[0], b, sizeof b) > 0) {}
        }
        if (quit_) return;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (client >= 0) {
                    refused_.push_back({fd, {}});
                    say_("gdb: a second gdb from " + peer_name(fd) + " was refused; one is attached already");
                } else {
                    {
                        std::lock_guard<std::mutex> lk(mu_);
                        client_ = fd;
                        client_name_ = peer_name(fd);
                        detached_ = false;
                        reader_ = gdb::PacketReader();
                    }
                    attention_ = true;   // attaching stops the board, as with QEMU
                    say_("gdb attached from " + client_name_);
                }
            }
        }
        if (client >= 0 && fds.size() > 2 && fds[2].fd == client && fds[2].revents) {
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n > 0) on_client_bytes(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) drop_client("went away");
        }
        for (std::size_t i = first_refused, k = 0; i < fds.size(); ++i, ++k) {
            if (!fds[i].revents) continue;
            Refused& r = refused_[k];
            std::uint8_t buf[1024];
            const ssize_t n = ::recv(r.fd, buf, sizeof buf, 0);
            std::vector<gdb::PacketEvent> evs;
            if (n > 0) r.reader.feed(buf, static_cast<std::size_t>(n), evs);
            bool done = n <= 0;
            for (const auto& e : evs)
                if (e.kind == gdb::PacketEvent::Kind::Packet) {
                    write_all(r.fd, "+" + gdb::frame(REFUSAL));
                    done = true;
                    break;
                }
            if (done) {
                ::shutdown(r.fd, SHUT_WR);
                ::close(r.fd);
                r.fd = -1;
            }
        }
        refused_.erase(std::remove_if(refused_.begin(), refused_.end(), [](const Refused& r) { return r.fd < 0; }),
                       refused_.end());
    }
}

void GdbServer::on_client_bytes(const std::uint8_t* data, std::size_t size) {
    std::vector<gdb::PacketEvent> evs;
    reader_.feed(data, size, evs);
    for (gdb::PacketEvent& e : evs) {
        switch (e.kind) {
            case gdb::PacketEvent::Kind::Packet: {
                send_raw("+");
                std::lock_guard<std::mutex> lk(mu_);
                events_.push_back({Event::Kind::Packet, std::move(e.payload)});
                cv_.notify_all();
                break;
            }
            case gdb::PacketEvent::Kind::BadPacket:
                send_raw("-");
                break;
            case gdb::PacketEvent::Kind::Interrupt:
                interrupt_ = true;
                attention_ = true;
                break;
            case gdb::PacketEvent::Kind::Nak: {
                std::string again;
                {
                    std::lock_guard<std::mutex> wl(write_mu_);
                    again = last_sent_;
                }
                if (!again.empty()) send_raw(again);
                break;
            }
            case gdb::PacketEvent::Kind::Ack:
                break;
        }
    }
}

void GdbServer::drop_client(const std::string& why) {
    std::string name;
    bool detached;
    {
        std::lock_guard<std::mutex> wl(write_mu_);
        std::lock_guard<std::mutex> lk(mu_);
        if (client_ < 0) return;
        detached = detached_;
        ::close(client_);
        client_ = -1;
        name = client_name_;
        last_sent_.clear();
        events_.push_back({Event::Kind::Lost, {}});
        cv_.notify_all();
    }
    attention_ = true;   // the board's thread takes gdb's breakpoints away
    if (!detached) say_("gdb " + name + " " + why + "; the board runs on");
}

void GdbServer::send_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> wl(write_mu_);
    std::lock_guard<std::mutex> lk(mu_);
    if (client_ >= 0) write_all(client_, bytes);
}

void GdbServer::send_packet(const std::string& payload) {
    const std::string framed = gdb::frame(payload);
    std::lock_guard<std::mutex> wl(write_mu_);
    std::lock_guard<std::mutex> lk(mu_);
    last_sent_ = framed;
    if (client_ >= 0) write_all(client_, framed);
}

// ---- the board's thread ---------------------------------------------------------------------

bool GdbServer::stop_requested() { return attention_.load(std::memory_order_relaxed); }

void GdbServer::stopped(const DebugStop& why) {
    if (!waiting_for_stop_) return;
    waiting_for_stop_ = false;
    interrupt_ = false;
    send_packet(stub_.stop_reply(why));
}

void GdbServer::serve_held(std::chrono::milliseconds patience) {
    attention_ = false;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, patience, [this] { return !events_.empty() || quit_.load(); });
    while (!events_.empty() && board_.held() && board_.state() == RunState::Running) {
        Event e = std::move(events_.front());
        events_.pop_front();
        lk.unlock();
        process(e);
        lk.lock();
    }
}

void GdbServer::process(const Event& e) {
    if (e.kind == Event::Kind::Lost) {
        stub_.forget_all();
        waiting_for_stop_ = false;
        board_.resume();
        return;
    }
    const GdbStub::Result r = stub_.handle(e.payload);
    switch (r.after) {
        case GdbStub::After::Reply:
            if (r.reply) send_packet(*r.reply);
            break;
        case GdbStub::After::Resume:
            waiting_for_stop_ = true;
            interrupt_ = false;
            break;
        case GdbStub::After::Detach:
            if (r.reply) send_packet(*r.reply);
            stub_.forget_all();
            waiting_for_stop_ = false;
            board_.resume();
            {
                std::lock_guard<std::mutex> lk(mu_);
                detached_ = true;
            }
            say_("gdb detached; the board runs on");
            break;
        case GdbStub::After::Kill:
            if (r.reply) send_packet(*r.reply);
            waiting_for_stop_ = false;
            board_.kill();   // the front end says so as the run ends
            break;
    }
}

}  // namespace exboard
