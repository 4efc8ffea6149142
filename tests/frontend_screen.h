// A model of a VT100-style screen for the front end's tests, just big enough to play what
// exboard writes to a terminal: text (UTF-8, one cell per character) with autowrap, CR, LF,
// the scroll region (DECSTBM), cursor save and restore, CUP, CUU, EL; SGR is ignored. Anything
// else, clearing the screen above all, fails the test that plays it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frontendtest {

class Screen {
public:
    Screen(unsigned rows, unsigned cols)
        : rows_(rows), cols_(cols), cells_(rows, std::vector<std::string>(cols, " ")), bottom_(rows - 1) {}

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
        for (const std::string& cell : cells_[r]) s += cell;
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
        cells_.resize(rows, std::vector<std::string>(cols_, " "));
        rows_ = rows;
        top_ = 0;
        bottom_ = rows - 1;
        if (row_ >= rows) row_ = rows - 1;
        last_ = nullptr;
    }
    unsigned cursor_row() const { return row_; }
    unsigned cursor_col() const { return col_; }

private:
    void linefeed() {
        wrap_ = false;
        if (row_ == bottom_) {
            for (unsigned r = top_; r < bottom_; ++r) cells_[r] = cells_[r + 1];
            cells_[bottom_] = std::vector<std::string>(cols_, " ");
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
            case 'H':
                row_ = arg(0, 1) - 1;
                col_ = arg(1, 1) - 1;
                break;
            case 'A': {
                const unsigned n = arg(0, 1);
                const unsigned limit = row_ >= top_ ? top_ : 0;
                row_ = row_ >= limit + n ? row_ - n : limit;
                break;
            }
            case 'K':
                EXPECT_EQ(arg(0, 0), 2u);
                cells_[row_] = std::vector<std::string>(cols_, " ");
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
    std::string held_;   // the start of an escape sequence whose rest has not come yet
    std::string* last_ = nullptr;   // the cell the last character went to
    unsigned row_ = 0, col_ = 0, saved_row_ = 0, saved_col_ = 0;
    unsigned top_ = 0, bottom_;
    bool wrap_ = false;
};


}  // namespace frontendtest
