#include "debug/gdb_packet.h"

namespace exboard::gdb {

namespace {

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char DIGITS[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(const std::uint8_t* data, std::size_t size, std::vector<PacketEvent>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    sum_ = 0;
                    too_long_ = false;
                } else if (c == 0x03) {
                    out.push_back({PacketEvent::Kind::Interrupt, {}});
                } else if (c == '+') {
                    out.push_back({PacketEvent::Kind::Ack, {}});
                } else if (c == '-') {
                    out.push_back({PacketEvent::Kind::Nak, {}});
                } else {
                    out.push_back({PacketEvent::Kind::Stray, std::string(1, static_cast<char>(c))});
                }
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Check1;
                } else if (c == '$') {
                    // A new packet before the old one ended: the old one is lost.
                    out.push_back({PacketEvent::Kind::BadPacket, {}});
                    payload_.clear();
                    sum_ = 0;
                    too_long_ = false;
                } else {
                    sum_ = static_cast<std::uint8_t>(sum_ + c);
                    if (payload_.size() < MAX_PAYLOAD) payload_.push_back(static_cast<char>(c));
                    else too_long_ = true;
                }
                break;
            case State::Check1:
                check_high_ = hex_digit(c);
                state_ = State::Check2;
                break;
            case State::Check2: {
                const int low = hex_digit(c);
                state_ = State::Idle;
                if (check_high_ < 0 || low < 0 || too_long_ || ((check_high_ << 4) | low) != sum_) {
                    out.push_back({PacketEvent::Kind::BadPacket, {}});
                } else {
                    out.push_back({PacketEvent::Kind::Packet, std::move(payload_)});
                }
                payload_.clear();
                break;
            }
        }
    }
}

std::string frame(std::string_view payload) {
    std::string s;
    s.reserve(payload.size() + 4);
    s.push_back('$');
    std::uint8_t sum = 0;
    for (char ch : payload) {
        if (ch == '$' || ch == '#' || ch == '}' || ch == '*') {
            s.push_back('}');
            sum = static_cast<std::uint8_t>(sum + '}');
            ch = static_cast<char>(ch ^ 0x20);
        }
        s.push_back(ch);
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
    }
    s.push_back('#');
    s.push_back(DIGITS[sum >> 4]);
    s.push_back(DIGITS[sum & 0xF]);
    return s;
}

bool unescape(std::string_view escaped, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '}') {
            out.push_back(escaped[i]);
            continue;
        }
        if (++i == escaped.size()) return false;
        out.push_back(static_cast<char>(escaped[i] ^ 0x20));
    }
    return true;
}

bool parse_hex(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char ch : text) {
        const int d = hex_digit(static_cast<std::uint8_t>(ch));
        if (d < 0) return false;
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return true;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    std::string s;
    s.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(DIGITS[data[i] >> 4]);
        s.push_back(DIGITS[data[i] & 0xF]);
    }
    return s;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool from_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (text.size() % 2) return false;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int h = hex_digit(static_cast<std::uint8_t>(text[i])), l = hex_digit(static_cast<std::uint8_t>(text[i + 1]));
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<std::uint8_t>(h << 4 | l));
    }
    return true;
}

std::string hex_le(std::uint64_t value, unsigned bytes) {
    std::string s;
    for (unsigned i = 0; i < bytes; ++i) {
        const auto b = static_cast<std::uint8_t>(value >> (8 * i));
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 0xF]);
    }
    return s;
}

}  // namespace exboard::gdb
