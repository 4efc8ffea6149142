// The serial line on a new pseudo-terminal: the user attaches picocom, screen or minicom to
// device() (or to the symbolic link asked for), as to the board's real serial port.
//
// The link keeps the far side (the slave) open itself and sets it raw, so that nothing the
// board sends is echoed back to it as typing and no CR or LF is rewritten; the settings stay
// when a terminal program attaches, and a program that leaves and comes back finds the line
// still there. Output written while nobody reads waits in the pty's own buffer and then in
// the link's bounded one; beyond that it is dropped and counted.
#pragma once
#include <string>

#include "frontend/serial_link.h"

namespace exboard {

class PtyLink : public SerialLink {
public:
    // Opens the pty. With `link_path`, also makes a symbolic link to the device there; an
    // older symbolic link is replaced, anything else is left alone and refused. Throws
    // std::system_error or std::runtime_error naming the step and the path.
    explicit PtyLink(const std::string& link_path = "", std::size_t buffer = DEFAULT_BUFFER);
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& device() const { return device_; }
    const std::string& link_path() const { return link_path_; }

    void add_poll_fds(std::vector<pollfd>& fds) const override;
    std::string service() override;
    void send(const std::uint8_t* data, std::size_t size) override;
    using SerialLink::send;
    bool attached() const override { return true; }   // the kernel keeps what is sent
    std::size_t pending_output() const override { return out_.size(); }
    std::size_t in_flight() const override;
    void discard_pending() override;
    std::size_t buffer_limit() const override { return out_.limit(); }
    std::string describe() const override { return device_; }

private:
    void write_out();

    int master_ = -1;
    int slave_ = -1;
    std::string device_;
    std::string link_path_;
    OutputQueue out_;
};

}  // namespace exboard
