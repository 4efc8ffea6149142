#include "frontend/tcp_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace exboard {

namespace {

// "127.0.0.1:5555", "[::1]:5555".
std::string address_name(const sockaddr* sa) {
    if (sa->sa_family == AF_UNIX) return "a unix socket client";
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

TcpLink::TcpLink(const std::string& host, std::uint16_t port, std::size_t buffer) : out_(buffer) {
    const std::string wanted = host.empty() ? DEFAULT_HOST : host;
    const std::string where = "tcp: " + bracketed(wanted) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(wanted.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error(where + ": cannot resolve the host: " + gai_strerror(rc));

    int last_error = 0;
    for (addrinfo* ai = found; ai && listen_ < 0; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);   // restart at once after a run
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            last_error = errno;
            ::close(fd);
            continue;
        }
        listen_ = fd;
    }
    freeaddrinfo(found);
    if (listen_ < 0) throw std::system_error(last_error, std::generic_category(), where + ": cannot listen");

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        const int e = errno;
        ::close(listen_);
        throw std::system_error(e, std::generic_category(), where + ": getsockname");
    }
    const std::string name = address_name(reinterpret_cast<sockaddr*>(&bound));
    const std::size_t colon = name.rfind(':');
    host_ = name.substr(0, colon);
    port_ = static_cast<std::uint16_t>(std::stoi(name.substr(colon + 1)));
}

TcpLink::TcpLink(UnixSocket, const std::string& path, std::size_t buffer) : unix_path_(path), out_(buffer) {
    const std::string where = "unix:" + path;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
        throw std::runtime_error(where + ": a socket path needs 1 to " + std::to_string(sizeof a.sun_path - 1) + " bytes");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // A socket left by an earlier run is replaced; anything else is left alone.
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(where + ": exists and is not a socket; not replacing it");
        // A socket some process holds is theirs. Connecting to it says which: a datagram
        // connection to a stream socket fails with EPROTOTYPE while a process has the socket
        // bound there (and never reaches its listener, so another exboard waiting for its client
        // is not woken), a file with no socket behind it refuses. Only that one is replaced.
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) throw std::system_error(errno, std::generic_category(), where + ": socket");
        const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EPROTOTYPE ||
                          errno == EAGAIN;
        const int why = errno;
        ::close(probe);
        if (live)
            throw std::runtime_error(where + ": a socket that another process listens on (another exboard?); "
                                             "not taking it over");
        if (why != ECONNREFUSED)
            throw std::system_error(why, std::generic_category(), where + ": exists and cannot be tried; not replacing it");
        ::unlink(path.c_str());
    }
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::system_error(errno, std::generic_category(), where + ": socket");
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
        const int e = errno;
        ::close(listen_);
        throw std::system_error(e, std::generic_category(), where + ": cannot listen");
    }
    if (lstat(path.c_str(), &st) == 0) {
        unix_dev_ = st.st_dev;
        unix_ino_ = st.st_ino;
    }
}

TcpLink::~TcpLink() {
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
    // Removed only while it is the file this link bound: one put there since is not ours.
    struct stat st {};
    if (!unix_path_.empty() && lstat(unix_path_.c_str(), &st) == 0 && st.st_dev == unix_dev_ && st.st_ino == unix_ino_)
        ::unlink(unix_path_.c_str());
}

std::string TcpLink::describe() const { return unix_path_.empty() ? host_ + ":" + std::to_string(port_) : unix_path_; }

void TcpLink::add_poll_fds(std::vector<pollfd>& fds) const {
    fds.push_back({listen_, POLLIN, 0});
    // A reset or hang-up is reported whatever is asked for.
    if (client_ >= 0)
        fds.push_back({client_, static_cast<short>((input_room() ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0});
}

void TcpLink::drop_client(const std::string& why) {
    ::close(client_);
    client_ = -1;
    const std::size_t queued = out_.clear();
    drop_counts().left += queued;
    end_overflow();
    notice("client " + client_name_ + " " + why +
           (queued ? "; " + std::to_string(queued) + " bytes queued for it were dropped" : "") + "; the line on " +
           describe() + " waits for the next");
    client_name_.clear();
    unattached_from_ = drops().no_client;
    unattached_said_ = true;   // "waits for the next" says it; the next attach says how much
}

void TcpLink::accept_clients() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;   // EAGAIN: nobody else waiting (other errors: try again next time)
        }
        const std::string name = address_name(reinterpret_cast<sockaddr*>(&peer));
        if (client_ >= 0) {
            const std::string msg = "exboard: the serial line on " + describe() + " already has a client (" +
                                    client_name_ + "); try again when it leaves.\r\n";
            [[maybe_unused]] ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            ++refused_;
            notice("turned away " + name + ": the line already has a client");
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);   // a key is one byte: send it now
        const int send_buffer = KERNEL_SEND_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        client_ = fd;
        client_name_ = name;
        const std::uint64_t unattached = drops().no_client - unattached_from_;
        notice("client " + name + " attached to the line on " + describe() +
               (unattached ? "; " + std::to_string(unattached) + " bytes sent while no client was attached were dropped"
                           : ""));
    }
}

void TcpLink::read_client(std::string& typed) {
    char buf[4096];
    std::size_t room = input_room();
    if (room == 0) {
        // No room for typing: leave it in the socket, but still find out whether the client is
        // gone (a reset, or an end with nothing left unread).
        const ssize_t n = ::recv(client_, buf, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) drop_client("left");
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop_client(std::string("was lost (") + std::strerror(errno) + ")");
        return;
    }
    while (room > 0) {
        const ssize_t n = ::recv(client_, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (n > 0) {
            typed.append(buf, static_cast<std::size_t>(n));
            room -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        drop_client(n == 0 ? "left" : std::string("was lost (") + std::strerror(errno) + ")");
        break;
    }
}

// A client lost while sending to it (a reset, most often) may have typed something that is
// still in the socket, having come just before the reset: it is typed all the same, as much as
// a read now would have taken (a flood still goes with its client).
void TcpLink::lose_client(int error) {
    const std::string why = std::string("was lost (") + std::strerror(error) + ")";
    char buf[4096];
    std::size_t room = input_room() > salvaged_.size() ? input_room() - salvaged_.size() : 0;
    while (room > 0) {
        const ssize_t n = ::recv(client_, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (n > 0) {
            salvaged_.append(buf, static_cast<std::size_t>(n));
            room -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    drop_client(why);
}

void TcpLink::write_client() {
    if (!out_.write_to(client_, true)) {
        lose_client(errno);
        return;
    }
    if (out_.empty()) drained("client " + client_name_);
}

std::string TcpLink::service() {
    std::string typed;
    typed.swap(salvaged_);
    if (client_ >= 0) read_client(typed);
    if (client_ >= 0) write_client();
    // After the reads: a client that left and one that came in the same moment are told apart.
    accept_clients();
    return typed;
}

void TcpLink::send(const std::uint8_t* data, std::size_t size) {
    count_sent(size);
    if (client_ < 0) {
        drop_counts().no_client += size;
        if (size > 0 && !unattached_said_) {
            unattached_said_ = true;
            notice("no client on " + describe() + ": what the board sends is dropped until one comes");
        }
        return;
    }
    // Make room first: the kernel may have taken some of what waits since the last try.
    if (!out_.write_to(client_, true)) {
        drop_counts().left += size;
        lose_client(errno);
        return;
    }
    overflowed(out_.push(data, size), "client " + client_name_);
    write_client();
}

void TcpLink::discard_pending() { drop_counts().at_end += out_.clear(); }

}  // namespace exboard
