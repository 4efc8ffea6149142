// The far end of the board's serial line when it is not this terminal: a pseudo-terminal or a
// TCP client. The line's bytes pass raw both ways: whoever attaches does their own character
// set and line endings, as with a real serial port.
//
// Everything is non-blocking and driven by poll(): the session adds the link's descriptors to
// its poll set, and after poll() returns (for any reason) calls service(), which does whatever
// I/O is ready and returns what the far side typed. Sending never blocks the board: output
// waits in a bounded buffer, and what does not fit (a stalled reader) or has no one to go to
// (no client) is dropped and counted.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace exboard {

// Bytes waiting to be written, up to a limit; the rest is dropped and counted.
class OutputQueue {
public:
    explicit OutputQueue(std::size_t limit) : limit_(limit) {}

    // Keeps what fits under the limit; returns how many bytes were dropped.
    std::size_t push(const std::uint8_t* data, std::size_t size);
    // Writes as much as `fd` takes now. Returns false when the descriptor failed for good
    // (errno tells why); EAGAIN is not a failure. `use_send` writes with send(MSG_NOSIGNAL)
    // so that a socket whose peer left gives EPIPE, not SIGPIPE.
    bool write_to(int fd, bool use_send);
    // Drops everything queued (the reader went away); returns how many bytes.
    std::size_t clear();

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::deque<char> bytes_;
};

class SerialLink {
public:
    static constexpr std::size_t DEFAULT_BUFFER = 64 * 1024;

    virtual ~SerialLink() = default;

    // Appends the descriptors to wait on, with the events wanted now (POLLOUT only while
    // output waits).
    virtual void add_poll_fds(std::vector<pollfd>& fds) const = 0;
    // Does every piece of I/O that is ready (accepting, reading, writing), never blocking;
    // returns the bytes the far side typed since the last call.
    virtual std::string service() = 0;
    // Queues the board's bytes for the far side and writes what it can at once.
    virtual void send(const std::uint8_t* data, std::size_t size) = 0;
    void send(const std::string& bytes) {
        send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    // Someone is there to read what is sent.
    virtual bool attached() const = 0;
    // Bytes accepted by send() and not yet handed to the kernel.
    virtual std::size_t pending_output() const = 0;
    // Bytes the board sent that nobody will read: sent while no one was attached, beyond the
    // buffer's limit, or still queued when the reader left.
    std::uint64_t dropped() const { return dropped_; }
    // Where the far side attaches: "/dev/pts/4", "127.0.0.1:5555".
    virtual std::string describe() const = 0;

    // Called with a one-line report when something happens on the link (a client came, left,
    // was turned away); the session shows it.
    void on_notice(std::function<void(const std::string&)> fn) { notice_ = std::move(fn); }

protected:
    void notice(const std::string& text) const {
        if (notice_) notice_(text);
    }
    void count_dropped(std::uint64_t n) { dropped_ += n; }

private:
    std::function<void(const std::string&)> notice_;
    std::uint64_t dropped_ = 0;
};

}  // namespace exboard
