// A file a run writes (a serial log, the trace, the waveform, a recorded scenario, the JUnit
// report), as an std::ostream that remembers why a write failed. std::ofstream says only that
// something went wrong, and by the time it is closed errno says nothing of it; a disk that fills
// up, an I/O error or a descriptor that has gone is named here as the system named it. After
// the first failure the rest is dropped (memory stays bounded) and the failure is reported when
// the file is closed.
#pragma once
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace exboard {

class OutputFile {
public:
    // Creates or truncates `path`. Throws std::runtime_error "cannot write PATH: REASON".
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::ostream& stream() { return stream_; }
    const std::string& path() const { return path_; }
    // Writes what is held back now; false once a write has failed.
    bool flush();
    // Writes the rest and closes the file. Throws std::runtime_error "could not write PATH:
    // REASON" when any write (or the close) failed. Calling it again does nothing.
    void close();

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int fd);
        bool drain();
        int error() const { return error_; }
        void set_error(int e) {
            if (!error_) error_ = e;
        }

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override { return drain() ? 0 : -1; }

    private:
        static constexpr std::size_t SIZE = 64 * 1024;
        int fd_;
        int error_ = 0;
        std::unique_ptr<char[]> data_;
    };

    std::string path_;
    int fd_ = -1;
    Buffer buffer_;
    std::ostream stream_;
};

}  // namespace exboard
