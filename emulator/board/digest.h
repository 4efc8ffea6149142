// SHA-256, for naming a program by its bytes: a state or replay file says which program it
// belongs to, and one for another program is refused.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exboard {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void add(const void* data, std::size_t size);
    Digest finish();

private:
    void block(const std::uint8_t* p);
    std::uint32_t h_[8];
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

Digest sha256(const void* data, std::size_t size);
inline Digest sha256(const std::vector<std::uint8_t>& bytes) { return sha256(bytes.data(), bytes.size()); }
// 64 lower-case hex digits.
std::string digest_hex(const Digest& d);

}  // namespace exboard
