// The Ctrl-A escape key: what goes to the board and which commands come out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/escape.h"

namespace exboard {
namespace {

using Kind = KeyEvent::Kind;

KeyEvent send(const std::string& s) { return {Kind::Send, s}; }
KeyEvent cmd(Kind k) { return {k, {}}; }

std::string show(const std::vector<KeyEvent>& events) {
    std::string s;
    for (const KeyEvent& e : events) {
        switch (e.kind) {
            case Kind::Send: s += "send("; break;
            case Kind::Quit: s += "quit("; break;
            case Kind::Help: s += "help("; break;
            case Kind::ToggleEcho: s += "echo("; break;
            case Kind::Break: s += "break("; break;
            case Kind::SwitchPort: s += "switch-port("; break;
            case Kind::Unknown: s += "unknown("; break;
            case Kind::MonitorEdit: s += "monitor-edit("; break;
            case Kind::Monitor: s += "monitor("; break;
            case Kind::MonitorCancel: s += "monitor-cancel("; break;
        }
        for (unsigned char c : e.bytes) s += c < 0x20 ? "^" + std::string(1, char(c + '@')) : std::string(1, char(c));
        s += ") ";
    }
    return s;
}

struct EscapeCase {
    const char* name;
    std::uint8_t escape;
    std::string typed;
    std::vector<KeyEvent> events;
};

class EscapeFeed : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeFeed, SplitsKeysAndCommandsInOrder) {
    const EscapeCase& c = GetParam();
    EscapeKeys keys(c.escape);
    EXPECT_EQ(show(keys.feed(c.typed)), show(c.events));
    EXPECT_FALSE(keys.armed());

    // Byte by byte gives the same commands and the same bytes for the line, in order.
    EscapeKeys slow(c.escape);
    std::vector<KeyEvent> merged;
    for (char ch : c.typed)
        for (KeyEvent& e : slow.feed(std::string(1, ch))) {
            if (e.kind == Kind::Send && !merged.empty() && merged.back().kind == Kind::Send)
                merged.back().bytes += e.bytes;
            else
                merged.push_back(e);
        }
    EXPECT_EQ(show(merged), show(c.events));
}

const std::uint8_t CA = 0x01;

INSTANTIATE_TEST_SUITE_P(
    Keys, EscapeFeed,
    ::testing::Values(
        EscapeCase{"PlainKeys", CA, "abc\r", {send("abc\r")}},
        // Ctrl-C, Ctrl-Z and Ctrl-\ belong to the board.
        EscapeCase{"SignalKeysGoToTheBoard", CA, "\x03\x1a\x1c\x11\x13", {send("\x03\x1a\x1c\x11\x13")}},
        EscapeCase{"Quit", CA, "ab\x01xcd", {send("ab"), cmd(Kind::Quit), send("cd")}},
        EscapeCase{"QuitCapital", CA, "\x01X", {cmd(Kind::Quit)}},
        EscapeCase{"QuitCtrlX", CA, "\x01\x18", {cmd(Kind::Quit)}},
        EscapeCase{"Help", CA, "\x01h\x01?\x01\x08", {cmd(Kind::Help), cmd(Kind::Help), cmd(Kind::Help)}},
        EscapeCase{"Echo", CA, "a\x01" "cb\x01\x03", {send("a"), cmd(Kind::ToggleEcho), send("b"), cmd(Kind::ToggleEcho)}},
        // picocom's break key, and QEMU's; the bytes around it stay apart, in order.
        EscapeCase{"Break", CA, "a\x01\\b\x01" "bc\x01" "B", {send("a"), cmd(Kind::Break), send("b"), cmd(Kind::Break), send("c"), cmd(Kind::Break)}},
        EscapeCase{"SwitchPort", CA, "a\x01pb\x01P", {send("a"), cmd(Kind::SwitchPort), send("b"), cmd(Kind::SwitchPort)}},
        // Ctrl-\ is no break command: Ctrl-A Ctrl-\ is dropped and named.
        EscapeCase{"CtrlBackslashIsNoBreak", CA, "\x01\x1c", {{Kind::Unknown, "\x1c"}}},
        // With Ctrl-\ as the escape key, Ctrl-\ \ is the break and Ctrl-\ Ctrl-\ sends Ctrl-\.
        EscapeCase{"BreakAfterCtrlBackslash", 0x1C, "\x1c\\\x1c\x1c", {cmd(Kind::Break), send("\x1c")}},
        // Ctrl-A Ctrl-A sends one Ctrl-A, merged with its neighbours.
        EscapeCase{"SendEscape", CA, "a\x01\x01" "b", {send("a\x01" "b")}},
        EscapeCase{"SendEscapeTwice", CA, "\x01\x01\x01\x01", {send("\x01\x01")}},
        // An unknown command drops both keys and names the second.
        EscapeCase{"Unknown", CA, "a\x01qb", {send("a"), {Kind::Unknown, "q"}, send("b")}},
        EscapeCase{"UnknownThenEscape", CA, "\x01z\x01x", {{Kind::Unknown, "z"}, cmd(Kind::Quit)}},
        // A key of several bytes is dropped whole: none of it reaches the line.
        EscapeCase{"UnknownUtf8Key", CA, "\x01한a", {{Kind::Unknown, "한"}, send("a")}},
        EscapeCase{"UnknownBrokenUtf8", CA, "\x01\xea" "a", {{Kind::Unknown, "\xea"}, send("a")}},
        // Another escape key: Ctrl-A is an ordinary key then.
        EscapeCase{"OtherKey", 0x1D, "\x01x\x1dx", {send("\x01x"), cmd(Kind::Quit)}},
        // The escape key wins over the command it shares a code with.
        EscapeCase{"EscapeIsCtrlX", 0x18, "\x18\x18\x18x", {send("\x18"), cmd(Kind::Quit)}},
        EscapeCase{"EscapeIsCtrlC", 0x03, "\x03\x03\x03" "c", {send("\x03"), cmd(Kind::ToggleEcho)}},
        // A monitor command: its keys up to Enter are its line, none reach the board.
        EscapeCase{"Monitor", CA, "a\x01mpx\x7fic\rb",
                   {send("a"), {Kind::MonitorEdit, ""}, {Kind::MonitorEdit, "p"}, {Kind::MonitorEdit, "px"},
                    {Kind::MonitorEdit, "p"}, {Kind::MonitorEdit, "pi"}, {Kind::MonitorEdit, "pic"}, {Kind::Monitor, "pic"},
                    send("b")}},
        // The escape key and x in the line are letters of the command, not a quit.
        EscapeCase{"MonitorLineHoldsEveryKey", CA, "\x01Mx\n",
                   {{Kind::MonitorEdit, ""}, {Kind::MonitorEdit, "x"}, {Kind::Monitor, "x"}}},
        EscapeCase{"MonitorGivenUp", CA, "\x01mpi\x03q",
                   {{Kind::MonitorEdit, ""}, {Kind::MonitorEdit, "p"}, {Kind::MonitorEdit, "pi"}, cmd(Kind::MonitorCancel),
                    send("q")}}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(EscapeKeys, WaitsForTheCommandAcrossCalls) {
    EscapeKeys keys;
    EXPECT_EQ(show(keys.feed("ab\x01")), show({send("ab")}));
    EXPECT_TRUE(keys.armed());
    EXPECT_EQ(show(keys.feed("x")), show({cmd(Kind::Quit)}));
    EXPECT_FALSE(keys.armed());
    // An unknown command's UTF-8 key split across reads is still dropped whole.
    EXPECT_EQ(show(keys.feed("\x01\xed")), show({}));
    EXPECT_EQ(show(keys.feed("\x95")), show({}));
    EXPECT_EQ(show(keys.feed("\x9c" "b")), show({{Kind::Unknown, "\xed\x95\x9c"}, send("b")}));
}

TEST(EscapeKey, ParsesTheUsualSpellings) {
    struct { const char* text; std::uint8_t key; } cases[] = {
        {"a", 0x01}, {"A", 0x01}, {"x", 0x18}, {"]", 0x1D}, {"\\", 0x1C}, {"@", 0x00},
        {"C-a", 0x01}, {"c-t", 0x14}, {"Ctrl-A", 0x01}, {"ctrl+]", 0x1D}, {"^A", 0x01}, {"^]", 0x1D},
        {"1", 0x01}, {"0x14", 0x14}, {"0x1d", 0x1D}, {"29", 0x1D}, {"0", 0x00},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_escape_key(c.text), c.key) << c.text;
}

TEST(EscapeKey, RefusesWhatIsNoUsableControlKey) {
    for (const char* bad : {"", "ab", "1a", "0x", "0x41", "32", "-1", "ctrl-", "ctrl-ab", "é", "[",
                            "^[", "0x1b", "27", "%"}) {
        try {
            parse_escape_key(bad);
            ADD_FAILURE() << "'" << bad << "' accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'" + std::string(bad) + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(EscapeKey, NamesKeysAndHelpsWithTheChosenOne) {
    EXPECT_EQ(key_name(0x01), "Ctrl-A");
    EXPECT_EQ(key_name(0x1A), "Ctrl-Z");
    EXPECT_EQ(key_name(0x1D), "Ctrl-]");
    EXPECT_EQ(key_name(0x00), "Ctrl-@");
    const std::string help = escape_help(0x14);
    EXPECT_NE(help.find("Ctrl-T and then"), std::string::npos) << help;
    EXPECT_NE(help.find("quit"), std::string::npos);
    EXPECT_NE(help.find("send Ctrl-T to the board"), std::string::npos);
    EXPECT_NE(help.find("\\       send a break on the line (also b)"), std::string::npos) << help;
    EXPECT_NE(help.find("p       show the other serial port"), std::string::npos) << help;
    // Raw mode: every line ends with CR LF, never a bare LF.
    for (std::size_t i = help.find('\n'); i != std::string::npos; i = help.find('\n', i + 1))
        EXPECT_EQ(help[i - 1], '\r') << "bare LF at " << i;
}

}  // namespace
}  // namespace exboard
