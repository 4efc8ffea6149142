// Text between the serial line and people, for every part of exboard that shows or takes
// text (the front end, the automation, the tests): the program on the board writes EUC-KR
// (KS X 1001); people read and write UTF-8 (terminals, scenario files, the command line). One
// module, so that the same bytes get the same answer everywhere.
//
// UTF-8 is taken as Unicode defines it: overlong forms (C0 80), surrogates (ED A0 80) and
// anything past U+10FFFF (F4 90 80 80, F5 ...) are no UTF-8, and neither is an unfinished
// sequence at the end of a text. Where bytes are not UTF-8, the answer names them.
//
// The converters below are streams: a byte arrives when the line delivers it, so a two-byte
// EUC-KR character or a multi-byte UTF-8 key may be split across any two calls. Each keeps
// the unfinished character until the rest arrives. Logs and the board itself keep the raw
// line bytes.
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
//   - bytes that are no UTF-8 at all: each broken or unfinished sequence (its longest start
//     that could still have been UTF-8, or one byte) is dropped as one, and the byte that
//     broke it is read afresh (so an ASCII key after it is never lost).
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

// ---- UTF-8 ------------------------------------------------------------------------------------

// The length of the sequence that `lead` starts, or 0 when no sequence starts with it (a
// continuation byte, C0, C1, F5-FF).
std::size_t utf8_length(std::uint8_t lead);
// Whether `b` may stand at position `index` (1, 2 or 3) of a sequence led by `lead`.
bool utf8_continues(std::uint8_t lead, std::size_t index, std::uint8_t b);
// The code point of the whole sequence s[0..n).
char32_t utf8_codepoint(const std::uint8_t* s, std::size_t n);

// One step through the text s[0..n), n > 0: a whole character, or the bytes to drop as one
// (the longest start of s that could still have begun a character, or its first byte).
struct Utf8Step {
    bool ok;
    std::size_t length;
    char32_t codepoint;   // when ok
};
Utf8Step utf8_step(const std::uint8_t* s, std::size_t n);
bool is_utf8(const std::string& text);
// "byte 0xE9 is not UTF-8", "bytes ED A0 80 are not UTF-8".
std::string not_utf8(const std::string& bytes);

// ---- EUC-KR -----------------------------------------------------------------------------------

// Bytes that make up EUC-KR's two-byte characters, both lead and trail.
inline bool is_euckr_byte(std::uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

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

// One character at a time, both ways.
class EucKr {
public:
    EucKr();   // throws std::runtime_error when the C library cannot convert EUC-KR
    // The UTF-8 for a lead and trail pair; false (nothing appended) when KS X 1001 leaves it
    // unassigned.
    bool to_utf8(std::uint8_t lead, std::uint8_t trail, std::string& out);
    // The line bytes for one whole UTF-8 character; false when EUC-KR has no code for it.
    bool from_utf8(const char* utf8, std::size_t size, std::string& out);

private:
    detail::Iconv to_utf8_, from_utf8_;
};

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
    std::optional<EucKr> euckr_;   // not needed (nor opened) for Raw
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
    std::optional<EucKr> euckr_;
    std::string pending_;        // the start of a UTF-8 sequence, at most 3 bytes
    std::vector<RejectedKey> rejected_;
    std::uint64_t rejected_total_ = 0;
};

// ---- Whole texts --------------------------------------------------------------------------------

// UTF-8 text to EUC-KR line bytes, as far as the first thing that cannot go on the line: a
// character without a code, or a run of bytes that are not UTF-8 (named whole, from the first
// such byte to the next character).
struct EncodedText {
    std::string bytes;                    // the line bytes of the text before it
    std::optional<RejectedKey> rejected;  // what stopped it; none when the whole text went
    std::size_t at = 0;                   // where that starts in the text
};
EncodedText encode_euckr(const std::string& utf8);
// Line bytes to UTF-8 text, as the screen shows a whole stream of them.
std::string decode_euckr(const std::string& bytes);

}  // namespace exboard
