#include "automation/matcher.h"

#include "automation/text.h"

namespace exboard {

TextPattern TextPattern::literal(std::string source, std::string bytes) {
    TextPattern p;
    p.source = std::move(source);
    p.bytes = std::move(bytes);
    return p;
}

TextPattern TextPattern::regular(std::string source, std::string pattern_bytes) {
    TextPattern p;
    p.source = std::move(source);
    p.bytes = std::move(pattern_bytes);
    p.is_regex = true;
    p.regex = std::make_shared<const std::regex>(p.bytes, std::regex::ECMAScript);
    return p;
}

std::string TextPattern::describe() const {
    if (is_regex) return "/" + source + "/";
    return quote_bytes(bytes);
}

void StreamMatcher::look_for(const TextPattern& pattern) {
    pattern_ = pattern;
    checked_ = 0;
    matched_ = false;
}

void StreamMatcher::take_in(const TerminalHistory& stream) {
    if (taken_ < stream.first()) {
        // A match cannot span the bytes never seen: those still waiting go with them.
        lost_ += stream.first() - taken_ + pending_.size();
        taken_ = stream.first();
        pending_.clear();
        index_.clear();
        checked_ = 0;
    }
    for (; taken_ < stream.size(); ++taken_) {
        const TerminalByte& b = stream[taken_];
        if (origin_ && b.origin != *origin_) continue;
        pending_ += static_cast<char>(b.byte);
        index_.push_back(taken_);
    }
}

bool StreamMatcher::poll(const TerminalHistory& stream) {
    if (matched_) return true;
    take_in(stream);
    if (!pattern_) return false;

    // Try each prefix of the pending bytes that has not been tried yet: a match found in the
    // prefix of length `end` and in none shorter completed when byte end - 1 arrived.
    const TextPattern& p = *pattern_;
    for (std::size_t end = checked_; end <= pending_.size(); ++end) {
        std::size_t first = 0, last = 0;   // the match, as offsets into pending_
        if (!p.is_regex) {
            const std::size_t n = p.bytes.size();
            if (end < n || pending_.compare(end - n, n, p.bytes) != 0) continue;
            first = end - n;
            last = end;
        } else {
            std::smatch m;
            if (!std::regex_search(pending_.cbegin(), pending_.cbegin() + static_cast<std::ptrdiff_t>(end), m, *p.regex))
                continue;
            first = static_cast<std::size_t>(m.position(0));
            last = first + static_cast<std::size_t>(m.length(0));
        }
        const std::size_t new_cursor = last == 0 ? cursor_ : index_[last - 1] + 1;
        match_begin_ = first < last ? index_[first] : new_cursor;
        cursor_ = new_cursor;
        pending_.erase(0, last);
        index_.erase(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(last));
        matched_ = true;
        checked_ = 0;
        return true;
    }
    checked_ = pending_.size() + 1;
    return false;
}

}  // namespace exboard
