// Two boards on a cable in the trace and the waveform: cable_talk.asm on both ends exchanging a
// line over SIO1, the second board's events beside the first board's (b2.), the same run after
// run; with one board the files say nothing of a second.
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "automation_vcd_reader.h"
#include "exboard_child.h"
#include "scratch_dir.h"

namespace {

constexpr auto npos = std::string::npos;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Files {
    std::string trace, vcd, err;
    int status = -1;
};

// exboard run piped (standard input /dev/null) with a trace and a waveform.
Files run_with_views(const testdir::ScratchDir& dir, std::vector<std::string> args, const std::string& tag) {
    const std::string trace = dir.path + "/" + tag + ".trace", vcd = dir.path + "/" + tag + ".vcd";
    args.insert(args.end(), {"--trace-file", trace, "--vcd-file", vcd, "--checks", "off"});
    childtest::Exboard::Setup s;
    s.args = args;
    childtest::Exboard x(s);
    Files f;
    f.status = x.wait_end();
    f.err = x.err();
    f.trace = file_text(trace);
    f.vcd = file_text(vcd);
    return f;
}

// A bit at 9600 bit/s, cable_talk's rate, in the waveform's nanoseconds: a tenth of a frame of
// 5208 instructions at 5 MIPS.
constexpr std::uint64_t BIT_NS = 5208 * 200 / 10;

TEST(LabViews, TheTraceAndTheWaveformCarryBothBoards) {
    testdir::ScratchDir dir("lab-views");
    const Files f = run_with_views(dir, {CABLE_TALK_COM_PATH, "--board2", CABLE_TALK_COM_PATH}, "two");
    ASSERT_TRUE(WIFEXITED(f.status)) << childtest::describe_status(f.status);
    ASSERT_EQ(WEXITSTATUS(f.status), 0) << f.err;

    const exboard::testing::Waves w = exboard::testing::parse_vcd(f.vcd);
    for (const char* name : {"sio1_txd", "sio1_rxd", "txd", "led", "irq4", "b2.sio1_txd", "b2.sio1_rxd", "b2.txd",
                             "b2.rxd", "b2.led", "b2.irq0", "b2.irq3", "b2.irq4", "b2.cpu_if", "b2.sio1_tx_byte"})
        EXPECT_EQ(w.id_of.count(name), 1u) << name << " missing:\n" << f.vcd.substr(0, 2000);
    ASSERT_EQ(w.id_of.count("b2.sio1_rxd"), 1u);
    // Each board's SIO1 sends the line; each one's receive wire carries the other's, edge for edge.
    const std::string line = "hello over the cable\r";
    EXPECT_EQ(exboard::testing::decode_line(w, "sio1_txd", BIT_NS), line);
    EXPECT_EQ(exboard::testing::decode_line(w, "b2.sio1_txd", BIT_NS), line);
    EXPECT_EQ(exboard::testing::decode_line(w, "b2.sio1_rxd", BIT_NS), line);
    const auto& sent = w.changes.at(w.id_of.at("sio1_txd"));
    const auto& heard = w.changes.at(w.id_of.at("b2.sio1_rxd"));
    EXPECT_EQ(sent, heard);
    // Board 2's console prints what it got on its own SIO0 wire, as the first board's does at
    // the same instants (the two run the same program): "got: ...", a start edge a byte at least.
    const auto& b2_tx = w.changes.at(w.id_of.at("b2.txd"));
    EXPECT_GT(b2_tx.size(), std::string("got: hello over the cable\r\n").size());
    EXPECT_EQ(w.changes.at(w.id_of.at("txd")), b2_tx);

    // The trace: board 2's lines beside board 1's, their kind prefixed, the same frame at both
    // ends of the cable.
    EXPECT_NE(f.trace.find("#   b2.KIND the same of the second board"), npos) << f.trace.substr(0, 2000);
    const std::size_t tx = f.trace.find(" uart   tx 0x68 'h' by=program start=");
    ASSERT_NE(tx, npos) << f.trace.substr(0, 3000);
    const std::size_t start_at = f.trace.find("start=", tx);
    const std::string start = f.trace.substr(start_at, f.trace.find(' ', start_at) - start_at);
    EXPECT_NE(f.trace.find(" b2.uart rx 0x68 'h' " + start + " sio=1\n"), npos) << f.trace.substr(0, 3000);
    EXPECT_NE(f.trace.find(" b2.uart tx 0x68 'h' by=program " + start + " sio=1\n"), npos) << f.trace.substr(0, 3000);
    EXPECT_NE(f.trace.find(" b2.dos ah=0x09"), npos);
    EXPECT_NE(f.trace.find(" b2.io  out port=0x02FB size=1 value=0x80"), npos) << f.trace.substr(0, 3000);

    // One virtual time: the same files run after run.
    const Files again = run_with_views(dir, {CABLE_TALK_COM_PATH, "--board2", CABLE_TALK_COM_PATH}, "again");
    EXPECT_EQ(again.trace, f.trace);
    EXPECT_EQ(again.vcd, f.vcd);
}

TEST(LabViews, WithOneBoardTheFilesSayNothingOfASecond) {
    testdir::ScratchDir dir("lab-views");
    const Files f = run_with_views(dir, {CABLE_TALK_COM_PATH, "--idle-exit", "1s"}, "one");
    ASSERT_TRUE(WIFEXITED(f.status)) << childtest::describe_status(f.status);
    EXPECT_EQ(WEXITSTATUS(f.status), 42) << f.err;   // no cable: it waits in vain for a line
    EXPECT_EQ(f.trace.find("b2."), npos);
    EXPECT_EQ(f.vcd.find("$scope module b2"), npos);
    const exboard::testing::Waves w = exboard::testing::parse_vcd(f.vcd);
    EXPECT_EQ(exboard::testing::decode_line(w, "sio1_txd", BIT_NS), "hello over the cable\r");
}

// exboard run piped on /dev/null with `args`: its status and what it said.
Files run_plain(std::vector<std::string> args) {
    childtest::Exboard::Setup s;
    s.args = std::move(args);
    childtest::Exboard x(s);
    Files f;
    f.status = x.wait_end();
    f.err = x.err();
    return f;
}

// Board 2's ports take settings of their own; a combination that cannot be is refused by name.
TEST(LabOptions, BoardTwosLineSettingsAndTheCombinationsRefused) {
    const std::string talk = CABLE_TALK_COM_PATH;
    // --board2-imap reaches board 2's SIO0 (here, its report at the end): CR dropped.
    const Files plain = run_plain({talk, "--board2", talk, "--checks", "off"});
    EXPECT_NE(plain.err.find("got: hello over the cable\r\n"), npos) << plain.err;
    const Files mapped = run_plain({talk, "--board2", talk, "--checks", "off", "--board2-imap", "igncr"});
    EXPECT_NE(mapped.err.find("got: hello over the cable\nexboard: "), npos) << mapped.err;

    const struct {
        std::vector<std::string> args;
        std::string says;
    } refused[] = {
        {{talk, "--board2-charset", "raw"}, "--board2-charset requires --board2"},
        {{talk, "--board2", talk, "--board2-imap", "crlf", "--board2-imap", "crlf", "--board2-imap", "crlf"},
         "--board2-imap: given 3 times; board 2 has two serial ports"},
        {{talk, "--board2", talk, "--board2-charset", "ebcdic"}, "--board2-charset"},
        {{talk, "--board2", talk, "--board2-omap", "crlf"}, "--board2-omap maps keys typed to board 2, and a piped run"},
        {{talk, "--board2", talk, "--serial", "cable"}, "--serial cable joins the first board's SIO0 and SIO1"},
        {{talk, "--board2", talk, "--save-state", "x.state"}, "--save-state x.state: a state file holds one board's state"},
        {{talk, "--board2", talk, "--load-state", "x.state"}, "--load-state x.state: a state file holds one board's state"},
    };
    for (const auto& r : refused) {
        const Files f = run_plain(r.args);
        ASSERT_TRUE(WIFEXITED(f.status)) << r.says;
        EXPECT_EQ(WEXITSTATUS(f.status), 2) << r.says << ": " << f.err;
        EXPECT_NE(f.err.find(r.says), npos) << f.err;
    }
}

}  // namespace
