#include "automation/expectations.h"

#include <algorithm>

namespace exboard {

void TextWatcher::expect(std::string source, std::string bytes) {
    longest_ = std::max(longest_, bytes.size());
    expected_.push_back({std::move(source), std::move(bytes), std::nullopt});
}

void TextWatcher::forbid(std::string source, std::string bytes) {
    longest_ = std::max(longest_, bytes.size());
    forbidden_.push_back({std::move(source), std::move(bytes), std::nullopt});
}

bool TextWatcher::ends_with(const std::string& tail, const std::string& text) {
    return tail.size() >= text.size() && tail.compare(tail.size() - text.size(), text.size(), text) == 0;
}

void TextWatcher::update(const TerminalHistory& stream) {
    if (failed()) return;
    if (taken_ < stream.first()) {
        // Dropped before they were looked at: a text cannot be made of bytes on both sides.
        taken_ = stream.first();
        tail_.clear();
    }
    for (; taken_ < stream.size(); ++taken_) {
        tail_ += static_cast<char>(stream[taken_].byte);
        // Keep the tail short, but trim in blocks so that this stays cheap.
        if (tail_.size() > 2 * longest_ + 64) tail_.erase(0, tail_.size() - longest_);
        const vtime when = stream[taken_].when;
        for (std::size_t i = 0; i < forbidden_.size(); ++i) {
            if (!forbidden_[i].bytes.empty() && ends_with(tail_, forbidden_[i].bytes)) {
                forbidden_[i].seen_at = when;
                failed_ = i;
                ++taken_;
                return;
            }
        }
        for (Text& t : expected_)
            if (!t.seen_at && ends_with(tail_, t.bytes)) t.seen_at = when;
    }
}

bool TextWatcher::all_seen() const {
    return std::all_of(expected_.begin(), expected_.end(), [](const Text& t) { return t.seen_at.has_value(); });
}

std::vector<const TextWatcher::Text*> TextWatcher::missing() const {
    std::vector<const Text*> out;
    for (const Text& t : expected_)
        if (!t.seen_at) out.push_back(&t);
    return out;
}

}  // namespace exboard
