// Regular expressions for texts that arrive a byte at a time. A scenario's regex (ECMAScript
// syntax, over the line's bytes) is compiled into a small program for a Thompson-style
// machine that keeps every way the pattern could still match as a list of threads, so the
// search carries over from one byte to the next: each byte costs time in proportion to the
// pattern, never to what came before it. The result is the one std::regex_search gives on
// the bytes received so far, tried after each new byte (the earliest end at which any match
// exists; there, the leftmost start, with ECMAScript's preference between alternatives and
// greedy or lazy repetition).
//
// Everything ECMAScript has is taken except what needs the text's past or future beyond the
// bytes next to the current one: back-references (\1) and lookahead ((?=...), (?!...)) are
// refused with a message that says so. `^` holds where the search starts, `$` (and \b) at the
// end of what has arrived.
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace exboard {

struct RegexError : std::runtime_error { using std::runtime_error::runtime_error; };

class ByteRegex {
public:
    // Throws RegexError naming what is wrong: a syntax error, a feature that is refused, a
    // pattern longer than MAX_PATTERN bytes, one that expands past MAX_PROGRAM steps
    // ("a{1000}{1000}") or nests past MAX_NESTING.
    static std::shared_ptr<const ByteRegex> compile(const std::string& pattern);

    // std::regex checks the syntax too, and its parser recurses once a term: some 100,000 terms
    // overflow the stack. A wait for text has no use for a pattern of more than a few lines.
    static constexpr std::size_t MAX_PATTERN = 4096;
    static constexpr std::size_t MAX_PROGRAM = 100'000;
    static constexpr std::size_t MAX_NESTING = 200;

    enum class Op : std::uint8_t { Set, Split, Jump, Assert, Match };
    enum class Check : std::uint8_t { Begin, End, WordBoundary, NotWordBoundary };
    struct Inst {
        Op op;
        Check check = Check::Begin;   // Assert
        std::uint32_t x = 0, y = 0;   // Set: the set; Split: preferred, other; Jump: target
    };
    const std::vector<Inst>& program() const { return program_; }
    const std::vector<std::bitset<256>>& sets() const { return sets_; }

private:
    friend class RegexCompiler;
    std::vector<Inst> program_;
    std::vector<std::bitset<256>> sets_;
};

// One search over a growing text (the bytes after the cursor). feed() takes the text as it is
// now (the same bytes as before, with more at the end) and goes on from where it stopped.
class RegexSearch {
public:
    explicit RegexSearch(std::shared_ptr<const ByteRegex> regex);
    // The match, as [first, last) offsets into `text`, once there is one.
    std::optional<std::pair<std::size_t, std::size_t>> feed(const std::string& text);

private:
    struct Thread {
        std::uint32_t pc;
        std::size_t start;
    };
    // Follows the jumps, splits and checks from each of seeds_ (and a new start at pos_) in
    // order of preference; `next` is the byte after pos_, or -1 at the end of the text.
    void close(const std::string& text, int next);

    std::shared_ptr<const ByteRegex> regex_;
    std::vector<Thread> seeds_;      // threads waiting at pos_ to be followed
    std::vector<Thread> closed_;     // the same, followed up to their next byte or the match
    std::vector<Thread> stack_;
    std::vector<std::uint32_t> seen_;   // the generation at which each instruction was reached
    std::uint32_t generation_ = 0;
    std::size_t pos_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> found_;   // a match that waits for its byte's turn
};

}  // namespace exboard
