// Line-ending maps with picocom's tokens: --omap rewrites typed keys before they go on the
// line, --imap rewrites the line's bytes before they reach the screen.
//
//   crlf    CR  -> LF          lfcr    LF  -> CR          bsdel   BS  -> DEL
//   crcrlf  CR  -> CR LF       lfcrlf  LF  -> CR LF       delbs   DEL -> BS
//   igncr   CR  -> nothing     ignlf   LF  -> nothing
//
// As in picocom, each byte is mapped once (the CR that crcrlf makes is not mapped again), and
// when several maps for the same byte are given the first in this order wins: crlf, crcrlf,
// igncr for CR; lfcr, lfcrlf, ignlf for LF. The default is nothing mapped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace exboard {

class LineMap {
public:
    enum Flag : unsigned {
        // Prefixed: <termios.h> has macros named IGNCR and the like.
        MAP_CRLF = 1u << 0,
        MAP_CRCRLF = 1u << 1,
        MAP_IGNCR = 1u << 2,
        MAP_LFCR = 1u << 3,
        MAP_LFCRLF = 1u << 4,
        MAP_IGNLF = 1u << 5,
        MAP_BSDEL = 1u << 6,
        MAP_DELBS = 1u << 7,
    };

    LineMap() = default;
    explicit LineMap(unsigned flags) : flags_(flags) {}

    // A comma-separated list of tokens ("crlf,delbs"); case does not matter, spaces around a
    // token and empty tokens are ignored, "none" or "" maps nothing. Throws
    // std::invalid_argument naming the unknown token and listing the known ones.
    static LineMap parse(const std::string& tokens);

    unsigned flags() const { return flags_; }
    bool empty() const { return flags_ == 0; }
    bool has(Flag f) const { return (flags_ & f) != 0; }

    // Appends the mapped bytes to `out`.
    void apply(const std::uint8_t* data, std::size_t size, std::string& out) const;
    std::string apply(const std::string& bytes) const;

    // The tokens in the order above, comma-separated; "none" when empty.
    std::string to_string() const;

    bool operator==(const LineMap& o) const { return flags_ == o.flags_; }
    bool operator!=(const LineMap& o) const { return flags_ != o.flags_; }

    // "crlf, crcrlf, igncr, lfcr, lfcrlf, ignlf, bsdel, delbs", for help texts and errors.
    static const char* known_tokens();

private:
    unsigned flags_ = 0;
};

}  // namespace exboard
