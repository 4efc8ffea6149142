#include "frontend/escape.h"
#include "text/ascii.h"

#include <cstdlib>
#include <stdexcept>

namespace exboard {

namespace {

constexpr std::uint8_t ESC = 0x1B;

constexpr std::uint8_t ctrl(char c) { return static_cast<std::uint8_t>(c & 0x1F); }

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The control key that Ctrl and `c` make, or -1 when Ctrl and `c` make none.
int control_of(char c) {
    if (c >= 'a' && c <= 'z') return ctrl(c);
    if (c >= 'A' && c <= 'Z') return ctrl(c);
    switch (c) {
        case '@': return 0x00;
        case '[': return 0x1B;
        case '\\': return 0x1C;
        case ']': return 0x1D;
        case '^': return 0x1E;
        case '_': return 0x1F;
        default: return -1;
    }
}

}  // namespace

std::uint8_t parse_escape_key(const std::string& text) {
    const std::string what = "escape key '" + text + "'";
    const std::string t = ascii_lower(text);
    int key = -1;
    if (!t.empty() && t[0] >= '0' && t[0] <= '9') {
        char* end = nullptr;
        const bool hex = starts_with(t, "0x");
        const long v = std::strtol(t.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
        if (*end != '\0' || end == t.c_str() + (hex ? 2 : 0))
            throw std::invalid_argument(what + ": not a number, a letter or Ctrl-<key>");
        if (v < 0 || v > 0x1F)
            throw std::invalid_argument(what + ": a key code must be 0 to 0x1F (a control key)");
        key = static_cast<int>(v);
    } else if (t.size() == 1) {
        key = control_of(text[0]);
    } else {
        std::string rest;
        for (const char* prefix : {"ctrl-", "ctrl+", "c-", "^"})
            if (starts_with(t, prefix)) {
                rest = text.substr(std::char_traits<char>::length(prefix));
                break;
            }
        if (rest.size() == 1) key = control_of(rest[0]);
    }
    if (key < 0)
        throw std::invalid_argument(what + ": give a letter (a for Ctrl-A), Ctrl-<key>, ^<key> or a "
                                           "code from 0 to 0x1F");
    if (key == ESC)
        throw std::invalid_argument(what + ": ESC cannot be the escape key, every cursor key starts "
                                           "with it");
    return static_cast<std::uint8_t>(key);
}

std::string key_name(std::uint8_t key) {
    if (key >= 0x01 && key <= 0x1A) return std::string("Ctrl-") + static_cast<char>('A' + key - 1);
    switch (key) {
        case 0x00: return "Ctrl-@";
        case 0x1B: return "Ctrl-[";
        case 0x1C: return "Ctrl-\\";
        case 0x1D: return "Ctrl-]";
        case 0x1E: return "Ctrl-^";
        case 0x1F: return "Ctrl-_";
        default: break;
    }
    static const char HEX[] = "0123456789ABCDEF";
    return std::string("0x") + HEX[key >> 4] + HEX[key & 0xF];
}

std::string escape_help(std::uint8_t escape_key) {
    const std::string e = key_name(escape_key);
    return "\r\nexboard keys: " + e + " and then\r\n"
           "  x       quit (also Ctrl-X)\r\n"
           "  h       this help (also ?, Ctrl-H)\r\n"
           "  c       local echo on or off (also Ctrl-C)\r\n"
           "  \\       send a break on the line (also b)\r\n"
           "  p       show the other serial port (when both are on this terminal)\r\n"
           "  m       a monitor command, ended with Enter (m help lists them)\r\n"
           "  " + e + "  send " + e + " to the board\r\n"
           "Any other key after " + e + " is ignored. Every other key goes to the board.\r\n";
}

std::vector<KeyEvent> EscapeKeys::feed(const std::uint8_t* data, std::size_t size) {
    std::vector<KeyEvent> events;
    auto send = [&events](std::uint8_t b) {
        if (events.empty() || events.back().kind != KeyEvent::Kind::Send)
            events.push_back({KeyEvent::Kind::Send, {}});
        events.back().bytes += static_cast<char>(b);
    };
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (unknown_rest_ > 0) {
            if (b >= 0x80 && b <= 0xBF) {
                unknown_ += static_cast<char>(b);
                if (--unknown_rest_ == 0) events.push_back({KeyEvent::Kind::Unknown, std::move(unknown_)});
                continue;
            }
            // Not a continuation after all: the broken key ends here, and `b` is a key of its own.
            unknown_rest_ = 0;
            events.push_back({KeyEvent::Kind::Unknown, std::move(unknown_)});
        }
        if (monitor_line_) {
            if (b == '\r' || b == '\n') {
                monitor_line_ = false;
                events.push_back({KeyEvent::Kind::Monitor, std::move(line_)});
                line_.clear();
            } else if (b == ctrl('c') || b == 0x1B) {
                monitor_line_ = false;
                line_.clear();
                events.push_back({KeyEvent::Kind::MonitorCancel, {}});
            } else if (b == 0x7F || b == ctrl('h')) {
                if (!line_.empty()) line_.pop_back();
                events.push_back({KeyEvent::Kind::MonitorEdit, line_});
            } else if (b >= 0x20 && b < 0x7F && line_.size() < 200) {
                line_ += static_cast<char>(b);
                events.push_back({KeyEvent::Kind::MonitorEdit, line_});
            }
            continue;
        }
        if (!armed_) {
            if (b == escape_) armed_ = true;
            else send(b);
            continue;
        }
        armed_ = false;
        if (b == escape_) {
            send(b);
        } else if (b == 'x' || b == 'X' || b == ctrl('x')) {
            events.push_back({KeyEvent::Kind::Quit, {}});
        } else if (b == 'h' || b == 'H' || b == '?' || b == ctrl('h')) {
            events.push_back({KeyEvent::Kind::Help, {}});
        } else if (b == 'c' || b == 'C' || b == ctrl('c')) {
            events.push_back({KeyEvent::Kind::ToggleEcho, {}});
        } else if (b == '\\' || b == 'b' || b == 'B') {
            events.push_back({KeyEvent::Kind::Break, {}});
        } else if (b == 'p' || b == 'P') {
            events.push_back({KeyEvent::Kind::SwitchPort, {}});
        } else if (b == 'm' || b == 'M') {
            monitor_line_ = true;
            line_.clear();
            events.push_back({KeyEvent::Kind::MonitorEdit, {}});
        } else if (b >= 0xC0) {
            unknown_.assign(1, static_cast<char>(b));   // the first byte of a longer key
            unknown_rest_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        } else {
            events.push_back({KeyEvent::Kind::Unknown, std::string(1, static_cast<char>(b))});
        }
    }
    return events;
}

std::vector<KeyEvent> EscapeKeys::feed(const std::string& typed) {
    return feed(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size());
}

}  // namespace exboard
