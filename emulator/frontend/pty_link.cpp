#include "frontend/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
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

namespace {
// How long a client that has opened the far side gets to set it up (and flush it) before
// time starts, when it neither flushes nor types first.
constexpr auto SETTLE_FOR = std::chrono::milliseconds(300);
}  // namespace

PtyLink::PtyLink(const std::string& link_path, std::size_t buffer, bool wait) : out_(buffer) {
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
        int on = 1;
        if (ioctl(master_, TIOCPKT, &on) != 0) fail("packet mode on the master");
        if (wait) {
            // Closed again so that the master reports a hang-up until someone opens the far
            // side; the raw settings stay with the pty.
            ::close(slave_);
            slave_ = -1;
            state_ = State::Unopened;
            open_watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (open_watch_ >= 0 && inotify_add_watch(open_watch_, device_.c_str(), IN_OPEN) < 0) {
                ::close(open_watch_);
                open_watch_ = -1;
            }
        }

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
        if (open_watch_ >= 0) ::close(open_watch_);
        if (slave_ >= 0) ::close(slave_);
        ::close(master_);
        throw;
    }
}

PtyLink::~PtyLink() {
    // Remove the link only while it still names this pty: another run may have taken it.
    if (!link_path_.empty() && read_link(link_path_) == device_) unlink(link_path_.c_str());
    if (open_watch_ >= 0) ::close(open_watch_);
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
}

void PtyLink::add_poll_fds(std::vector<pollfd>& fds) const {
    // Unopened, the master reports a hang-up at every poll: the watch says when someone opens
    // the far side (without it, the session's idle wake-ups look).
    if (state_ == State::Unopened) {
        if (open_watch_ >= 0) fds.push_back({open_watch_, POLLIN, 0});
        return;
    }
    const bool read = input_room() || state_ == State::Settling;
    fds.push_back({master_, static_cast<short>((read ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0});
}

void PtyLink::watch_for_open() {
    if (open_watch_ >= 0) {
        char events[4096];
        while (::read(open_watch_, events, sizeof events) > 0) {
        }
    }
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP)) return;
    // Someone has the far side open: hold it too, so that the line outlives their leaving.
    slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;   // gone again already; look at the next wake-up
    if (open_watch_ >= 0) {
        ::close(open_watch_);
        open_watch_ = -1;
    }
    state_ = State::Settling;
    settle_until_ = std::chrono::steady_clock::now() + SETTLE_FOR;
}

std::string PtyLink::read_typed() {
    std::string typed;
    char buf[4096];
    std::size_t room = state_ == State::Settling ? sizeof buf - 1 : input_room();
    while (room > 0) {
        const ssize_t n = ::read(master_, buf, std::min(room, sizeof buf - 1) + 1);
        if (n > 1 && buf[0] == TIOCPKT_DATA) {
            typed.append(buf + 1, static_cast<std::size_t>(n - 1));
            room -= std::min(room, static_cast<std::size_t>(n - 1));
            continue;
        }
        if (n == 1) {
            // A report from the far side's terminal settings: a flush of its input means it
            // is set up and reading.
            if (buf[0] & TIOCPKT_FLUSHREAD) {
                if (state_ == State::Settling) {
                    state_ = State::Ready;
                } else if (sent() > 0) {
                    // The kernel gives no count of what it threw away; the user hears of it.
                    notice("the far side of " + device_ +
                           " threw away what was waiting for it (as terminal programs do when they start; "
                           "pty,wait=on starts the board after that)");
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;   // EAGAIN: nothing more now; EIO: the far side is not open (waiting for it)
    }
    return typed;
}

std::string PtyLink::service() {
    if (state_ == State::Unopened) watch_for_open();
    if (state_ == State::Unopened) return {};
    std::string typed = read_typed();
    if (state_ == State::Settling && (!typed.empty() || std::chrono::steady_clock::now() >= settle_until_))
        state_ = State::Ready;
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
    // kernel throws that away). The kernel moves written bytes there a little later; polling
    // the slave makes it finish that first, so that the count includes them.
    if (slave_ < 0) return 0;
    pollfd p{slave_, POLLIN, 0};
    ::poll(&p, 1, 0);
    int n = 0;
    return ioctl(slave_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PtyLink::discard_pending() { drop_counts().at_end += out_.clear() + in_flight(); }

}  // namespace exboard
