// A model of a VT100-style screen for the front end's tests, just big enough to play what
// exboard writes to a terminal: text (UTF-8, one cell per character) with autowrap, CR, LF,
// the scroll region (DECSTBM), cursor save and restore, CUP, CUU, EL, and ED from the cursor
// down; SGR is ignored. Anything else, clearing the whole screen above all, fails the test
// that plays it. Two kinds of resize: resize() as a terminal that cuts rows off at the bottom,
// resize_rewrapping() as one that wraps its lines anew (VTE, Konsole, kitty, tmux ...).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace frontendtest {

class Screen {
public:
    // A cell never written (or erased) holds "", shown as a space; a line is rewrapped up to
    // its last written cell.
    Screen(unsigned rows, unsigned cols)
        : rows_(rows), cols_(cols), cells_(rows, blank_row()), wrapped_(rows, false), bottom_(rows - 1) {}

    void play(const std::string& chunk) {
        // An escape sequence cut between two reads is played once all of it has come.
        std::string s = held_ + chunk;
        held_.clear();
        const std::size_t esc = s.rfind('\x1b');
        if (esc != std::string::npos) {
            std::size_t j = esc + 1;
            if (j < s.size() && s[j] == '[') {
                ++j;
                while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
            }
            if (j >= s.size()) {
                held_ = s.substr(esc);
                s.resize(esc);
            }
        }
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\x1b') {
                i = escape(s, i + 1);
            } else if (c == '\r') {
                col_ = 0;
                wrap_ = false;
            } else if (c == '\n') {
                linefeed();
            } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && last_) {
                // The rest of a UTF-8 character belongs to the cell its first byte took.
                *last_ += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                // Other control bytes (BS, BEL ...) move nothing in this model.
            } else {
                if (wrap_) {
                    wrapped_[row_] = true;   // the line goes on in the next row
                    col_ = 0;
                    linefeed();
                }
                cells_[row_][col_] = std::string(1, c);
                last_ = &cells_[row_][col_];
                if (col_ + 1 < cols_) ++col_;
                else wrap_ = true;
            }
        }
    }
    // Row `r` as text, one cell after another (a cell may hold a UTF-8 character).
    std::string row(unsigned r) const {
        std::string s;
        for (const std::string& cell : cells_[r]) s += cell.empty() ? " " : cell;
        return s;
    }
    std::string trimmed(unsigned r) const {
        const std::string s = row(r);
        const std::size_t e = s.find_last_not_of(' ');
        return e == std::string::npos ? "" : s.substr(0, e + 1);
    }
    // Everything on the screen, rows joined by LF, trailing blanks dropped.
    std::string text() const {
        std::string s;
        for (unsigned r = 0; r < rows_; ++r) s += trimmed(r) + "\n";
        return s;
    }
    unsigned rows() const { return rows_; }
    // What a resize does to this model: rows are added or taken at the bottom; the region
    // becomes the whole screen until the program says otherwise.
    void resize(unsigned rows) {
        cells_.resize(rows, blank_row());
        wrapped_.resize(rows, false);
        rows_ = rows;
        top_ = 0;
        bottom_ = rows - 1;
        if (row_ >= rows) row_ = rows - 1;
        last_ = nullptr;
    }
    // What a terminal that rewraps does: the rows of a line that autowrap made (on the screen
    // and in the scrollback) join again and are wrapped at the new width, the cursor staying
    // on its cell; the screen then shows the last `rows` rows, the rows above going to the
    // scrollback, and a screen with rows to spare takes them back from it (so the bottom row
    // stays the bottom row). The cursor's row is never pushed off the top. The region becomes
    // the whole screen until the program says otherwise.
    void resize_rewrapping(unsigned rows, unsigned cols) {
        std::vector<std::vector<std::string>> all = scrollback_;
        std::vector<bool> all_wrapped = scrollback_wrapped_;
        const std::size_t cursor_at = all.size() + row_;
        all.insert(all.end(), cells_.begin(), cells_.end());
        all_wrapped.insert(all_wrapped.end(), wrapped_.begin(), wrapped_.end());

        // The lines, each up to its last written cell, and where the cursor is in its line.
        std::vector<std::vector<std::string>> lines;
        std::size_t cursor_line = 0, cursor_offset = 0;
        std::vector<std::string> line;
        for (std::size_t r = 0; r < all.size(); ++r) {
            if (r == cursor_at) {
                cursor_line = lines.size();
                cursor_offset = line.size() + col_;
            }
            line.insert(line.end(), all[r].begin(), all[r].end());
            if (!all_wrapped[r] || r + 1 == all.size()) {
                while (!line.empty() && line.back().empty()) line.pop_back();
                lines.push_back(std::move(line));
                line.clear();
            }
        }
        std::vector<std::vector<std::string>> out;
        std::vector<bool> out_wrapped;
        std::size_t cursor_out = 0;
        unsigned cursor_col = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::size_t cells = lines[i].size();
            if (i == cursor_line) {
                cells = std::max(cells, cursor_offset + 1);
                cursor_out = out.size() + cursor_offset / cols;
                cursor_col = static_cast<unsigned>(cursor_offset % cols);
            }
            const std::size_t n = std::max<std::size_t>(1, (cells + cols - 1) / cols);
            for (std::size_t k = 0; k < n; ++k) {
                std::vector<std::string> row(cols);
                for (std::size_t c = 0; c < cols && k * cols + c < lines[i].size(); ++c) row[c] = lines[i][k * cols + c];
                out.push_back(std::move(row));
                out_wrapped.push_back(k + 1 < n);
            }
        }
        std::size_t first = out.size() > rows ? std::min(out.size() - rows, cursor_out) : 0;
        scrollback_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
        scrollback_wrapped_.assign(out_wrapped.begin(), out_wrapped.begin() + static_cast<std::ptrdiff_t>(first));
        cells_.assign(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
        wrapped_.assign(out_wrapped.begin() + static_cast<std::ptrdiff_t>(first), out_wrapped.end());
        cells_.resize(rows, std::vector<std::string>(cols));
        wrapped_.resize(rows, false);
        rows_ = rows;
        cols_ = cols;
        row_ = static_cast<unsigned>(cursor_out - first);
        col_ = cursor_col;
        top_ = 0;
        bottom_ = rows - 1;
        wrap_ = false;
        last_ = nullptr;
    }
    unsigned cursor_row() const { return row_; }
    unsigned cursor_col() const { return col_; }

private:
    std::vector<std::string> blank_row() const { return std::vector<std::string>(cols_); }
    void linefeed() {
        wrap_ = false;
        if (row_ == bottom_) {
            if (top_ == 0) {   // off the top of the screen: into the scrollback
                scrollback_.push_back(cells_[0]);
                scrollback_wrapped_.push_back(wrapped_[0]);
            }
            for (unsigned r = top_; r < bottom_; ++r) {
                cells_[r] = cells_[r + 1];
                wrapped_[r] = wrapped_[r + 1];
            }
            cells_[bottom_] = blank_row();
            wrapped_[bottom_] = false;
            last_ = nullptr;
        } else if (row_ + 1 < rows_) {
            ++row_;
        }
    }
    std::size_t escape(const std::string& s, std::size_t i) {
        if (s[i] == '7') {
            saved_row_ = row_;
            saved_col_ = col_;
            return i;
        }
        if (s[i] == '8') {
            row_ = saved_row_;
            col_ = saved_col_;
            wrap_ = false;
            return i;
        }
        EXPECT_EQ(s[i], '[') << "unexpected ESC " << s[i];
        std::vector<unsigned> p;
        unsigned v = 0;
        bool any = false;
        std::size_t j = i + 1;
        for (; j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';'); ++j) {
            if (s[j] == ';') {
                p.push_back(any ? v : 0);
                v = 0;
                any = false;
            } else {
                v = v * 10 + static_cast<unsigned>(s[j] - '0');
                any = true;
            }
        }
        if (any) p.push_back(v);
        const auto arg = [&](std::size_t k, unsigned def) { return k < p.size() && p[k] ? p[k] : def; };
        switch (s[j]) {
            case 'm': break;
            case 'r':
                top_ = arg(0, 1) - 1;
                bottom_ = arg(1, rows_) - 1;
                row_ = col_ = 0;
                break;
            case 'H':   // a place off the screen (written for a bigger one) is its edge
                row_ = std::min(arg(0, 1), rows_) - 1;
                col_ = std::min(arg(1, 1), cols_) - 1;
                break;
            case 'A': {
                const unsigned n = arg(0, 1);
                const unsigned limit = row_ >= top_ ? top_ : 0;
                row_ = row_ >= limit + n ? row_ - n : limit;
                break;
            }
            case 'K':
                EXPECT_EQ(arg(0, 0), 2u);
                cells_[row_] = blank_row();
                wrapped_[row_] = false;
                last_ = nullptr;
                break;
            case 'J':   // from the cursor to the end of the screen, and no more
                EXPECT_EQ(arg(0, 0), 0u) << "the screen is never cleared";
                for (unsigned c = col_; c < cols_; ++c) cells_[row_][c].clear();
                wrapped_[row_] = false;
                for (unsigned r = row_ + 1; r < rows_; ++r) {
                    cells_[r] = blank_row();
                    wrapped_[r] = false;
                }
                last_ = nullptr;
                break;
            default:
                ADD_FAILURE() << "unexpected sequence CSI " << s.substr(i + 1, j - i);
        }
        wrap_ = false;
        return j;
    }

    unsigned rows_, cols_;
    std::vector<std::vector<std::string>> cells_;
    std::vector<bool> wrapped_;   // the row's line goes on in the next row (autowrap)
    std::vector<std::vector<std::string>> scrollback_;   // rows gone off the top, oldest first
    std::vector<bool> scrollback_wrapped_;
    std::string held_;   // the start of an escape sequence whose rest has not come yet
    std::string* last_ = nullptr;   // the cell the last character went to
    unsigned row_ = 0, col_ = 0, saved_row_ = 0, saved_col_ = 0;
    unsigned top_ = 0, bottom_;
    bool wrap_ = false;
};


}  // namespace frontendtest
