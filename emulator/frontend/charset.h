// Character sets between the serial line and the user's screen and keyboard.
//
// The program on the board writes EUC-KR (KS X 1001); the user's terminal speaks UTF-8. Both
// directions are streams: a byte arrives when the line delivers it, so a two-byte EUC-KR
// character or a multi-byte UTF-8 key may be split across any two calls. Each converter keeps
// the unfinished character until the rest arrives.
//
// This is for display and typing only: logs and the board itself keep the raw line bytes.
//
// What the screen shows for line bytes that are no EUC-KR character: one U+FFFD (the Unicode
// replacement character) for each of
//   - a byte 0x80-0xA0 or 0xFF (none of them starts a character in EUC-KR),
//   - a lead byte 0xA1-0xFE not followed by a trail byte 0xA1-0xFE (the next byte is then
//     read afresh, so an ASCII byte after a stray lead byte is never lost),
//   - a lead and trail pair that KS X 1001 leaves unassigned (the pair counts as one),
//   - a lead byte still waiting when the stream is flushed.
// ASCII and control bytes (0x00-0x7F) always pass through unchanged.
//
// Typed text that cannot go on the line is dropped, never replaced by a guess, and reported:
//   - a character that has no EUC-KR code (most of Unicode, e.g. U+B620 or an emoji),
//   - bytes that are no UTF-8 at all: a broken or unfinished sequence is dropped as one, and
//     the byte that broke it is read afresh (so an ASCII key after it is never lost).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exboard {

enum class Charset {
    EucKr,   // the line carries EUC-KR; the terminal UTF-8
    Raw,     // bytes pass both ways untouched
};

// "euc-kr" (also "euckr", any case) or "raw". Throws std::invalid_argument naming the value.
Charset parse_charset(const std::string& name);
const char* charset_name(Charset charset);   // "euc-kr", "raw"

// U+FFFD in UTF-8: what the screen shows for bytes that do not decode.
constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

namespace detail {
// Owns one glibc iconv conversion descriptor.
class Iconv {
public:
    Iconv(const char* to, const char* from);   // throws std::runtime_error naming both
    ~Iconv();
    Iconv(Iconv&& other) noexcept;
    Iconv& operator=(Iconv&& other) noexcept;
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    // Converts one whole character; appends it to `out` and returns true, or returns false
    // (and appends nothing) when the target has no code for it.
    bool convert(const char* in, std::size_t size, std::string& out);
private:
    void* cd_;
};
}  // namespace detail

// Bytes from the line -> UTF-8 text for the screen.
class LineDecoder {
public:
    explicit LineDecoder(Charset charset = Charset::EucKr);

    // Appends the text for `data` to `out`. A lead byte at the very end waits for the next call.
    void decode(const std::uint8_t* data, std::size_t size, std::string& out);
    std::string decode(const std::string& bytes);
    // Ends the stream: a waiting lead byte is shown as U+FFFD.
    void flush(std::string& out);
    std::string flush();

    bool has_pending() const { return has_pending_; }
    // How many U+FFFD this decoder has shown so far.
    std::uint64_t replaced() const { return replaced_; }
    Charset charset() const { return charset_; }

private:
    Charset charset_;
    std::optional<detail::Iconv> iconv_;   // not needed (nor opened) for Raw
    bool has_pending_ = false;
    std::uint8_t pending_ = 0;   // the lead byte waiting for its trail byte
    std::uint64_t replaced_ = 0;
};

// Something typed that did not go on the line.
struct RejectedKey {
    enum class Why { NoCode, NotUtf8 };
    Why why;
    char32_t codepoint = 0;      // NoCode: the character
    std::string bytes;           // the typed bytes that were dropped
};
// "U+B620 '똠' has no EUC-KR code", "byte 0xE9 is not UTF-8".
std::string describe(const RejectedKey& key);

// UTF-8 typed on the keyboard -> bytes for the line.
class KeyEncoder {
public:
    explicit KeyEncoder(Charset charset = Charset::EucKr);

    // Appends the line bytes for `data` to `out`. An unfinished UTF-8 sequence at the end
    // waits for the next call.
    void encode(const std::uint8_t* data, std::size_t size, std::string& out);
    std::string encode(const std::string& typed);
    // Ends the stream: an unfinished sequence is dropped and reported as not UTF-8.
    void flush();

    bool has_pending() const { return !pending_.empty(); }
    // What was dropped since the last call, oldest first. Only the first MAX_KEPT are kept
    // between two calls; rejected_total() counts them all.
    std::vector<RejectedKey> take_rejected();
    std::uint64_t rejected_total() const { return rejected_total_; }
    static constexpr std::size_t MAX_KEPT = 64;
    Charset charset() const { return charset_; }

private:
    void reject(RejectedKey key);

    Charset charset_;
    std::optional<detail::Iconv> iconv_;
    std::string pending_;        // the start of a UTF-8 sequence, at most 3 bytes
    std::vector<RejectedKey> rejected_;
    std::uint64_t rejected_total_ = 0;
};

}  // namespace exboard
