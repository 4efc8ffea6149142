// The framing of GDB's remote serial protocol: "$payload#cc" with a two-digit checksum, the
// '+' and '-' acknowledgements, '}' escapes, and the lone 0x03 that stands for Ctrl-C.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exboard::gdb {

// Longest payload taken; a longer packet is dropped whole and answered with '-'. (The stub
// tells gdb a PacketSize well below this.)
constexpr std::size_t MAX_PAYLOAD = 16384;

struct PacketEvent {
    enum class Kind {
        Packet,        // a whole packet with a good checksum: acknowledge with '+'
        BadPacket,     // a wrong checksum, bad checksum digits or too long: answer '-'
        Interrupt,     // 0x03 outside a packet: gdb's Ctrl-C
        Ack,           // '+'
        Nak,           // '-': send the last packet again
        Stray,         // any other byte outside a packet (payload: it): not gdb talking
    };
    Kind kind;
    std::string payload;   // Packet: as sent (escapes left in: the checksum covers them)
    bool operator==(const PacketEvent& o) const { return kind == o.kind && payload == o.payload; }
};

class PacketReader {
public:
    // Splits bytes as they arrive, however they are cut, into events in order. A byte outside
    // a packet that is none of the above is a Stray event of its own: gdb never sends one, so
    // the server takes it for a client that is not gdb rather than skip to the next '$'.
    void feed(const std::uint8_t* data, std::size_t size, std::vector<PacketEvent>& out);
    void feed(std::string_view bytes, std::vector<PacketEvent>& out) {
        feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    }

private:
    enum class State { Idle, Payload, Check1, Check2 };
    State state_ = State::Idle;
    std::string payload_;
    std::uint8_t sum_ = 0;
    int check_high_ = 0;
    bool too_long_ = false;
};

// "$payload#cc", escaping '$', '#', '}' and '*' in the payload.
std::string frame(std::string_view payload);
// Undoes '}' escapes (the binary data of an X packet); false when one is cut off.
bool unescape(std::string_view escaped, std::string& out);

// Hexadecimal helpers. parse_hex takes 1 to 16 digits and nothing else.
bool parse_hex(std::string_view text, std::uint64_t& value);
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view text, std::vector<std::uint8_t>& out);
// `value` as `bytes` bytes, little-endian, in hex (register contents).
std::string hex_le(std::uint64_t value, unsigned bytes);

}  // namespace exboard::gdb
