// Reading exboard's --help back as a reader does: group headings, each option's entry (its
// names on the left, its description in a column), and checks of the layout that hold at any
// width.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace helptest {

struct Entry {
    std::string group;
    std::vector<std::string> names;   // "-q", "--quiet", "PROGRAM..."
    std::string left;                 // as shown: "-q, --quiet", "--timeout DURATION"
    std::string text;                 // the description, its lines joined by spaces
};

struct Help {
    std::vector<std::string> lines;
    std::vector<std::string> headings;   // in order, without the colon
    std::vector<Entry> entries;
    std::set<std::size_t> columns;       // where descriptions start on their entries' first lines
    std::vector<std::string> stray;      // lines in a group that are neither entry nor indented text
    std::vector<std::size_t> indents;    // the indentation of every continuation line

    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const Entry& e : entries)
            for (const std::string& x : e.names) n += x == name;
        return n;
    }
    const Entry* find(const std::string& name) const {
        for (const Entry& e : entries)
            for (const std::string& x : e.names)
                if (x == name) return &e;
        return nullptr;
    }
};

inline std::size_t leading_spaces(const std::string& s) {
    const std::size_t at = s.find_first_not_of(' ');
    return at == std::string::npos ? s.size() : at;
}

// `text` is the whole help; `headings` the group headings it may hold (a line "Name:").
inline Help read_help(const std::string& text, const std::vector<std::string>& headings) {
    Help h;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        h.lines.push_back(line);
    }
    std::string group;
    Entry* open = nullptr;
    for (const std::string& line : h.lines) {
        if (line.empty()) {
            open = nullptr;
            continue;
        }
        const std::size_t indent = leading_spaces(line);
        if (indent == 0) {
            const std::string name = line.substr(0, line.size() - 1);
            if (line.back() == ':' && std::find(headings.begin(), headings.end(), name) != headings.end()) {
                group = name;
                h.headings.push_back(name);
            } else {
                group.clear();   // the footer, after the groups
            }
            open = nullptr;
            continue;
        }
        if (group.empty()) {
            h.stray.push_back(line);
            continue;
        }
        if (indent == 2) {
            h.entries.push_back(Entry{group, {}, {}, {}});
            open = &h.entries.back();
            const std::size_t gap = line.find("  ", 2);
            open->left = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
            if (gap != std::string::npos) {
                const std::size_t desc = line.find_first_not_of(' ', gap);
                h.columns.insert(desc);
                open->text = line.substr(desc);
            }
            std::istringstream parts(open->left);
            for (std::string part; std::getline(parts, part, ',');) {
                part = part.substr(leading_spaces(part));
                open->names.push_back(part.substr(0, part.find(' ')));
            }
            continue;
        }
        if (!open) {
            h.stray.push_back(line);
            continue;
        }
        h.indents.push_back(indent);
        open->text += (open->text.empty() ? "" : " ") + line.substr(indent);
    }
    return h;
}

// Every line fits in `width`, but for one that holds a single word (after its indentation)
// too long for the room it has.
inline void expect_within(const Help& h, std::size_t width, const std::string& where) {
    for (const std::string& line : h.lines) {
        if (line.size() <= width) continue;
        const std::string word = line.substr(leading_spaces(line));
        EXPECT_EQ(word.find(' '), std::string::npos)
            << where << ": " << line.size() << " columns, more than " << width << ":\n" << line;
    }
}

// The descriptions line up in one column, and their continuation lines start there too.
inline void expect_aligned(const Help& h, const std::string& where) {
    ASSERT_EQ(h.columns.size(), 1u) << where << ": descriptions start in more than one column";
    const std::size_t column = *h.columns.begin();
    for (std::size_t indent : h.indents) EXPECT_EQ(indent, column) << where << ": a continuation line is not aligned";
    for (const std::string& line : h.stray) ADD_FAILURE() << where << ": a line outside any entry: " << line;
}

}  // namespace helptest
