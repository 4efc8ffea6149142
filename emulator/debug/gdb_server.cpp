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

// What may wait for gdb to read before it is taken for gone: far more than any exchange
// gdb has in flight, which is one packet and its acknowledgement.
constexpr std::size_t OUTPUT_LIMIT = 8 << 20;
// The kernel's share of that, fixed so that the limit above means what it says.
constexpr int SEND_BUFFER = 64 * 1024;
// Packets that may wait for the board before the I/O thread stops reading gdb's socket.
constexpr std::size_t INPUT_PACKETS = 64;
constexpr std::size_t INPUT_BYTES = 64 * 1024;
// A connection must begin gdb's protocol within this, and so many may be waiting to.
constexpr auto CALLER_DEADLINE = std::chrono::seconds(10);
constexpr std::size_t MAX_CALLERS = 8;
// Lines about refused connections before exboard stops telling them one by one.
constexpr unsigned REFUSAL_LINES = 20;
// How long the last reply (the run's end) may take to go out.
constexpr auto FINAL_FLUSH = std::chrono::seconds(1);

// The first bytes gdb sends: its acknowledgement, a packet, a refusal, or Ctrl-C.
bool gdb_first_byte(std::uint8_t c) { return c == '+' || c == '$' || c == '-' || c == 0x03; }

// Bytes for a line on stderr: printable ASCII as it is, the rest as \xNN, at most `max`.
std::string shown(const std::uint8_t* data, std::size_t size, std::size_t max = 24) {
    std::string s = "\"";
    for (std::size_t i = 0; i < size && i < max; ++i) {
        const std::uint8_t c = data[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            s.push_back(static_cast<char>(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        }
    }
    s += size > max ? "\"..." : "\"";
    return s;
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
    fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);   // a caller gone before accept() never blocks it
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listen_);
        throw std::runtime_error(where + ": pipe: " + std::strerror(errno));
    }
    view_.segment_base = segment_base(board_.program_segment());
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
    wake_io();
    io_.join();
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }
    for (Caller& c : callers_) ::close(c.fd);
    callers_.clear();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    board_.set_debugger(nullptr);
}

// ---- the I/O thread -------------------------------------------------------------------------

void GdbServer::wake_io() {
    const char x = 'w';
    if (::write(wake_[1], &x, 1) < 0) {}   // full: the I/O thread is woken already
}

void GdbServer::note_refusal(const std::string& line) {
    if (refusal_lines_ < REFUSAL_LINES) say_(line);
    else if (refusal_lines_ == REFUSAL_LINES) say_("gdb: more connections were refused; no more lines about them");
    ++refusal_lines_;
}

void GdbServer::io_loop() {
    while (!quit_) {
        std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int client;
        bool reading = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            client = client_;
            if (client >= 0) {
                short want = 0;
                reading = !input_full();
                if (reading) want |= POLLIN;
                if (out_head_ < out_.size()) want |= POLLOUT;
                fds.push_back({client, want, 0});   // hang-ups and errors are reported regardless
            }
        }
        const std::size_t first_caller = fds.size();
        const auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (const Caller& c : callers_) {
            fds.push_back({c.fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.since + CALLER_DEADLINE - now).count();
            const int ms = static_cast<int>(std::max<long long>(0, left) + 1);
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) {
            char b[64];
            while (::read(wake_[0], b, sizeof b) > 0) {}
        }
        if (quit_) break;
        std::string kicked;
        {
            std::lock_guard<std::mutex> lk(mu_);
            kicked.swap(kick_);
        }
        if (!kicked.empty()) {
            drop_client(kicked, true);
        } else if (client >= 0) {
            const short got = fds[2].revents;
            if (got & POLLOUT) {
                std::lock_guard<std::mutex> lk(mu_);
                flush_output();
            }
            if (!reading && (got & (POLLHUP | POLLERR))) {
                drop_client("went away", false);   // what it left unread is not taken
            } else if (got & (POLLIN | POLLHUP | POLLERR)) {
                std::uint8_t buf[4096];
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n > 0) on_client_bytes(buf, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) drop_client("went away", false);
            }
        }
        // The callers polled (those accepted below wait for the next round).
        const std::size_t polled = fds.size() - first_caller;
        for (std::size_t k = 0; k < polled; ++k)
            if (fds[first_caller + k].revents && !serve_caller(callers_[k])) callers_[k].fd = -1;
        const auto later = std::chrono::steady_clock::now();
        for (Caller& c : callers_)
            if (c.fd >= 0 && later - c.since >= CALLER_DEADLINE)
                close_caller(c, c.spoke ? "sent no packet in " + std::to_string(CALLER_DEADLINE.count()) + " s"
                                        : "sent nothing in " + std::to_string(CALLER_DEADLINE.count()) + " s");
        callers_.erase(std::remove_if(callers_.begin(), callers_.end(), [](const Caller& c) { return c.fd < 0; }),
                       callers_.end());
        if (fds[0].revents & POLLIN) accept_caller();
    }
    // The run's end: what is left for gdb (its last stop reply) goes out if gdb takes it soon.
    const auto until = std::chrono::steady_clock::now() + FINAL_FLUSH;
    for (;;) {
        int client;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (client_ < 0) return;
            flush_output();
            if (out_head_ == out_.size() || client_ < 0) return;
            client = client_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd p{client, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
    }
}

void GdbServer::accept_caller() {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (callers_.size() >= MAX_CALLERS) {
        close_caller(callers_.front(), "was the oldest of " + std::to_string(MAX_CALLERS) + " waiting to speak");
        callers_.erase(callers_.begin());
    }
    Caller c;
    c.fd = fd;
    c.name = peer_name(fd);
    c.since = std::chrono::steady_clock::now();
    callers_.push_back(std::move(c));
}

void GdbServer::close_caller(Caller& c, const std::string& why) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    note_refusal("gdb: closed the connection from " + c.name + ": it " + why);
}

bool GdbServer::serve_caller(Caller& c) {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
        ::close(c.fd);   // gone before it said anything that matters: no news
        c.fd = -1;
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    if (!c.spoke && !gdb_first_byte(buf[0])) {
        close_caller(c, "does not speak gdb's remote protocol (it began " + shown(buf, size) + ")");
        return false;
    }
    bool free_now;
    {
        std::lock_guard<std::mutex> lk(mu_);
        free_now = client_ < 0;
    }
    if (!c.spoke && free_now) {
        attach(c, buf, size);
        return false;   // the client now, no longer a caller
    }
    if (!c.spoke) {
        c.spoke = true;
        note_refusal("gdb: a second gdb from " + c.name + " was refused; one is attached already");
    }
    // A second gdb: its first packet is answered with the refusal, then it is closed.
    std::vector<gdb::PacketEvent> evs;
    c.reader.feed(buf, size, evs);
    for (const gdb::PacketEvent& e : evs) {
        if (e.kind == gdb::PacketEvent::Kind::Stray) {
            close_caller(c, "sent " + shown(reinterpret_cast<const std::uint8_t*>(e.payload.data()), 1) +
                                " outside a packet, which gdb never does");
            return false;
        }
        if (e.kind == gdb::PacketEvent::Kind::Packet) {
            // A few bytes into an empty socket: they go at once or not at all.
            const std::string answer = "+" + gdb::frame(REFUSAL);
            if (::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {}
            ::shutdown(c.fd, SHUT_WR);
            ::close(c.fd);
            c.fd = -1;
            return false;
        }
    }
    return true;
}

void GdbServer::attach(Caller& c, const std::uint8_t* data, std::size_t size) {
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
    {
        std::lock_guard<std::mutex> lk(mu_);
        client_ = c.fd;
        client_name_ = c.name;
        detached_ = false;
        out_.clear();
        out_head_ = 0;
        last_sent_.clear();
        kick_.clear();
        attention_ = true;   // attaching stops the board, as with QEMU
    }
    reader_ = gdb::PacketReader();
    c.fd = -1;
    say_("gdb attached from " + client_name_);
    on_client_bytes(data, size);
}

bool GdbServer::input_full() const { return events_.size() >= INPUT_PACKETS || queued_bytes_ >= INPUT_BYTES; }

void GdbServer::on_client_bytes(const std::uint8_t* data, std::size_t size) {
    std::vector<gdb::PacketEvent> evs;
    reader_.feed(data, size, evs);
    for (gdb::PacketEvent& e : evs) {
        switch (e.kind) {
            case gdb::PacketEvent::Kind::Packet: {
                std::lock_guard<std::mutex> lk(mu_);
                queue_output("+");
                queued_bytes_ += e.payload.size();
                events_.push_back({Event::Kind::Packet, std::move(e.payload)});
                cv_.notify_all();
                break;
            }
            case gdb::PacketEvent::Kind::BadPacket: {
                std::lock_guard<std::mutex> lk(mu_);
                queue_output("-");
                break;
            }
            case gdb::PacketEvent::Kind::Interrupt: {
                // Behind packets the board has yet to take (a 'c' just sent), it waits its turn:
                // the stop it asks for is of the run they start.
                std::lock_guard<std::mutex> lk(mu_);
                if (events_.empty()) {
                    attention_ = true;
                } else {
                    events_.push_back({Event::Kind::Interrupt, {}});
                    cv_.notify_all();
                }
                break;
            }
            case gdb::PacketEvent::Kind::Nak: {
                std::lock_guard<std::mutex> lk(mu_);
                if (!last_sent_.empty()) queue_output(last_sent_);
                break;
            }
            case gdb::PacketEvent::Kind::Ack:
                break;
            case gdb::PacketEvent::Kind::Stray:
                // Nothing after it is taken: what follows may be a packet someone else wrote.
                drop_client("sent " + shown(reinterpret_cast<const std::uint8_t*>(e.payload.data()), 1) +
                                " outside a packet, which gdb never does; disconnected",
                            true);
                return;
        }
    }
    std::string kicked;
    {
        std::lock_guard<std::mutex> lk(mu_);
        kicked.swap(kick_);
    }
    if (!kicked.empty()) drop_client(kicked, true);
}

void GdbServer::drop_client(const std::string& why, bool discard) {
    std::string name;
    bool detached;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (client_ < 0) return;
        detached = detached_;
        if (discard) {
            // Its packets still waiting are not run: they came from a client taken for no gdb.
            events_.erase(std::remove_if(events_.begin(), events_.end(),
                                         [](const Event& e) { return e.kind != Event::Kind::Lost; }),
                          events_.end());
            queued_bytes_ = 0;
        }
        ::close(client_);
        client_ = -1;
        name = client_name_;
        last_sent_.clear();
        out_.clear();
        out_head_ = 0;
        kick_.clear();
        // The board's thread takes gdb's breakpoints away; a running board stops for that.
        attention_ = true;
        events_.push_back({Event::Kind::Lost, {}});
        cv_.notify_all();
    }
    if (!detached) say_("gdb " + name + " " + why + "; the board runs on");
}

void GdbServer::flush_output() {
    while (out_head_ < out_.size() && client_ >= 0) {
        const ssize_t n = ::send(client_, out_.data() + out_head_, out_.size() - out_head_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            out_head_ = out_.size();   // the connection is broken: the reader sees it end
            break;
        }
        out_head_ += static_cast<std::size_t>(n);
    }
    // What went is cut off now and then, not at every send: a slow gdb costs no copying.
    if (out_head_ == out_.size()) {
        out_.clear();
        out_head_ = 0;
    } else if (out_head_ >= 64 * 1024 && out_head_ >= out_.size() / 2) {
        out_.erase(0, out_head_);
        out_head_ = 0;
    }
}

void GdbServer::queue_output(const std::string& bytes) {
    if (client_ < 0 || !kick_.empty()) return;
    const bool was_empty = out_head_ == out_.size();
    out_ += bytes;
    if (was_empty) flush_output();
    const std::size_t waiting = out_.size() - out_head_;
    if (waiting > OUTPUT_LIMIT) {
        kick_ = "read nothing while " + std::to_string(waiting / 1024) + " KiB of replies waited; disconnected";
        out_.clear();
        out_head_ = 0;
        wake_io();
    } else if (was_empty && out_head_ < out_.size()) {
        wake_io();   // the I/O thread writes the rest as gdb reads
    }
}

void GdbServer::send_packet(const std::string& payload) {
    const std::string framed = gdb::frame(payload);
    std::lock_guard<std::mutex> lk(mu_);
    if (client_ < 0) return;
    last_sent_ = framed;
    queue_output(framed);
}

// ---- the board's thread ---------------------------------------------------------------------

bool GdbServer::stop_requested() { return attention_.load(std::memory_order_relaxed); }

void GdbServer::stopped(const DebugStop& why) {
    if (!waiting_for_stop_) return;
    waiting_for_stop_ = false;
    send_packet(stub_.stop_reply(why));
}

void GdbServer::serve_held(std::chrono::milliseconds patience) {
    attention_ = false;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, patience, [this] { return !events_.empty() || quit_.load(); });
    while (!events_.empty() && board_.state() == RunState::Running) {
        const bool interrupt = events_.front().kind == Event::Kind::Interrupt;
        if (!interrupt && !board_.held()) break;   // the rest waits for the next stop
        const bool was_full = input_full();
        Event e = std::move(events_.front());
        events_.pop_front();
        queued_bytes_ -= e.payload.size();
        if (was_full && !input_full()) wake_io();   // it may read gdb's socket again
        if (interrupt) {
            if (!board_.held()) attention_ = true;   // a Ctrl-C while held asks for nothing
            continue;
        }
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
        // The stop asked for this is done with, unless another gdb has attached since.
        std::lock_guard<std::mutex> lk(mu_);
        if (client_ < 0) attention_ = false;
        return;
    }
    const GdbStub::Result r = stub_.handle(e.payload);
    switch (r.after) {
        case GdbStub::After::Reply:
            if (r.reply) send_packet(*r.reply);
            break;
        case GdbStub::After::Resume:
            // gdb shows console output while it waits for the stop.
            if (const std::string said = stub_.take_notices(); !said.empty()) send_packet("O" + gdb::to_hex(said));
            waiting_for_stop_ = true;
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
