#include "web/message.h"

#include <cstdio>
#include <map>

namespace exboard {

namespace {

constexpr std::size_t MAX_KEYS = 8;
constexpr std::size_t MAX_KEY = 16;

// One flat JSON object, strictly (RFC 8259), keys to raw string values; numbers and literals
// are kept as written.
class FlatObject {
public:
    explicit FlatObject(std::string_view s) : s_(s) {}

    std::map<std::string, std::string> parse() {
        std::map<std::string, std::string> out;
        skip_space();
        expect('{', "a message is a JSON object");
        skip_space();
        if (peek() == '}') {
            ++i_;
        } else {
            for (;;) {
                skip_space();
                if (peek() != '"') fail("expected a key in quotes");
                std::string key = string_value();
                if (key.size() > MAX_KEY) fail("a key is longer than " + std::to_string(MAX_KEY) + " characters");
                skip_space();
                expect(':', "expected ':' after a key");
                skip_space();
                std::string value = plain_value();
                if (!out.emplace(key, value).second) fail("key \"" + json_escape(key) + "\" given twice");
                if (out.size() > MAX_KEYS) fail("more than " + std::to_string(MAX_KEYS) + " keys");
                skip_space();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect('}', "expected ',' or '}'");
                break;
            }
        }
        skip_space();
        if (i_ != s_.size()) fail("text after the object");
        return out;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw MessageError(why + " (at byte " + std::to_string(i_) + ")");
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }
    void expect(char c, const char* why) {
        if (at_end() || s_[i_] != c) fail(why);
        ++i_;
    }
    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = at_end() ? -1 : hex_digit(s_[i_]);
            if (d < 0) fail("\\u needs four hex digits");
            v = v << 4 | static_cast<unsigned>(d);
            ++i_;
        }
        return v;
    }
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::string string_value() {
        expect('"', "expected a string");
        std::string out;
        for (;;) {
            if (at_end()) fail("a string is not closed");
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("a control character inside a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) fail("a string ends in '\\'");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("a lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') fail("a lone high surrogate");
                        i_ += 2;
                        const unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("a high surrogate without its low one");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: fail(std::string("unknown escape '\\") + e + "'");
            }
        }
    }
    std::string plain_value() {
        const char c = peek();
        if (c == '"') return string_value();
        if (c == '{' || c == '[') fail("values are plain: no objects or arrays");
        for (const char* lit : {"true", "false", "null"}) {
            const std::string_view l(lit);
            if (s_.substr(i_, l.size()) == l) {
                i_ += l.size();
                return std::string(l);
            }
        }
        // A number, as JSON writes it.
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (peek() == '0') {
            ++i_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++i_;
        } else {
            fail("expected a value");
        }
        if (peek() == '.') {
            ++i_;
            if (!(peek() >= '0' && peek() <= '9')) fail("a number needs digits after '.'");
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!(peek() >= '0' && peek() <= '9')) fail("a number needs digits in its exponent");
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        return std::string(s_.substr(start, i_ - start));
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

std::string bytes_from_hex(const std::string& hex) {
    if (hex.size() % 2) throw MessageError("\"hex\" has an odd number of digits");
    if (hex.size() / 2 > MAX_TYPED_PER_MESSAGE)
        throw MessageError("more than " + std::to_string(MAX_TYPED_PER_MESSAGE) + " bytes typed in one message");
    std::string out;
    out.reserve(hex.size() / 2);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        const int hi = digit(hex[k]), lo = digit(hex[k + 1]);
        if (hi < 0 || lo < 0) throw MessageError("\"hex\" holds a character that is no hex digit");
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

PageCommand parse_page_message(std::string_view text, unsigned serial_ports, unsigned board2_ports) {
    if (text.size() > MAX_MESSAGE)
        throw MessageError("a message of " + std::to_string(text.size()) + " bytes; at most " +
                           std::to_string(MAX_MESSAGE) + " are taken");
    const std::map<std::string, std::string> o = FlatObject(text).parse();
    auto only = [&o](std::initializer_list<const char*> keys) {
        for (const auto& kv : o) {
            bool known = false;
            for (const char* k : keys) known = known || kv.first == k;
            if (!known) throw MessageError("unknown key \"" + json_escape(kv.first) + "\"");
        }
    };
    const auto t = o.find("t");
    if (t == o.end()) throw MessageError("no \"t\": what the message asks");
    PageCommand c;
    const std::string& what = t->second;
    if (what == "type") {
        only({"t", "hex", "port", "board"});
        const auto h = o.find("hex");
        if (h == o.end()) throw MessageError("\"type\" needs \"hex\", the bytes to type");
        c.kind = PageCommand::Kind::Type;
        if (const auto b = o.find("board"); b != o.end()) {
            if (b->second != "1" && b->second != "2")
                throw MessageError("\"type\" names \"board\" \"" + json_escape(b->second.substr(0, 32)) +
                                   "\"; a board is 1, or 2 for the second (--board2)");
            c.board = b->second == "2" ? 2 : 1;
            if (c.board == 2 && board2_ports == 0)
                throw MessageError("\"type\" names \"board\" 2, but this run has one board (--board2 gives it a second)");
        }
        const unsigned ports = c.board == 2 ? board2_ports : serial_ports;
        if (const auto p = o.find("port"); p != o.end()) {
            const std::string& n = p->second;
            const bool number = !n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos;
            if (!number || static_cast<unsigned>(std::stoi(n)) >= ports)
                throw MessageError("\"type\" names \"port\" \"" + json_escape(n.substr(0, 32)) +
                                   (c.board == 2 ? "\", which board 2 does not have; its serial ports are "
                                                 : "\", which the board does not have; its serial ports are ") +
                                   (ports == 1 ? std::string("0 (SIO0)")
                                               : "0 (SIO0) to " + std::to_string(ports - 1) + " (SIO" +
                                                     std::to_string(ports - 1) + ")"));
            c.port = static_cast<unsigned>(std::stoi(n));
        }
        c.bytes = bytes_from_hex(h->second);
        if (c.bytes.empty()) throw MessageError("\"type\" with no bytes");
    } else if (what == "pause" || what == "resume" || what == "restart" || what == "now") {
        only({"t"});
        c.kind = what == "pause" ? PageCommand::Kind::Pause
                 : what == "resume" ? PageCommand::Kind::Resume
                 : what == "now"    ? PageCommand::Kind::Now
                                    : PageCommand::Kind::Restart;
    } else if (what == "goto") {
        only({"t", "at"});
        const auto v = o.find("at");
        if (v == o.end()) throw MessageError("\"goto\" needs \"at\", the instant as a count of instructions");
        const std::string& n = v->second;
        // Up to 2^53: what a page's number holds exactly.
        if (n.empty() || n.size() > 16 || n.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(n) > (1ull << 53))
            throw MessageError("\"goto\" takes an \"at\" that is a whole count of instructions, not \"" +
                               json_escape(n.substr(0, 32)) + "\"");
        c.kind = PageCommand::Kind::GoTo;
        c.at = std::stoull(n);
    } else if (what == "speed") {
        only({"t", "v"});
        const auto v = o.find("v");
        if (v == o.end() || (v->second != "real" && v->second != "fast"))
            throw MessageError("\"speed\" needs \"v\": \"real\" or \"fast\"");
        c.kind = PageCommand::Kind::Speed;
        c.fast = v->second == "fast";
    } else if (what == "why") {
        only({"t", "irq"});
        const auto v = o.find("irq");
        if (v == o.end()) throw MessageError("\"why\" needs \"irq\", the number of the IRQ asked about");
        const std::string& n = v->second;
        if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(n) > MAX_IRQ)
            throw MessageError("\"why\" takes an \"irq\" from 0 to " + std::to_string(MAX_IRQ) + ", not \"" +
                               json_escape(n.substr(0, 32)) + "\"");
        c.kind = PageCommand::Kind::Why;
        c.irq = std::stoi(n);
    } else {
        throw MessageError("unknown message \"" + json_escape(what.substr(0, 32)) + "\"");
    }
    return c;
}

std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += A[v >> 18];
        out += A[v >> 12 & 63];
        out += A[v >> 6 & 63];
        out += A[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += A[v >> 18];
        out += A[v >> 12 & 63];
        out += i + 1 < bytes.size() ? A[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percent_decode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (in[k] != '%') {
            out += in[k] == '+' ? ' ' : in[k];
            continue;
        }
        if (k + 2 >= in.size()) return false;
        const int hi = hex_value(in[k + 1]), lo = hex_value(in[k + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
        k += 2;
    }
    return true;
}

}  // namespace

RequestTarget parse_target(const std::string& target) {
    RequestTarget r;
    if (target.empty() || target[0] != '/') return r;
    const std::size_t q = target.find('?');
    if (!percent_decode(target.substr(0, q), r.path)) return r;
    if (q != std::string::npos) {
        const std::string query = target.substr(q + 1);
        std::size_t start = 0;
        while (start <= query.size()) {
            std::size_t amp = query.find('&', start);
            if (amp == std::string::npos) amp = query.size();
            const std::string pair = query.substr(start, amp - start);
            if (pair.compare(0, 6, "token=") == 0) {
                if (!percent_decode(pair.substr(6), r.token)) return r;
            }
            start = amp + 1;
        }
    }
    r.ok = true;
    return r;
}

std::string static_file_for(const std::string& path) {
    // A fixed table: nothing outside it is ever opened, so no path can climb out of the root.
    static const std::pair<const char*, const char*> files[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/page.js", "page.js"},
        {"/cpu.js", "cpu.js"},
        {"/page.css", "page.css"},
        {"/xterm/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js"},
        {"/xterm/xterm.css", "node_modules/@xterm/xterm/css/xterm.css"},
    };
    for (const auto& f : files)
        if (path == f.first) return f.second;
    return {};
}

}  // namespace exboard
