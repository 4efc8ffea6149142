// A bounded history: the last `capacity` entries of a stream that may go on for ever (what
// reached the terminal, the LED's changes, the board's reports). Each entry keeps its position
// in the whole stream, 0 for the first ever recorded, so a reader that remembers a position
// (where a match ended, a mark) goes on from it. Positions [first(), size()) are kept; the
// first() before them were dropped, oldest first, to make room.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace exboard {

template <class T>
class History {
public:
    explicit History(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    void push_back(const T& v) {
        if (ring_.size() < capacity_) {
            ring_.push_back(v);
            return;
        }
        ring_[head_] = v;
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        ++first_;
    }

    // Holds `entries` (oldest first, at most capacity() of them) at positions from `first` on,
    // as a history read back from a file held them.
    void assign(std::size_t first, std::vector<T> entries) {
        if (entries.size() > capacity_) throw std::length_error("history: more entries than it keeps");
        ring_ = std::move(entries);
        head_ = 0;
        first_ = first;
    }

    std::size_t capacity() const { return capacity_; }
    // Entries recorded since the start, dropped ones included: the position after the last.
    std::size_t size() const { return first_ + ring_.size(); }
    bool empty() const { return ring_.empty(); }
    // The position of the oldest entry kept, which is also how many were dropped.
    std::size_t first() const { return first_; }
    std::size_t dropped() const { return first_; }
    std::size_t kept() const { return ring_.size(); }
    bool holds(std::size_t position) const { return position >= first_ && position < size(); }

    // The entry at a position of the whole stream; throws std::out_of_range for one dropped
    // or not yet recorded.
    const T& operator[](std::size_t position) const {
        if (!holds(position))
            throw std::out_of_range("history position " + std::to_string(position) + " is not kept (kept: " +
                                    std::to_string(first_) + " to " + std::to_string(size()) + ")");
        return slot(position);
    }
    const T& at(std::size_t position) const { return (*this)[position]; }
    const T& front() const { return (*this)[first_]; }
    const T& back() const { return (*this)[size() - 1]; }

    // The entries kept, oldest first.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;
        const_iterator() = default;
        const_iterator(const History* h, std::size_t position) : h_(h), pos_(position) {}
        reference operator*() const { return h_->slot(pos_); }
        pointer operator->() const { return &h_->slot(pos_); }
        reference operator[](difference_type n) const { return h_->slot(pos_ + n); }
        const_iterator& operator++() { ++pos_; return *this; }
        const_iterator operator++(int) { auto t = *this; ++pos_; return t; }
        const_iterator& operator--() { --pos_; return *this; }
        const_iterator operator--(int) { auto t = *this; --pos_; return t; }
        const_iterator& operator+=(difference_type n) { pos_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { pos_ -= n; return *this; }
        const_iterator operator+(difference_type n) const { return {h_, pos_ + n}; }
        const_iterator operator-(difference_type n) const { return {h_, pos_ - n}; }
        difference_type operator-(const const_iterator& o) const {
            return static_cast<difference_type>(pos_) - static_cast<difference_type>(o.pos_);
        }
        bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }
        bool operator!=(const const_iterator& o) const { return pos_ != o.pos_; }
        bool operator<(const const_iterator& o) const { return pos_ < o.pos_; }
        bool operator>(const const_iterator& o) const { return pos_ > o.pos_; }
        bool operator<=(const const_iterator& o) const { return pos_ <= o.pos_; }
        bool operator>=(const const_iterator& o) const { return pos_ >= o.pos_; }
        // The entry's position in the whole stream.
        std::size_t position() const { return pos_; }

    private:
        const History* h_ = nullptr;
        std::size_t pos_ = 0;
    };
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    const_iterator begin() const { return {this, first_}; }
    const_iterator end() const { return {this, size()}; }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    // The entries kept from `position` on (from the oldest kept when that one was dropped).
    const_iterator from(std::size_t position) const { return {this, position < first_ ? first_ : position > size() ? size() : position}; }

private:
    const T& slot(std::size_t position) const {
        std::size_t i = head_ + (position - first_);
        if (i >= ring_.size()) i -= ring_.size();
        return ring_[i];
    }

    std::size_t capacity_;
    std::vector<T> ring_;     // grows to capacity_, then wraps: ring_[head_] is the oldest
    std::size_t head_ = 0;
    std::size_t first_ = 0;
};

}  // namespace exboard
