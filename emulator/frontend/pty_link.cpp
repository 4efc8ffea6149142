#include "frontend/pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
    fds.push_back({master_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
}

std::string PtyLink::service() {
    std::string typed;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            typed.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;   // EAGAIN: nothing more now. (EIO cannot happen: the slave is held open.)
    }
    if (!out_.empty() && !out_.write_to(master_, false)) count_dropped(out_.clear());
    return typed;
}

void PtyLink::send(const std::uint8_t* data, std::size_t size) {
    // Make room first: the kernel may have taken some of what waits since the last try.
    bool ok = out_.write_to(master_, false);
    if (ok) {
        count_dropped(out_.push(data, size));
        ok = out_.write_to(master_, false);
    } else {
        count_dropped(size);
    }
    if (!ok) count_dropped(out_.clear());
}

}  // namespace exboard
