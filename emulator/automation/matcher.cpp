#include "automation/matcher.h"

#include <regex>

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
    p.regex = ByteRegex::compile(p.bytes);
    // The same patterns as std::regex takes are taken, no others; it runs only here, on a
    // pattern the compiler has already bounded in size.
    try {
        std::regex check(p.bytes, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw RegexError(e.what());
    }
    return p;
}

std::string TextPattern::describe() const {
    if (is_regex) return "/" + source + "/";
    return quote_bytes(bytes);
}

void StreamMatcher::look_for(const TextPattern& pattern) {
    pattern_ = pattern;
    checked_ = 0;
    matched_len_ = 0;
    matched_ = false;
    search_.reset();
    border_.clear();
    if (pattern.is_regex) {
        search_.emplace(pattern.regex);
    } else {
        // border_[i]: the longest proper prefix of bytes[0..i] that is also its suffix.
        const std::string& b = pattern.bytes;
        border_.assign(b.size(), 0);
        for (std::size_t i = 1, k = 0; i < b.size(); ++i) {
            while (k > 0 && b[i] != b[k]) k = border_[k - 1];
            if (b[i] == b[k]) ++k;
            border_[i] = k;
        }
    }
}

void StreamMatcher::take_in(const TerminalHistory& stream) {
    if (taken_ < stream.first()) {
        // A match cannot span the bytes never seen: those still waiting go with them.
        lost_ += stream.first() - taken_ + pending_.size();
        taken_ = stream.first();
        pending_.clear();
        index_.clear();
        // The search so far looked at bytes that are gone: it starts again after the gap.
        checked_ = 0;
        matched_len_ = 0;
        if (search_) search_.emplace(pattern_->regex);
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

    // The match, as offsets into pending_: the first to complete as the bytes came in.
    const TextPattern& p = *pattern_;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    if (p.is_regex) {
        found = search_->feed(pending_);
    } else {
        const std::string& lit = p.bytes;
        if (lit.empty()) found = std::make_pair(std::size_t{0}, std::size_t{0});
        for (; !found && checked_ < pending_.size(); ++checked_) {
            const char c = pending_[checked_];
            while (matched_len_ > 0 && c != lit[matched_len_]) matched_len_ = border_[matched_len_ - 1];
            if (c == lit[matched_len_]) ++matched_len_;
            if (matched_len_ == lit.size()) found = std::make_pair(checked_ + 1 - lit.size(), checked_ + 1);
        }
    }
    if (!found) return false;
    const auto [first, last] = *found;
    const std::size_t new_cursor = last == 0 ? cursor_ : index_[last - 1] + 1;
    match_begin_ = first < last ? index_[first] : new_cursor;
    cursor_ = new_cursor;
    pending_.erase(0, last);
    index_.erase(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(last));
    matched_ = true;
    checked_ = 0;
    matched_len_ = 0;
    search_.reset();
    return true;
}

}  // namespace exboard
