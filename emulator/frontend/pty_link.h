// The serial line on a new pseudo-terminal: the user attaches picocom, screen or minicom to
// device() (or to the symbolic link asked for), as to the board's real serial port.
//
// The link keeps the far side (the slave) open itself and sets it raw, so that nothing the
// board sends is echoed back to it as typing and no CR or LF is rewritten; the settings stay
// when a terminal program attaches, and a program that leaves and comes back finds the line
// still there. Output written while nobody reads waits in the pty's own buffer and then in
// the link's bounded one; beyond that it is dropped and counted.
//
// With `wait`, the link counts as attached only once someone has opened the far side and had
// a moment to set it up: terminal programs such as picocom throw away what waits in the
// line's input when they start (TCSAFLUSH), so output sent before that would be lost. The
// master runs in packet mode, which reports such a flush; the link takes the first one, or
// the first key, or a short settling time after the open, as the client being ready. The
// open itself is seen at once: the link watches the far side's device for it (inotify).
#pragma once
#include <chrono>
#include <string>

#include "frontend/serial_link.h"

namespace exboard {

class PtyLink : public SerialLink {
public:
    // Opens the pty. With `link_path`, also makes a symbolic link to the device there; an
    // older symbolic link is replaced, anything else is left alone and refused. Throws
    // std::system_error or std::runtime_error naming the step and the path.
    explicit PtyLink(const std::string& link_path = "", std::size_t buffer = DEFAULT_BUFFER, bool wait = false);
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& device() const { return device_; }
    const std::string& link_path() const { return link_path_; }

    void add_poll_fds(std::vector<pollfd>& fds) const override;
    std::string service() override;
    void send(const std::uint8_t* data, std::size_t size) override;
    using SerialLink::send;
    // Without `wait` always: the kernel keeps what is sent for whoever opens the far side.
    bool attached() const override { return state_ == State::Ready; }
    std::chrono::steady_clock::time_point next_deadline() const override {
        return state_ == State::Settling ? settle_until_ : std::chrono::steady_clock::time_point::max();
    }
    std::size_t pending_output() const override { return out_.size(); }
    std::size_t in_flight() const override;
    void discard_pending() override;
    std::size_t buffer_limit() const override { return out_.limit(); }
    std::string describe() const override { return device_; }

private:
    enum class State { Unopened, Settling, Ready };
    void write_out();
    void watch_for_open();
    // Reads what the far side typed (packet mode: data, or a report of a flush).
    std::string read_typed();

    State state_ = State::Ready;
    std::chrono::steady_clock::time_point settle_until_{};
    int master_ = -1;
    int slave_ = -1;
    // While unopened: an inotify watch for an open of the far side (-1 where inotify is not
    // to be had: the session's idle wake-ups look instead).
    int open_watch_ = -1;
    std::string device_;
    std::string link_path_;
    OutputQueue out_;
};

}  // namespace exboard
