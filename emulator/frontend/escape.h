// The escape key that QEMU and picocom share: every key goes to the board except the escape
// key (Ctrl-A unless --escape picks another), which takes the next key as a command:
//
//   x  X  Ctrl-X      quit
//   h  H  ?  Ctrl-H   help
//   c  C  Ctrl-C      local echo on or off
//   \  b  B           send a break on the line (picocom's key, and QEMU's)
//   p  P              show the other serial port's line (when both are on this terminal)
//   m  M              a teaching-monitor command: the keys up to Enter are its line (BS or
//                     DEL erases, Ctrl-C or ESC gives up), none of them reach the board
//   the escape key    send the escape key itself to the board
//
// The escape key is checked first, so with --escape x, Ctrl-X Ctrl-X sends Ctrl-X.
// Any other key after the escape key is dropped together with it and reported as Unknown, so
// the session can say which key it was and point at help; nothing reaches the board. A key
// that is a UTF-8 character of several bytes is dropped whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exboard {

constexpr std::uint8_t DEFAULT_ESCAPE_KEY = 0x01;   // Ctrl-A

// The key given to --escape: a letter as picocom takes it ("a" is Ctrl-A), "C-a", "Ctrl-A",
// "^A", or a code from 0 to 0x1F in decimal or hex ("1", "0x1d"). ESC is refused (every
// cursor key starts with it), and so is anything that is no control key. Throws
// std::invalid_argument naming the value.
std::uint8_t parse_escape_key(const std::string& text);
// "Ctrl-A", "Ctrl-]", ...
std::string key_name(std::uint8_t key);
// The help text shown for the help command, lines ended with CR LF for a terminal in raw mode.
std::string escape_help(std::uint8_t escape_key);

struct KeyEvent {
    // MonitorEdit: the monitor line so far (to show it); Monitor: the line, Enter typed;
    // MonitorCancel: given up.
    enum class Kind { Send, Quit, Help, ToggleEcho, Break, SwitchPort, Unknown, MonitorEdit, Monitor, MonitorCancel };
    Kind kind;
    std::string bytes;   // Send: bytes for the line; Unknown: the key that followed the escape
                         // (all of a UTF-8 character, once the whole of it has come); the
                         // monitor kinds: the line
    bool operator==(const KeyEvent& o) const { return kind == o.kind && bytes == o.bytes; }
};

class EscapeKeys {
public:
    explicit EscapeKeys(std::uint8_t escape_key = DEFAULT_ESCAPE_KEY) : escape_(escape_key) {}

    // Splits typed bytes into runs for the line and commands, in the order typed; adjacent
    // bytes for the line come as one Send. An escape key at the very end waits for its
    // command in the next call.
    std::vector<KeyEvent> feed(const std::uint8_t* data, std::size_t size);
    std::vector<KeyEvent> feed(const std::string& typed);

    // The escape key was typed and its command has not come yet.
    bool armed() const { return armed_; }
    std::uint8_t escape_key() const { return escape_; }

private:
    std::uint8_t escape_;
    bool armed_ = false;
    // Taking a monitor line (after the escape key and m).
    bool monitor_line_ = false;
    std::string line_;
    // An unknown command that started a UTF-8 character: what came of it, and how many bytes
    // of it are still to come.
    std::string unknown_;
    unsigned unknown_rest_ = 0;
};

}  // namespace exboard
