// The far end of the board's serial line when it is not this terminal: a pseudo-terminal or a
// TCP client. The line's bytes pass raw both ways: whoever attaches does their own character
// set and line endings, as with a real serial port.
//
// Everything is non-blocking and driven by poll(): the session adds the link's descriptors to
// its poll set, and after poll() returns (for any reason) calls service(), which does whatever
// I/O is ready and returns what the far side typed. Sending never blocks the board: output
// waits in a bounded buffer, and what does not fit (a stalled reader) or has no one to go to
// (no client) is dropped, counted by why, and said in a notice when it starts and ends.
// Typing is held back instead: the link reads no more than the session has room for (what
// the line takes soon), and the rest waits in the kernel and then in the sender, as a real
// line's speed holds back whoever types on it.
#pragma once
#include <chrono>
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

// The board's bytes that nobody will read, by why.
struct DropCounts {
    std::uint64_t no_client = 0;   // sent while no client was attached
    std::uint64_t overflow = 0;    // beyond the buffer's limit, the reader not keeping up
    std::uint64_t left = 0;        // still queued when the reader went away
    std::uint64_t at_end = 0;      // still queued when the run ended and the drain gave up
    std::uint64_t total() const { return no_client + overflow + left + at_end; }
};

class SerialLink {
public:
    static constexpr std::size_t DEFAULT_BUFFER = 64 * 1024;
    static constexpr std::size_t UNLIMITED = static_cast<std::size_t>(-1);

    virtual ~SerialLink() = default;

    // Appends the descriptors to wait on, with the events wanted now (POLLOUT only while
    // output waits, POLLIN only while there is room for input).
    virtual void add_poll_fds(std::vector<pollfd>& fds) const = 0;
    // Does every piece of I/O that is ready (accepting, reading, writing), never blocking;
    // returns the bytes the far side typed since the last call, at most input_room() of them.
    virtual std::string service() = 0;
    // How many typed bytes the next service() may take; UNLIMITED unless the session says.
    void set_input_room(std::size_t bytes) { input_room_ = bytes; }
    std::size_t input_room() const { return input_room_; }
    // Queues the board's bytes for the far side and writes what it can at once.
    virtual void send(const std::uint8_t* data, std::size_t size) = 0;
    void send(const std::string& bytes) {
        send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    // Someone is there to read what is sent.
    virtual bool attached() const = 0;
    // When the link next changes by itself, with no descriptor ready (a settling time that
    // ends): the session looks again by then. max() when nothing is due.
    virtual std::chrono::steady_clock::time_point next_deadline() const {
        return std::chrono::steady_clock::time_point::max();
    }
    // Bytes accepted by send() and not yet handed to the kernel.
    virtual std::size_t pending_output() const = 0;
    // Bytes already handed to the kernel that the far side has not read yet, where the link
    // can know and they would be lost when it closes (a pty's); 0 otherwise.
    virtual std::size_t in_flight() const { return 0; }
    // Gives up on what still waits to be written, and on what is in flight (the run is over);
    // counted as dropped.
    virtual void discard_pending() = 0;
    // The buffer's limit.
    virtual std::size_t buffer_limit() const = 0;

    // Bytes the board handed to send(), in all.
    std::uint64_t sent() const { return sent_; }
    // Bytes the board sent that nobody will read: sent while no one was attached, beyond the
    // buffer's limit, or still queued when the reader left or the run ended.
    std::uint64_t dropped() const { return drops_.total(); }
    const DropCounts& drops() const { return drops_; }
    // Where the far side attaches: "/dev/pts/4", "127.0.0.1:5555".
    virtual std::string describe() const = 0;

    // Called with a one-line report when something happens on the link (a client came, left,
    // was turned away); the session shows it.
    void on_notice(std::function<void(const std::string&)> fn) { notice_ = std::move(fn); }

protected:
    void notice(const std::string& text) const {
        if (notice_) notice_(text);
    }
    void count_sent(std::uint64_t n) { sent_ += n; }
    DropCounts& drop_counts() { return drops_; }
    // `n` bytes did not fit in the buffer because `reader` is not keeping up: counted, and
    // the first of an episode said.
    void overflowed(std::uint64_t n, const std::string& reader);
    // The buffer has emptied: an episode of overflow, if one was on, ends and is said with
    // what it dropped. `reader` as for overflowed().
    void drained(const std::string& reader);
    // The reader went away: an episode of overflow ends with it, unsaid (the caller says why).
    void end_overflow() { overflowing_ = false; }

private:
    std::function<void(const std::string&)> notice_;
    std::size_t input_room_ = UNLIMITED;
    std::uint64_t sent_ = 0;
    DropCounts drops_;
    bool overflowing_ = false;
    std::uint64_t overflow_at_start_ = 0;   // drops_.overflow when the episode began
};

// "64 KiB", "512 bytes": a buffer's size as the notices give it.
std::string buffer_size_text(std::size_t bytes);

}  // namespace exboard
