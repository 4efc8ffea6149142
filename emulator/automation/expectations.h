// --expect-text and --fail-text: texts looked for anywhere in everything the terminal
// receives, independently of each other and of any scenario. An expected text is met once
// it has arrived in full (newline or not); a forbidden one fails the run when it arrives.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

namespace exboard {

class TextWatcher {
public:
    struct Text {
        std::string source;   // as given, for messages
        std::string bytes;    // what is looked for on the line
        std::optional<vtime> seen_at;   // when its last byte arrived
    };

    // Texts are given as line bytes (already converted to EUC-KR) with their source form.
    void expect(std::string source, std::string bytes);
    void forbid(std::string source, std::string bytes);

    // Takes in the bytes received since the last call (which must come before the stream's
    // history drops them: every slice boundary does). Bytes are examined one at a time, in
    // order; the first forbidden text to complete stops the examination there.
    void update(const TerminalHistory& stream);

    bool has_expectations() const { return !expected_.empty(); }
    bool all_seen() const;
    // The first forbidden text that arrived, if any.
    const Text* failed() const { return failed_ < forbidden_.size() ? &forbidden_[failed_] : nullptr; }
    const std::vector<Text>& expected() const { return expected_; }
    std::vector<const Text*> missing() const;

private:
    static bool ends_with(const std::string& tail, const std::string& text);
    std::vector<Text> expected_, forbidden_;
    std::size_t taken_ = 0;
    std::size_t longest_ = 0;
    std::string tail_;   // the last `longest_` bytes received
    std::size_t failed_ = static_cast<std::size_t>(-1);
};

}  // namespace exboard
