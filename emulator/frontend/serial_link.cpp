#include "frontend/serial_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace exboard {

std::size_t OutputQueue::push(const std::uint8_t* data, std::size_t size) {
    const std::size_t room = limit_ > bytes_.size() ? limit_ - bytes_.size() : 0;
    const std::size_t kept = std::min(room, size);
    bytes_.insert(bytes_.end(), data, data + kept);
    return size - kept;
}

bool OutputQueue::write_to(int fd, bool use_send) {
    char chunk[4096];
    while (!bytes_.empty()) {
        const std::size_t n = std::min(bytes_.size(), sizeof chunk);
        std::copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n), chunk);
        const ssize_t w = use_send ? ::send(fd, chunk, n, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, chunk, n);
        if (w > 0) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

std::size_t OutputQueue::clear() {
    const std::size_t n = bytes_.size();
    bytes_.clear();
    return n;
}

}  // namespace exboard
