#include "frontend/line_maps.h"
#include "text/ascii.h"

#include <stdexcept>

namespace exboard {

namespace {

constexpr std::uint8_t BS = 0x08, LF = 0x0A, CR = 0x0D, DEL = 0x7F;

struct Token {
    const char* name;
    LineMap::Flag flag;
};

// In the order of precedence within each byte's group, which is also the order printed.
constexpr Token TOKENS[] = {
    {"crlf", LineMap::MAP_CRLF},   {"crcrlf", LineMap::MAP_CRCRLF}, {"igncr", LineMap::MAP_IGNCR},
    {"lfcr", LineMap::MAP_LFCR},   {"lfcrlf", LineMap::MAP_LFCRLF}, {"ignlf", LineMap::MAP_IGNLF},
    {"bsdel", LineMap::MAP_BSDEL}, {"delbs", LineMap::MAP_DELBS},
};

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

}  // namespace

const char* LineMap::known_tokens() {
    return "crlf, crcrlf, igncr, lfcr, lfcrlf, ignlf, bsdel, delbs";
}

LineMap LineMap::parse(const std::string& tokens) {
    unsigned flags = 0;
    std::size_t start = 0;
    while (start <= tokens.size()) {
        std::size_t comma = tokens.find(',', start);
        if (comma == std::string::npos) comma = tokens.size();
        const std::string written = trim(tokens.substr(start, comma - start));
        const std::string token = ascii_lower(written);
        start = comma + 1;
        if (token.empty() || token == "none") continue;
        bool found = false;
        for (const Token& t : TOKENS)
            if (token == t.name) {
                flags |= t.flag;
                found = true;
            }
        if (!found)
            throw std::invalid_argument("unknown map token '" + written +
                                        "' (known: " + known_tokens() + ")");
    }
    return LineMap(flags);
}

void LineMap::apply(const std::uint8_t* data, std::size_t size, std::string& out) const {
    if (flags_ == 0) {
        out.append(reinterpret_cast<const char*>(data), size);
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        switch (b) {
            case CR:
                if (has(MAP_CRLF)) out += static_cast<char>(LF);
                else if (has(MAP_CRCRLF)) out += "\r\n";
                else if (has(MAP_IGNCR)) {}
                else out += static_cast<char>(CR);
                break;
            case LF:
                if (has(MAP_LFCR)) out += static_cast<char>(CR);
                else if (has(MAP_LFCRLF)) out += "\r\n";
                else if (has(MAP_IGNLF)) {}
                else out += static_cast<char>(LF);
                break;
            case BS:
                out += static_cast<char>(has(MAP_BSDEL) ? DEL : BS);
                break;
            case DEL:
                out += static_cast<char>(has(MAP_DELBS) ? BS : DEL);
                break;
            default:
                out += static_cast<char>(b);
                break;
        }
    }
}

std::string LineMap::apply(const std::string& bytes) const {
    std::string out;
    apply(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    return out;
}

std::string LineMap::to_string() const {
    std::string s;
    for (const Token& t : TOKENS)
        if (has(t.flag)) {
            if (!s.empty()) s += ',';
            s += t.name;
        }
    return s.empty() ? "none" : s;
}

}  // namespace exboard
