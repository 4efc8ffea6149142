#include "frontend/serial_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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

std::string buffer_size_text(std::size_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

void SerialLink::overflowed(std::uint64_t n, const std::string& reader) {
    if (n == 0) return;
    if (!overflowing_) {
        overflowing_ = true;
        overflow_at_start_ = drops_.overflow;
        notice(reader + " is not keeping up: what does not fit in the " + buffer_size_text(buffer_limit()) +
               " buffer is dropped");
    }
    drops_.overflow += n;
}

void SerialLink::drained(const std::string& reader) {
    if (!overflowing_) return;
    overflowing_ = false;
    notice(reader + " caught up; " + std::to_string(drops_.overflow - overflow_at_start_) +
           " bytes were dropped meanwhile");
}

}  // namespace exboard
