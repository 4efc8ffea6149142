// Finding text in what has reached the terminal. The bytes are matched as a stream, not as
// chunks or lines: a search starts where the previous match ended (the cursor), so two lines
// that arrive together are matched by two consecutive waits, and a prompt that has no line
// end matches as soon as its last byte is in.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/byte_regex.h"
#include "board/board.h"

namespace exboard {

struct TextPattern {
    std::string source;    // as written, for messages
    std::string bytes;     // a literal: the line bytes to find; a regex: the pattern in line bytes
    bool is_regex = false;
    std::shared_ptr<const ByteRegex> regex;

    static TextPattern literal(std::string source, std::string bytes);
    // Throws RegexError for a pattern that is not ECMAScript, or one that byte_regex.h refuses.
    static TextPattern regular(std::string source, std::string pattern_bytes);
    std::string describe() const;   // "\"text\"" or "/regex/"
};

class StreamMatcher {
public:
    // With an origin, only the bytes that came that way are looked at.
    explicit StreamMatcher(std::optional<Origin> origin = std::nullopt) : origin_(origin) {}

    // Starts a search for `pattern` from the cursor. The matcher keeps a copy.
    void look_for(const TextPattern& pattern);
    // Takes in what the terminal has received since the last call and searches it. True once
    // the pattern has matched; the cursor is then just past the match. Each arriving byte is
    // tried in turn, so the match is the one that completed first (for a regex: the earliest
    // point at which it matched), however the bytes were grouped when they came. The search
    // goes on from where the last call left it: each byte is looked at once (a literal with
    // its longest border so far, a regex as RegexSearch does), so a long wait costs time in
    // proportion to the bytes, not to their square.
    bool poll(const TerminalHistory& stream);
    // Takes in what the terminal has received since the last call, without searching: what
    // a run that waits for nothing calls, so that no byte is dropped from the terminal's
    // history before the next search has seen it.
    void take_in(const TerminalHistory& stream);
    // Bytes given up: those the terminal's history dropped before they were taken in, and
    // those taken in before them that no match had used (a match cannot span bytes never
    // seen). 0 when each wait takes them in as they come.
    std::size_t lost() const { return lost_; }
    bool matched() const { return matched_; }

    // Index into the terminal's stream just past the last match (0 at the start).
    std::size_t cursor() const { return cursor_; }
    // The stream indices of the last match's first byte and just past its last.
    std::size_t match_begin() const { return match_begin_; }
    std::size_t match_end() const { return cursor_; }
    // The bytes (of this origin) received after the cursor, as far as they have been taken in.
    const std::string& pending() const { return pending_; }

private:
    std::optional<Origin> origin_;
    std::optional<TextPattern> pattern_;
    std::string pending_;                  // bytes after the cursor
    std::vector<std::size_t> index_;       // each pending byte's index in the stream
    std::size_t taken_ = 0;                // stream bytes looked at so far
    std::size_t checked_ = 0;              // bytes of pending_ the search has gone past
    std::vector<std::size_t> border_;      // a literal's failure function (Knuth-Morris-Pratt)
    std::size_t matched_len_ = 0;          // a literal: how much of it ends at checked_
    std::optional<RegexSearch> search_;    // a regex: the search so far
    std::size_t cursor_ = 0, match_begin_ = 0;
    std::size_t lost_ = 0;
    bool matched_ = false;
};

}  // namespace exboard
