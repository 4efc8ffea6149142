// Little-endian bytes written and read back for the board's files (state_file.h,
// replay_file.h). The reader is for hostile bytes: every read is checked against what is left,
// every count against a bound and against the bytes its entries need at least, and what is
// wrong is thrown as the file's error (E) naming the part being read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/digest.h"

namespace exboard {
namespace codec {

constexpr std::size_t MAX_STRING = 1u << 20;

class Writer {
public:
    std::vector<std::uint8_t> out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void count(std::size_t n) { u64(n); }
    void str(const std::string& s) {
        count(s.size());
        bytes(s.data(), s.size());
    }
    void blob(const std::vector<std::uint8_t>& v) {
        count(v.size());
        bytes(v.data(), v.size());
    }

private:
    void le(std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

// Reads what Writer wrote, refusing what it could not have: every read is checked against
// what is left, every count against a bound and against the bytes its entries need at least.
template <class Error>
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), left_(n) {}
    void part(const char* name) { part_ = name; }
    std::size_t left() const { return left_; }

    [[noreturn]] void bad(const std::string& what) const {
        throw Error(std::string("damaged: ") + part_ + ": " + what);
    }
    const std::uint8_t* take(std::size_t n) {
        if (n > left_) throw Error(std::string("cut short: it ends inside ") + part_);
        const std::uint8_t* at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }
    std::uint64_t le(unsigned n) {
        const std::uint8_t* b = take(n);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    bool flag() {
        const std::uint8_t v = u8();
        if (v > 1) bad("a flag of " + std::to_string(v));
        return v == 1;
    }
    template <class E>
    E enumeration(unsigned last, const char* what) {
        const std::uint8_t v = u8();
        if (v > last) bad(std::string(what) + " " + std::to_string(v) + " is not one there is");
        return static_cast<E>(v);
    }
    // A count of entries of at least `entry_bytes` each, at most `max`.
    std::size_t count(std::size_t max, std::size_t entry_bytes) {
        const std::uint64_t n = u64();
        if (n > max) bad(std::to_string(n) + " entries, more than the " + std::to_string(max) + " there can be");
        if (entry_bytes && n > left_ / entry_bytes)
            throw Error(std::string("cut short: it ends inside ") + part_);
        return static_cast<std::size_t>(n);
    }
    std::string str(std::size_t max = MAX_STRING) {
        const std::size_t n = count(max, 1);
        const std::uint8_t* b = take(n);
        return std::string(reinterpret_cast<const char*>(b), n);
    }
    std::vector<std::uint8_t> blob(std::size_t max) {
        const std::size_t n = count(max, 1);
        const std::uint8_t* b = take(n);
        return std::vector<std::uint8_t>(b, b + n);
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
    const char* part_ = "the header";
};


// Text a file holds, fit for one line of a terminal: control bytes and DEL as \xNN (a name or
// a failure read from a file must not move the cursor or end the line).
inline std::string printable(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A file: 8 bytes naming its kind, u32 version, u64 payload size, the payload's SHA-256, the
// payload. Nothing follows it.
constexpr std::size_t SEAL_SIZE = 8 + 4 + 8 + 32;

inline std::vector<std::uint8_t> seal(const char (&magic)[8], std::uint32_t version,
                                      const std::vector<std::uint8_t>& payload) {
    Writer file;
    file.bytes(magic, 8);
    file.u32(version);
    file.u64(payload.size());
    const Digest d = sha256(payload);
    file.bytes(d.data(), d.size());
    file.bytes(payload.data(), payload.size());
    return std::move(file.out);
}

// The payload of a sealed file, after its kind, version, size and digest are checked; `kind`
// names the file in the refusal ("an exboard state file").
template <class Error>
Reader<Error> unseal(const std::uint8_t* data, std::size_t size, const char (&magic)[8], std::uint32_t version,
                     const char* kind) {
    if (size < 8 || std::memcmp(data, magic, 8) != 0) throw Error(std::string("not ") + kind);
    if (size < SEAL_SIZE) throw Error("cut short: it ends inside the header");
    Reader<Error> header(data + 8, SEAL_SIZE - 8);
    const std::uint32_t v = header.u32();
    if (v != version)
        throw Error(std::string("a file of version ") + std::to_string(v) + "; this exboard reads version " +
                    std::to_string(version));
    const std::uint64_t payload = header.u64();
    const std::uint8_t* digest = header.take(32);
    if (payload > size - SEAL_SIZE)
        throw Error("cut short: it holds " + std::to_string(size - SEAL_SIZE) + " bytes of the " +
                    std::to_string(payload) + " it says");
    if (payload < size - SEAL_SIZE)
        throw Error("damaged: " + std::to_string(size - SEAL_SIZE - payload) + " bytes follow the end");
    const Digest seen = sha256(data + SEAL_SIZE, static_cast<std::size_t>(payload));
    if (std::memcmp(seen.data(), digest, 32) != 0)
        throw Error("damaged: its bytes are not those it was written with (their SHA-256 differs)");
    return Reader<Error>(data + SEAL_SIZE, static_cast<std::size_t>(payload));
}

// Files, whole or not at all (written to PATH.partial and renamed over PATH); they throw
// std::runtime_error "PATH: cannot be written (why)" and the like.
void write_whole_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
void check_writable(const std::string& path);
// At most `max` bytes, else "PATH: larger than any KIND".
std::vector<std::uint8_t> read_bounded_file(const std::string& path, std::size_t max, const char* kind);

}  // namespace codec
}  // namespace exboard
