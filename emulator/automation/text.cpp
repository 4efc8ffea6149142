#include "automation/text.h"

#include "text/charset.h"
#include "machine/hex.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace exboard {

namespace {

// Converts the UTF-8 run `utf8`, which starts at byte `offset` of what the user wrote.
void append_euckr(const std::string& utf8, std::size_t offset, std::string& out) {
    EncodedText e = encode_euckr(utf8);
    out += e.bytes;
    if (!e.rejected) return;
    const std::string where = " (at byte " + std::to_string(offset + e.at) + ")";
    if (e.rejected->why == RejectedKey::Why::NotUtf8) throw TextError(describe(*e.rejected) + where);
    throw TextError(describe(*e.rejected) + where + "; write its bytes as \\xNN");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string utf8_to_euckr(const std::string& utf8) {
    std::string out;
    append_euckr(utf8, 0, out);
    return out;
}

std::string scenario_text_to_bytes(const std::string& text) {
    std::string out, run;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            if (run.empty()) run_start = i;
            run += text[i];
            continue;
        }
        append_euckr(run, run_start, out);
        run.clear();
        if (i + 1 >= text.size()) throw TextError("a lone backslash at the end (write \\\\ for one backslash)");
        char e = text[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
            int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw TextError("\\x needs two hex digits, as in \\x0D");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            throw TextError(std::string("unknown escape \\") + e + " (use \\n \\r \\t \\0 \\\\ \\xNN)");
        }
    }
    append_euckr(run, run_start, out);
    return out;
}

std::string regex_to_bytes(const std::string& pattern) { return utf8_to_euckr(pattern); }

std::string display_bytes(const std::string& bytes) {
    EucKr euckr;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b == '\r') out += "\\r";
        else if (b == '\n') out += "\\n";
        else if (b == '\t') out += "\\t";
        else if (b == '\\') out += "\\\\";
        else if (b == '"') out += "\\\"";
        else if (b >= 0x20 && b < 0x7F) out += static_cast<char>(b);
        else if (is_euckr_byte(b) && i + 1 < bytes.size() &&
                 is_euckr_byte(static_cast<std::uint8_t>(bytes[i + 1]))) {
            if (!euckr.to_utf8(b, static_cast<std::uint8_t>(bytes[i + 1]), out)) {
                out += "\\x" + hex(b, 2) + "\\x" + hex(static_cast<std::uint8_t>(bytes[i + 1]), 2);
            }
            ++i;
        } else {
            out += "\\x" + hex(b, 2);
        }
    }
    return out;
}

std::string quote_bytes(const std::string& bytes, std::size_t max_bytes) {
    if (bytes.size() <= max_bytes) return "\"" + display_bytes(bytes) + "\"";
    std::size_t from = bytes.size() - max_bytes;
    // Do not start in the middle of a two-byte character.
    if (from > 0 && is_euckr_byte(static_cast<std::uint8_t>(bytes[from - 1]))) {
        std::size_t k = from;
        while (k > 0 && is_euckr_byte(static_cast<std::uint8_t>(bytes[k - 1]))) --k;
        if ((from - k) % 2 == 1) ++from;
    }
    return "\"..." + display_bytes(bytes.substr(from)) + "\"";
}

std::vector<std::string> last_lines(const std::string& bytes, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        std::size_t nl = bytes.find('\n', begin);
        std::size_t end = nl == std::string::npos ? bytes.size() : nl;
        std::string line = bytes.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        begin = nl == std::string::npos ? bytes.size() : nl + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    for (auto& l : lines) l = display_bytes(l);
    return lines;
}

}  // namespace exboard
