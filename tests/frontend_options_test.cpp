// The front end's command-line settings and the --serial spec.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/help_format.h"
#include "frontend/options.h"
#include "cli/option_runs.h"

namespace exboard {
namespace {

using Kind = SerialSpec::Kind;

SerialSpec spec(Kind kind, std::string link = "", std::string host = "", std::uint16_t port = 0, bool wait = true) {
    SerialSpec s;
    s.kind = kind;
    s.link = std::move(link);
    s.host = std::move(host);
    s.port = port;
    s.wait = wait;
    return s;
}

TEST(SerialSpec, ReadsEveryForm) {
    struct { const char* text; SerialSpec want; } cases[] = {
        {"stdio", spec(Kind::Stdio)},
        {"STDIO", spec(Kind::Stdio)},
        {"pty", spec(Kind::Pty, "", "", 0, false)},
        {"pty,link=/tmp/ttyEX", spec(Kind::Pty, "/tmp/ttyEX", "", 0, false)},
        {"pty,link=/tmp/a=b", spec(Kind::Pty, "/tmp/a=b", "", 0, false)},
        {"pty,wait=on", spec(Kind::Pty, "", "", 0, true)},
        {"unix:/tmp/board.sock", spec(Kind::Unix, "/tmp/board.sock", "", 0, true)},
        {"unix:/tmp/b,server,nowait", spec(Kind::Unix, "/tmp/b", "", 0, false)},
        {"pty,link=/tmp/t,wait", spec(Kind::Pty, "/tmp/t", "", 0, true)},
        {"pty,wait=off", spec(Kind::Pty, "", "", 0, false)},
        {"tcp::5555", spec(Kind::Tcp, "", "", 5555)},
        {"tcp:5555", spec(Kind::Tcp, "", "", 5555)},
        {"tcp:localhost:23", spec(Kind::Tcp, "", "localhost", 23)},
        {"tcp:0.0.0.0:4000,wait=off", spec(Kind::Tcp, "", "0.0.0.0", 4000, false)},
        {"tcp::4000,wait=on", spec(Kind::Tcp, "", "", 4000, true)},
        {"tcp::4000,wait", spec(Kind::Tcp, "", "", 4000, true)},
        {"tcp::4000,server,nowait", spec(Kind::Tcp, "", "", 4000, false)},
        {"tcp::4000,server=on,wait=no", spec(Kind::Tcp, "", "", 4000, false)},
        {"tcp:[::1]:4000", spec(Kind::Tcp, "", "::1", 4000)},
        {"tcp:::1:4000", spec(Kind::Tcp, "", "::1", 4000)},
        {"tcp::0", spec(Kind::Tcp, "", "", 0)},
        {"tcp::65535", spec(Kind::Tcp, "", "", 65535)},
        {"none", spec(Kind::None)},
        {"cable", spec(Kind::Cable)},
    };
    for (const auto& c : cases) {
        SerialSpec got;
        ASSERT_NO_THROW(got = parse_serial_spec(c.text)) << c.text;
        EXPECT_EQ(got, c.want) << c.text << " read as " << got.to_string();
        // What to_string() prints reads back the same.
        EXPECT_EQ(parse_serial_spec(got.to_string()), got) << got.to_string();
    }
}

TEST(SerialSpec, SaysWhatIsWrong) {
    struct { const char* text; const char* says; } cases[] = {
        {"", "not a serial line"},
        {"serial0", "not a serial line; use stdio, pty[,link=PATH][,wait=on|off], tcp:[HOST]:PORT"},
        {"unix:", "unix needs a path"},
        {"unix:/tmp/s,telnet", "unknown unix option 'telnet'"},
        {"stdio,x=1", "stdio takes no options"},
        {"pty,link=", "link= needs a path"},
        {"pty,lnk=/tmp/x", "unknown pty option 'lnk=/tmp/x'"},
        {"pty,wait=soon", "wait takes on or off, not 'soon'"},
        {"tcp", "tcp needs a port"},
        {"tcp:", "no port"},
        {"tcp:localhost", "no port"},
        {"tcp:localhost:", "no port"},
        {"tcp::http", "port 'http' is not a number from 0 to 65535"},
        {"tcp::65536", "port '65536' is not a number from 0 to 65535"},
        {"tcp::-1", "port '-1'"},
        {"tcp:[::1:4000", "'[' without ']'"},
        {"tcp:[::1]4000", "no port after ']'"},
        {"tcp:[]:4000", "empty host"},
        {"tcp::4000,wait=maybe", "wait takes on or off, not 'maybe'"},
        {"tcp::4000,server=off", "only a listening server"},
        {"tcp::4000,telnet", "unknown tcp option 'telnet'"},
    };
    for (const auto& c : cases) {
        try {
            parse_serial_spec(c.text);
            ADD_FAILURE() << "'" << c.text << "' accepted";
        } catch (const std::invalid_argument& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.says), std::string::npos) << c.text << ": " << msg;
            EXPECT_EQ(msg.rfind("'" + std::string(c.text) + "'", 0), 0u) << "does not quote the value: " << msg;
        }
    }
}

// Parses `args` (without the program name) with the front end's options on a fresh app.
FrontendOptions parse(std::vector<std::string> args) {
    CLI::App app{"test"};
    FrontendOptions o;
    OptionRuns runs;
    add_frontend_options(app, o, runs);
    std::vector<const char*> argv{"exboard"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
    return o;
}

TEST(FrontendOptions, DefaultsAreTheTerminalAsIs) {
    const FrontendOptions o = parse({});
    EXPECT_EQ(o.serial, SerialSpec{});
    EXPECT_EQ(o.serial.kind, Kind::Stdio);
    EXPECT_EQ(o.charset, Charset::EucKr);
    EXPECT_TRUE(o.imap.empty());
    EXPECT_TRUE(o.omap.empty());
    EXPECT_EQ(o.escape_key, 0x01);
    EXPECT_TRUE(o.status_line);
    EXPECT_FALSE(o.local_echo);
}

TEST(FrontendOptions, ReadsEverySetting) {
    const FrontendOptions o = parse({"--serial", "tcp::5555,wait=off", "--charset", "raw", "--imap", "lfcrlf",
                                     "--omap=crlf,delbs", "--escape", "t", "--no-status", "--echo"});
    EXPECT_EQ(o.serial, spec(Kind::Tcp, "", "", 5555, false));
    EXPECT_EQ(o.charset, Charset::Raw);
    EXPECT_EQ(o.imap, LineMap(LineMap::MAP_LFCRLF));
    EXPECT_EQ(o.omap, LineMap(LineMap::MAP_CRLF | LineMap::MAP_DELBS));
    EXPECT_EQ(o.escape_key, 0x14);
    EXPECT_FALSE(o.status_line);
    EXPECT_TRUE(o.local_echo);
}

TEST(FrontendOptions, ABadValueNamesTheOptionAndTheFault) {
    struct { std::vector<std::string> args; const char* option; const char* says; } cases[] = {
        {{"--serial", "tcp:host"}, "--serial", "no port"},
        {{"--charset", "utf-16"}, "--charset", "unknown character set 'utf-16'"},
        {{"--imap", "crlf,lfcrr"}, "--imap", "unknown map token 'lfcrr'"},
        {{"--omap", "nl"}, "--omap", "unknown map token 'nl'"},
        {{"--escape", "[" }, "--escape", "ESC cannot be the escape key"},
        {{"--escape", "0x41"}, "--escape", "0 to 0x1F"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.args);
            ADD_FAILURE() << c.option << " " << c.args[1] << " accepted";
        } catch (const CLI::ValidationError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.option), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        }
    }
    EXPECT_THROW(parse({"--serial"}), CLI::ArgumentMismatch);
    EXPECT_TRUE(parse({"--no-status=false"}).status_line);
}

// The first --serial (and --charset, --imap, --omap) is SIO0's, a second SIO1's; SIO1 is on
// nothing unless given, and a cable takes both ports.
TEST(FrontendOptions, EachPortHasItsOwnLine) {
    struct Case {
        std::vector<std::string> args;
        Kind sio0, sio1;
    } cases[] = {
        {{}, Kind::Stdio, Kind::None},
        {{"--serial", "pty"}, Kind::Pty, Kind::None},
        {{"--serial", "pty", "--serial", "tcp:127.0.0.1:0"}, Kind::Pty, Kind::Tcp},
        {{"--serial=stdio", "--serial=stdio"}, Kind::Stdio, Kind::Stdio},
        {{"--serial", "unix:/tmp/a", "--serial", "none"}, Kind::Unix, Kind::None},
        {{"--serial", "cable"}, Kind::Cable, Kind::Cable},
        {{"--serial", "cable", "--serial", "cable"}, Kind::Cable, Kind::Cable},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const FrontendOptions o = parse(c.args);
        EXPECT_EQ(o.serial.kind, c.sio0);
        EXPECT_EQ(o.sio1.serial.kind, c.sio1);
        EXPECT_EQ(o.line(0).serial, o.serial);
        EXPECT_EQ(o.line(1).serial, o.sio1.serial);
    }
    const FrontendOptions o = parse({"--charset", "raw", "--charset", "euc-kr", "--imap", "crlf", "--imap", "lfcrlf",
                                     "--omap", "delbs", "--omap", "crlf"});
    EXPECT_EQ(o.charset, Charset::Raw);
    EXPECT_EQ(o.sio1.charset, Charset::EucKr);
    EXPECT_EQ(o.imap, LineMap(LineMap::MAP_CRLF));
    EXPECT_EQ(o.sio1.imap, LineMap(LineMap::MAP_LFCRLF));
    EXPECT_EQ(o.omap, LineMap(LineMap::MAP_DELBS));
    EXPECT_EQ(o.sio1.omap, LineMap(LineMap::MAP_CRLF));
    // One setting given once is SIO0's alone.
    EXPECT_EQ(parse({"--charset", "raw"}).sio1.charset, Charset::EucKr);
}

TEST(FrontendOptions, ABadSetOfLinesIsRefusedByName) {
    struct { std::vector<std::string> args; const char* option; const char* says; } cases[] = {
        {{"--serial", "stdio", "--serial", "pty", "--serial", "none"}, "--serial", "given 3 times; the board has two serial ports"},
        {{"--serial", "pty", "--serial", "cable"}, "--serial", "SIO0's line cannot also be pty"},
        {{"--serial", "cable", "--serial", "tcp::4000"}, "--serial", "SIO1's line cannot also be tcp::4000"},
        {{"--serial", "stdio", "--serial", "tcp:nowhere"}, "--serial", "'tcp:nowhere': no port"},
        {{"--serial", "none,wait"}, "--serial", "none takes no options"},
        {{"--charset", "raw", "--charset", "raw", "--charset", "raw"}, "--charset", "given 3 times"},
        {{"--imap", "crlf", "--imap", "lfcrr"}, "--imap", "unknown map token 'lfcrr'"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.args);
            ADD_FAILURE() << c.option << " " << c.args[1] << " accepted";
        } catch (const CLI::ValidationError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.option), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        }
    }
}

TEST(FrontendOptions, HelpShowsTheDefaults) {
    CLI::App app{"test"};
    FrontendOptions o;
    OptionRuns runs;
    add_frontend_options(app, o, runs);
    app.formatter(std::make_shared<HelpFormatter>(std::vector<std::string>{}, 200));
    const std::string help = app.help();
    for (const char* want : {"--serial SPEC", "(default stdio)", "--charset euc-kr|raw", "(default euc-kr)",
                             "--imap MAPS", "--omap MAPS", "(default none)", "--escape KEY", "(default Ctrl-A)",
                             "--no-status", "--echo", "crlf, crcrlf, igncr", "--key-interval DURATION",
                             "(default 2s)", "(default 10s)"})
        EXPECT_NE(help.find(want), std::string::npos) << "help lacks " << want << ":\n" << help;
}

}  // namespace
}  // namespace exboard
