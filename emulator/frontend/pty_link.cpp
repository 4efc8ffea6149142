#include "frontend/pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace exboard {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "pty: " + what);
}

std::string read_link(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

PtyLink::PtyLink(const std::string& link_path, std::size_t buffer) : out_(buffer) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    try {
        if (grantpt(master_) != 0) fail("grantpt");
        if (unlockpt(master_) != 0) fail("unlockpt");
        char name[256];
        if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
        device_ = name;
        const int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("O_NONBLOCK on the master");

        slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) fail("open " + device_);
        termios t{};
        if (tcgetattr(slave_, &t) != 0) fail("tcgetattr " + device_);
        cfmakeraw(&t);
        if (tcsetattr(slave_, TCSANOW, &t) != 0) fail("tcsetattr " + device_);

        if (!link_path.empty()) {
            struct stat st {};
            if (lstat(link_path.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode))
                    throw std::runtime_error("pty: " + link_path +
                                             " exists and is not a symbolic link; not replacing it");
                if (unlink(link_path.c_str()) != 0) fail("remove the old link " + link_path);
            }
            if (symlink(device_.c_str(), link_path.c_str()) != 0) fail("symlink " + link_path + " -> " + device_);
            link_path_ = link_path;
        }
    } catch (...) {
        if (slave_ >= 0) ::close(slave_);
        ::close(master_);
        throw;
    }
}

PtyLink::~PtyLink() {
    // Remove the link only while it still names this pty: another run may have taken it.
    if (!link_path_.empty() && read_link(link_path_) == device_) unlink(link_path_.c_str());
    ::close(slave_);
    ::close(master_);
}

void PtyLink::add_poll_fds(std::vector<pollfd>& fds) const {
    fds.push_back({master_, static_cast<short>((input_room() ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0});
}

std::string PtyLink::service() {
    std::string typed;
    char buf[4096];
    std::size_t room = input_room();
    while (room > 0) {
        const ssize_t n = ::read(master_, buf, std::min(room, sizeof buf));
        if (n > 0) {
            typed.append(buf, static_cast<std::size_t>(n));
            room -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;   // EAGAIN: nothing more now. (EIO cannot happen: the slave is held open.)
    }
    if (!out_.empty()) write_out();
    return typed;
}

void PtyLink::write_out() {
    if (!out_.write_to(master_, false)) {
        drop_counts().left += out_.clear();
        end_overflow();
        return;
    }
    if (out_.empty()) drained("the far side of " + device_);
}

void PtyLink::send(const std::uint8_t* data, std::size_t size) {
    count_sent(size);
    // Make room first: the kernel may have taken some of what waits since the last try.
    if (!out_.write_to(master_, false)) {
        drop_counts().left += out_.clear() + size;
        end_overflow();
        return;
    }
    overflowed(out_.push(data, size), "the far side of " + device_);
    write_out();
}

std::size_t PtyLink::in_flight() const {
    // What waits in the far side's input (the link holds the slave open, and when it closes the
    // kernel throws that away). Bytes the kernel has not yet moved there are not counted.
    int n = 0;
    return ioctl(slave_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PtyLink::discard_pending() { drop_counts().at_end += out_.clear() + in_flight(); }

}  // namespace exboard
