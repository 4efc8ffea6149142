#include "automation/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace exboard {

namespace {

// One iconv conversion descriptor, closed on every way out.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw TextError(std::string("iconv cannot convert ") + from + " to " + to);
    }
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts all of `in`; false when iconv refuses it.
    bool convert(const std::string& in, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string src = in;
        char* ip = src.data();
        std::size_t il = src.size();
        char buf[64];
        while (il > 0) {
            char* op = buf;
            std::size_t ol = sizeof buf;
            std::size_t r = iconv(cd_, &ip, &il, &op, &ol);
            out.append(buf, static_cast<std::size_t>(op - buf));
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
        }
        return true;
    }

private:
    iconv_t cd_;
};

std::string hex_byte(std::uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "\\x%02X", b);
    return s;
}

// The length of the UTF-8 sequence that starts at s[i], or 0 when there is none.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

// Converts the UTF-8 run `utf8` character by character, so that an error can name the one.
void append_euckr(Iconv& cv, const std::string& utf8, std::string& out) {
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t len = utf8_length(utf8, i);
        if (len == 0)
            throw TextError("not UTF-8: byte " + hex_byte(static_cast<std::uint8_t>(utf8[i])) +
                            " at position " + std::to_string(i));
        std::string ch = utf8.substr(i, len);
        if (len == 1) {
            out += ch;
        } else if (!cv.convert(ch, out)) {
            throw TextError("the character '" + ch + "' has no EUC-KR form (write its bytes as \\xNN)");
        }
        i += len;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_euckr_byte(int b) { return b >= 0xA1 && b <= 0xFE; }

}  // namespace

std::string utf8_to_euckr(const std::string& utf8) {
    Iconv cv("EUC-KR", "UTF-8");
    std::string out;
    append_euckr(cv, utf8, out);
    return out;
}

std::string scenario_text_to_bytes(const std::string& text) {
    Iconv cv("EUC-KR", "UTF-8");
    std::string out, run;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            run += text[i];
            continue;
        }
        append_euckr(cv, run, out);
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
    append_euckr(cv, run, out);
    return out;
}

std::string regex_to_bytes(const std::string& pattern) { return utf8_to_euckr(pattern); }

std::string display_bytes(const std::string& bytes) {
    Iconv cv("UTF-8", "EUC-KR");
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
            std::string decoded;
            if (cv.convert(bytes.substr(i, 2), decoded)) {
                out += decoded;
            } else {
                out += hex_byte(b) + hex_byte(static_cast<std::uint8_t>(bytes[i + 1]));
            }
            ++i;
        } else {
            out += hex_byte(b);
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

std::string EuckrDecoder::feed(std::uint8_t byte) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    if (lead_ >= 0) {
        const int lead = lead_;
        lead_ = -1;
        if (is_euckr_byte(byte)) {
            Iconv cv("UTF-8", "EUC-KR");
            std::string pair{static_cast<char>(lead), static_cast<char>(byte)};
            if (!cv.convert(pair, out)) out = REPLACEMENT;
            return out;
        }
        out = REPLACEMENT;   // the lead byte had no partner; the byte itself is looked at below
    }
    if (byte < 0x80) out += static_cast<char>(byte);
    else if (is_euckr_byte(byte)) lead_ = byte;
    else out += REPLACEMENT;
    return out;
}

std::string EuckrDecoder::flush() {
    if (lead_ < 0) return {};
    lead_ = -1;
    return "\xEF\xBF\xBD";
}

}  // namespace exboard
