// Reads a VCD file back for the tests: each signal's changes, and the bytes on a serial
// line decoded the way a UART would.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace exboard::testing {

// A VCD file read back: each signal's changes in time order, by name (a scope inside the
// board's prefixes its signals: b2.txd).
struct Waves {
    std::map<std::string, std::string> id_of;                 // name -> id
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> changes;   // id -> (ns, value)
    std::vector<std::uint64_t> stamps;
    std::string timescale;

    std::string at(const std::string& name, std::uint64_t ns) const {
        std::string v = "?";
        for (const auto& [t, value] : changes.at(id_of.at(name)))
            if (t <= ns) v = value;
        return v;
    }
};

inline Waves parse_vcd(const std::string& text) {
    Waves w;
    std::istringstream in(text);
    std::string line;
    std::uint64_t now = 0;
    // The scopes inside the outermost one prefix their signals' names: b2.led.
    std::vector<std::string> scopes;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$scope") {
            std::string type, name;
            words >> type >> name;
            scopes.push_back(name);
        } else if (first == "$upscope") {
            if (!scopes.empty()) scopes.pop_back();
        } else if (first == "$var") {
            std::string type, width, id, name;
            words >> type >> width >> id >> name;
            std::string prefix;
            for (std::size_t i = 1; i < scopes.size(); ++i) prefix += scopes[i] + ".";
            w.id_of[prefix + name] = id;
        } else if (first == "$timescale") {
            words >> w.timescale;
        } else if (!first.empty() && first[0] == '#') {
            now = std::stoull(first.substr(1));
            w.stamps.push_back(now);
        } else if (!first.empty() && first[0] == 'b') {
            std::string id;
            words >> id;
            w.changes[id].emplace_back(now, first.substr(1));
        } else if (!first.empty() && (first[0] == '0' || first[0] == '1' || first[0] == 'x')) {
            w.changes[first.substr(1)].emplace_back(now, first.substr(0, 1));
        }
    }
    return w;
}

// Reads bytes off a line wave the way a UART does: find each start bit, sample in the
// middle of each bit.
inline std::string decode_line(const Waves& w, const std::string& name, std::uint64_t bit_ns) {
    std::string bytes;
    const auto& ch = w.changes.at(w.id_of.at(name));
    std::uint64_t busy_until = 0;
    for (std::size_t i = 1; i < ch.size(); ++i) {
        if (ch[i].second != "0" || ch[i].first < busy_until) continue;
        if (w.at(name, ch[i].first - 1) != "1") continue;   // a start bit follows idle or a stop bit
        const std::uint64_t start = ch[i].first;
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (w.at(name, start + bit_ns * (2 * b + 3) / 2) == "1") byte |= 1u << b;
        EXPECT_EQ(w.at(name, start + bit_ns * 19 / 2), "1") << "stop bit of byte " << bytes.size();
        bytes += static_cast<char>(byte);
        busy_until = start + bit_ns * 10;
    }
    return bytes;
}

}  // namespace exboard::testing
