/*
 * Writes a file through a 64 KiB buffer over a POSIX descriptor and keeps the errno of the first
 * write that failed. Stream output gathers in the buffer and drain() passes it to the system;
 * after a failure drain() merely empties the buffer. flush() tells of a failure by its result and
 * close() by throwing, while the destructor writes the rest in silence, so a caller who must know
 * calls close().
 */
#include "automation/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace exboard {

namespace {

int open_for_writing(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

OutputFile::Buffer::Buffer(int fd) : fd_(fd), data_(new char[SIZE]) { setp(data_.get(), data_.get() + SIZE); }

bool OutputFile::Buffer::drain() {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && !error_) {
        // write() may take only part: of 65536 bytes with 40000 taken, the loop goes on with the
        // remaining 25536.
        const ssize_t n = ::write(fd_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;   // a file takes its bytes even while a signal waits to end the run
        } else {
            // A write of 0 bytes sets no errno, so EIO stands in and ends the loop.
            set_error(n < 0 ? errno : EIO);
        }
    }
    setp(data_.get(), data_.get() + SIZE);
    return !error_;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
    drain();   // a failed file drops what it is given, it does not grow
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        if (pptr() == epptr()) drain();
        const std::streamsize room = epptr() - pptr();
        const std::streamsize take = std::min(room, n - done);
        std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
        pbump(static_cast<int>(take));
        done += take;
    }
    // Claims all n bytes even after a failure; the error waits for flush() or close().
    return n;
}

OutputFile::OutputFile(const std::string& path) : path_(path), fd_(open_for_writing(path)), buffer_(fd_), stream_(&buffer_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        buffer_.drain();
        ::close(fd_);
    }
}

bool OutputFile::flush() {
    if (fd_ < 0) return false;
    return buffer_.drain();
}

void OutputFile::close() {
    if (fd_ < 0) return;
    buffer_.drain();
    if (::close(fd_) != 0) buffer_.set_error(errno);
    // Cleared before the throw, so the destructor does not close the descriptor twice.
    fd_ = -1;
    if (buffer_.error()) throw std::runtime_error("could not write " + path_ + ": " + std::strerror(buffer_.error()));
}

}  // namespace exboard
