// INT 21h's register contracts as DOS documents them, one table of cases run by dos_call.com
// (a nasm-built .COM) on the board: registers in, registers and flags out (the carry is set
// before each call, so a service that forgets to clear it shows), error codes, what reached
// the console and what the call left in memory.
#include <gtest/gtest.h>

#include <optional>

#include "dos_harness.h"

namespace dostest {
namespace {

using exboard::RunState;

constexpr std::uint32_t BUF = PSP_LINEAR + 0x0400;   // DS:0400, where the cases put buffers
constexpr std::uint32_t WRAP = 0x10000;              // segment 1000h, for buffers at its end

struct Poke {
    std::uint32_t linear;
    Bytes bytes;
};

struct ContractCase {
    const char* name;
    std::vector<std::string> calls;      // each "AX=.. BX=.." ...
    std::vector<std::string> returns;    // what each call returns ("" checks nothing)
    std::string before = "";             // typed and arrived before the first call
    std::string after = "";              // typed once the calls have started
    std::string terminal = "";           // everything the console shows, exactly
    std::vector<Poke> memory = {};       // set before the calls
    std::vector<Poke> memory_after = {}; // expected after them
    std::optional<int> exit_status = {}; // the calls end the program with this status
};
void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class DosContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(DosContract, ReturnsWhatDosDocuments) {
    const ContractCase& c = GetParam();
    DosHarness h;
    for (const Poke& p : c.memory) h.board().write_memory(p.linear, p.bytes);
    const std::vector<Regs> got = h.run(c.calls, c.before, c.after);
    if (c.exit_status) {
        ASSERT_EQ(h.board().state(), RunState::Exited) << "the calls did not end the program";
        EXPECT_EQ(h.board().exit_status(), *c.exit_status);
    } else {
        ASSERT_EQ(h.board().state(), RunState::Running)
            << (h.board().state() == RunState::Faulted ? h.board().fault().what : "the program ended");
        ASSERT_EQ(got.size(), c.calls.size()) << "the calls did not all come back";
        for (std::size_t i = 0; i < c.returns.size(); ++i)
            EXPECT_EQ(mismatches(c.returns[i], got[i]), "") << "call " << i + 1 << ": " << c.calls[i];
    }
    EXPECT_EQ(h.board().terminal_text(), c.terminal);
    for (const Poke& p : c.memory_after)
        EXPECT_EQ(h.board().read_memory(p.linear, p.bytes.size()), p.bytes) << "memory at " << std::hex << p.linear;
}

const Bytes MCB_BROKEN = {'X'};

INSTANTIATE_TEST_SUITE_P(
    Int21, DosContract,
    ::testing::Values(
        // ---- Console -----------------------------------------------------------------------
        ContractCase{"ReadWithEcho_01", {"AX=0100"}, {"AL=78"}, "", "x", "x"},
        ContractCase{"ReadWithEchoTakesTypeAhead_01", {"AX=0100", "AX=0100"}, {"AL=61", "AL=62"}, "ab", "", "ab"},
        ContractCase{"ReadWithEchoCtrlCEnds_01", {"AX=0100"}, {}, "", "\x03", "^C\r\n", {}, {}, 0},
        ContractCase{"WriteCharacter_02", {"AX=0200 DX=0041"}, {"AL=41"}, "", "", "A"},
        ContractCase{"WriteCharacterThenCtrlC_02", {"AX=0200 DX=0041"}, {}, "\x03", "", "A^C\r\n", {}, {}, 0},
        ContractCase{"DirectOutput_06", {"AX=0600 DX=0042"}, {"AL=42"}, "", "", "B"},
        ContractCase{"DirectInputNone_06", {"AX=0600 DX=00FF"}, {"AL=00 ZF=1"}},
        ContractCase{"DirectInputByteNoEcho_06", {"AX=0600 DX=00FF"}, {"AL=6B ZF=0"}, "k"},
        ContractCase{"DirectInputCtrlCIsAByte_06", {"AX=0600 DX=00FF"}, {"AL=03 ZF=0"}, "\x03"},
        ContractCase{"RawInputNoEcho_07", {"AX=0700"}, {"AL=7A"}, "", "z"},
        ContractCase{"RawInputCtrlCIsAByte_07", {"AX=0700"}, {"AL=03"}, "", "\x03"},
        ContractCase{"InputNoEcho_08", {"AX=0800"}, {"AL=7A"}, "", "z"},
        ContractCase{"InputNoEchoCtrlCEnds_08", {"AX=0800"}, {}, "", "\x03", "^C\r\n", {}, {}, 0},
        ContractCase{"WriteString_09", {"AX=0900 DX=0400"}, {"AL=24"}, "", "", "Hi, ",
                     {{BUF, text("Hi, $$")}}},
        ContractCase{"WriteStringThenCtrlC_09", {"AX=0900 DX=0400"}, {}, "\x03", "", "ok^C\r\n",
                     {{BUF, text("ok$")}}, {}, 0},
        // An offset past FFFFh wraps round to 0000h of the same segment, as DOS's own
        // addressing does, in every service that reads or writes at DS:DX (here DS = 1000h, clear of the
        // program's stack at the top of its own segment).
        ContractCase{"WriteStringWrapsInItsSegment_09", {"AX=0900 DS=1000 DX=FFFC"}, {"AL=24"}, "", "", "abcde",
                     {{WRAP + 0xFFFC, text("abcd")}, {WRAP, text("e$")}}},
        ContractCase{"BufferedInputWrapsInItsSegment_0A", {"AX=0A00 DS=1000 DX=FFF8"}, {""}, "", "abcdefghij\r", "abcdefghij\r",
                     {{WRAP + 0xFFF8, {0x10}}},
                     {{WRAP + 0xFFF8, Bytes{0x10, 0x0A, 'a', 'b', 'c', 'd', 'e', 'f'}}, {WRAP, text("ghij\r")}}},
        // 0Ah: DS:DX -> capacity (CR included), count (CR not counted), the line and CR.
        ContractCase{"BufferedInputEdits_0A", {"AX=0A00 DX=0400"}, {""}, "", "ab\x7f" "cdef\r",
                     "ab\b \bcde\a\r", {{BUF, {5}}}, {{BUF, {5, 4, 'a', 'c', 'd', 'e', '\r'}}}},
        ContractCase{"BufferedInputBackspaceKey_0A", {"AX=0A00 DX=0400"}, {""}, "", "x\b\by\r", "x\b \by\r",
                     {{BUF, {9}}}, {{BUF, {9, 1, 'y', '\r'}}}},
        ContractCase{"BufferedInputControlShownAsCaret_0A", {"AX=0A00 DX=0400"}, {""}, "", "a\x01\x7f\x02\r",
                     "a^A\b\b  \b\b^B\r", {{BUF, {9}}}, {{BUF, {9, 2, 'a', 0x02, '\r'}}}},
        ContractCase{"BufferedInputEscStartsAgain_0A", {"AX=0A00 DX=0400"}, {""}, "", "ab\x1b" "c\r", "ab\\\r\nc\r",
                     {{BUF, {9}}}, {{BUF, {9, 1, 'c', '\r'}}}},
        ContractCase{"BufferedInputLineFeedIsNotStored_0A", {"AX=0A00 DX=0400"}, {""}, "", "a\nb\r", "a\r\nb\r",
                     {{BUF, {9}}}, {{BUF, {9, 2, 'a', 'b', '\r'}}}},
        ContractCase{"BufferedInputCapacityOneTakesOnlyCr_0A", {"AX=0A00 DX=0400"}, {""}, "", "ab\r", "\a\a\r",
                     {{BUF, {1}}}, {{BUF, {1, 0, '\r'}}}},
        ContractCase{"BufferedInputCapacityZeroReadsNothing_0A", {"AX=0A00 DX=0400", "AX=0B00"}, {"", "AL=FF"}, "x",
                     "", "", {{BUF, {0, 0x55}}}, {{BUF, {0, 0x55}}}},
        ContractCase{"BufferedInputCtrlCEnds_0A", {"AX=0A00 DX=0400"}, {}, "", "ab\x03", "ab^C\r\n",
                     {{BUF, {9, 0x55}}}, {{BUF, {9, 0x55}}}, 0},
        ContractCase{"InputStatusNone_0B", {"AX=0B00"}, {"AL=00"}},
        ContractCase{"InputStatusWaitingByteStays_0B", {"AX=0B00", "AX=0700"}, {"AL=FF", "AL=71"}, "q"},
        // Borland's kbhit() and getch() are 0Bh and 07h: Ctrl-C stays a byte there.
        ContractCase{"InputStatusLeavesCtrlC_0B", {"AX=0B00", "AX=0700"}, {"AL=FF", "AL=03"}, "\x03"},
        ContractCase{"FlushThenRead_0C", {"AX=0C01"}, {"AL=6E"}, "old", "n", "n"},
        ContractCase{"FlushThenNothing_0C", {"AX=0C00", "AX=0B00"}, {"AL=00", "AL=00"}, "x"},
        ContractCase{"FlushThenBufferedInput_0C", {"AX=0C0A DX=0400"}, {""}, "old", "ok\r", "ok\r", {{BUF, {9}}},
                     {{BUF, {9, 2, 'o', 'k', '\r'}}}},
        // ---- System ------------------------------------------------------------------------
        ContractCase{"CurrentDrive_19", {"AX=1900"}, {"AL=00"}},
        ContractCase{"SetThenGetVector_25_35", {"AX=2560 DS=1234 DX=5678", "AX=3560"}, {"", "ES=1234 BX=5678"}},
        ContractCase{"DateAtPowerOn_2A", {"AX=2A00"}, {"CX=07C6 DH=01 DL=01 AL=01"}},
        ContractCase{"TimeAtPowerOn_2C", {"AX=2C00"}, {"CH=00 CL=00 DH=00"}},
        ContractCase{"Version_30", {"AX=3000"}, {"AL=05 AH=00 BX=0000 CX=0000"}},
        // ---- Handles -----------------------------------------------------------------------
        ContractCase{"ReadConsoleLine_3F", {"AX=3F00 BX=0000 CX=0080 DX=0400"}, {"AX=0004 CF=0"}, "", "hi\r",
                     "hi\r\n", {}, {{BUF, text("hi\r\n")}}},
        ContractCase{"ReadConsoleRestKeptForNextRead_3F",
                     {"AX=3F00 BX=0000 CX=0001 DX=0400", "AX=3F00 BX=0000 CX=0010 DX=0401"},
                     {"AX=0001 CF=0", "AX=0003 CF=0"}, "", "hi\r", "hi\r\n", {}, {{BUF, text("hi\r\n")}}},
        ContractCase{"ReadConsoleCtrlZIsEndOfInput_3F", {"AX=3F00 BX=0000 CX=0080 DX=0400"}, {"AX=0000 CF=0"}, "",
                     "\x1a\r", "^Z\r\n"},
        ContractCase{"ReadConsoleCtrlCEnds_3F", {"AX=3F00 BX=0000 CX=0080 DX=0400"}, {}, "", "a\x03", "a^C\r\n",
                     {}, {}, 0},
        ContractCase{"ReadAuxUpToCr_3F", {"AX=3F00 BX=0003 CX=0010 DX=0400"}, {"AX=0003 CF=0"}, "", "ab\rc", "", {},
                     {{BUF, text("ab\r")}}},
        ContractCase{"ReadAuxUpToCount_3F", {"AX=3F00 BX=0003 CX=0002 DX=0400"}, {"AX=0002 CF=0"}, "", "abc", "",
                     {}, {{BUF, text("ab")}}},
        ContractCase{"ReadWrapsInItsSegment_3F", {"AX=3F00 BX=0000 CX=0080 DS=1000 DX=FFFE"}, {"AX=0004 CF=0"}, "",
                     "hi\r", "hi\r\n", {}, {{WRAP + 0xFFFE, text("hi")}, {WRAP, text("\r\n")}}},
        ContractCase{"ReadNothing_3F", {"AX=3F00 BX=0000 CX=0000 DX=0400"}, {"AX=0000 CF=0"}},
        ContractCase{"ReadPrinterRefused_3F", {"AX=3F00 BX=0004 CX=0010 DX=0400"}, {"AX=0005 CF=1"}},
        ContractCase{"ReadClosedHandle_3F", {"AX=3F00 BX=0005 CX=0010 DX=0400"}, {"AX=0006 CF=1"}},
        ContractCase{"WriteEachConsoleHandle_40",
                     {"AX=4000 BX=0000 CX=0001 DX=0400", "AX=4000 BX=0001 CX=0002 DX=0400",
                      "AX=4000 BX=0002 CX=0003 DX=0400", "AX=4000 BX=0003 CX=0001 DX=0403"},
                     {"AX=0001 CF=0", "AX=0002 CF=0", "AX=0003 CF=0", "AX=0001 CF=0"}, "", "", "aababcd",
                     {{BUF, text("abcd")}}},
        ContractCase{"WriteWrapsInItsSegment_40", {"AX=4000 BX=0001 CX=0004 DS=1000 DX=FFFE"}, {"AX=0004 CF=0"}, "",
                     "", "abcd", {{WRAP + 0xFFFE, text("ab")}, {WRAP, text("cd")}}},
        ContractCase{"WriteNothing_40", {"AX=4000 BX=0001 CX=0000 DX=0400"}, {"AX=0000 CF=0"}},
        ContractCase{"WritePrinterRefused_40", {"AX=4000 BX=0004 CX=0001 DX=0400"}, {"AX=0005 CF=1"}},
        ContractCase{"WriteClosedHandle_40", {"AX=4000 BX=0007 CX=0001 DX=0400"}, {"AX=0006 CF=1"}},
        ContractCase{"DeviceInformation_4400",
                     {"AX=4400 BX=0000", "AX=4400 BX=0001", "AX=4400 BX=0002", "AX=4400 BX=0003", "AX=4400 BX=0004",
                      "AX=4400 BX=0009"},
                     {"DX=80D3 CF=0", "DX=80D3 CF=0", "DX=80D3 CF=0", "DX=80C0 CF=0", "DX=A0C0 CF=0",
                      "AX=0006 CF=1"}},
        ContractCase{"IoctlOtherSubfunction_4401", {"AX=4401 BX=0001 DX=0000"}, {"AX=0001 CF=1"}},
        // ---- Memory: a .COM owns all of it at the start -----------------------------------------
        ContractCase{"AllocateWithNothingFree_48", {"AX=4800 BX=0001"}, {"AX=0008 BX=0000 CF=1"}},
        ContractCase{"ShrinkAllocateFree_4A_48_49",
                     {"AX=4A00 ES=0800 BX=1000", "AX=4800 BX=0100", "AX=4800 BX=FFFF", "AX=4900 ES=1801",
                      "AX=4800 BX=FFFF"},
                     {"CF=0", "AX=1801 CF=0", "AX=0008 BX=86FE CF=1", "CF=0", "AX=0008 BX=87FF CF=1"}, "", "", "", {},
                     {{0x18000, {'Z', 0x00, 0x00, 0xFF, 0x87}}}},
        ContractCase{"AllocateFirstFit_48",
                     {"AX=4A00 ES=0800 BX=1000", "AX=4800 BX=0010", "AX=4800 BX=0020", "AX=4900 ES=1801",
                      "AX=4800 BX=0008"},
                     {"CF=0", "AX=1801 CF=0", "AX=1812 CF=0", "CF=0", "AX=1801 CF=0"}},
        ContractCase{"GrowIntoUsedMemoryFails_4A",
                     {"AX=4A00 ES=0800 BX=1000", "AX=4800 BX=0100", "AX=4A00 ES=0800 BX=1100"},
                     {"CF=0", "AX=1801 CF=0", "AX=0008 BX=1000 CF=1"}},
        ContractCase{"GrowAsFarAsThereIs_4A", {"AX=4A00 ES=0800 BX=1000", "AX=4A00 ES=0800 BX=FFFF"},
                     {"CF=0", "AX=0008 BX=9800 CF=1"}, "", "", "", {}, {{0x7FF0, {'Z', 0x00, 0x08, 0x00, 0x98}}}},
        ContractCase{"FreeNoBlock_49", {"AX=4900 ES=1234"}, {"AX=0009 CF=1"}},
        ContractCase{"ResizeNoBlock_4A", {"AX=4A00 ES=1234 BX=0010"}, {"AX=0009 CF=1"}},
        ContractCase{"BrokenChain_48_49_4A", {"AX=4800 BX=0001", "AX=4900 ES=0800", "AX=4A00 ES=0800 BX=0010"},
                     {"AX=0007 CF=1", "AX=0007 CF=1", "AX=0007 CF=1"}, "", "", "", {{0x7FF0, MCB_BROKEN}}},
        // ---- The program's end ----------------------------------------------------------------
        ContractCase{"ExitCode_4C", {"AX=4C07"}, {}, "", "", "", {}, {}, 7},
        ContractCase{"ChildExitCodeNone_4D", {"AX=4D00"}, {"AX=0000 CF=0"}},
        ContractCase{"UnknownFunction", {"AX=5700"}, {"AX=0001 CF=1"}}),
    [](const ::testing::TestParamInfo<ContractCase>& i) { return std::string(i.param.name); });

TEST(DosServices, AnUnknownFunctionIsNamedOnceWithWhereItWasCalled) {
    DosHarness h;
    h.run({"AX=5700", "AX=5701", "AX=6C00"});
    const auto& d = h.board().diagnostics();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].rfind("NUVEK: INT 21h function 57h is not supported (called at 0800:", 0), 0u) << d[0];
    EXPECT_EQ(d[1].rfind("NUVEK: INT 21h function 6Ch is not supported", 0), 0u) << d[1];
}

// At FFFF:FFFF the first byte would lie past the 1 MiB, where the board has no memory: it is
// lost (and said), and the rest wraps to FFFF:0000, never into the vector table at 0000:0000.
TEST(DosServices, AReadAtTheTopOfMemoryWrapsInItsSegment) {
    DosHarness h;
    const Bytes low_before = h.board().read_memory(0x0FFEF, 5);
    const std::vector<Regs> r = h.run({"AX=3F00 BX=0000 CX=0080 DS=FFFF DX=FFFF"}, "", "abc\r");
    ASSERT_EQ(h.board().state(), RunState::Running);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(mismatches("AX=0005 CF=0", r[0]), "");
    EXPECT_EQ(h.board().read_memory(0xFFFF0, 4), text("bc\r\n"));
    EXPECT_EQ(h.board().read_memory(0x0FFEF, 5), low_before) << "the read wrapped round into low memory";
    const auto& d = h.board().diagnostics();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].rfind("NUVEK: INT 21h function 3Fh (called at 0800:", 0), 0u) << d[0];
    EXPECT_NE(d[0].find("writes at FFFF:FFFF, past the board's 1 MiB of memory: what it writes there is lost"),
              std::string::npos)
        << d[0];
}

TEST(DosServices, CtrlCEndingTheProgramIsSaid) {
    DosHarness h;
    h.run({"AX=0800"}, "", "\x03");
    ASSERT_EQ(h.board().state(), RunState::Exited);
    EXPECT_EQ(h.board().exit_status(), 0);
    ASSERT_FALSE(h.board().diagnostics().empty());
    EXPECT_NE(h.board().diagnostics().back().find("Ctrl-C ended the program"), std::string::npos);
}

// Date and time run with virtual time from Monday, 1 January 1990: a slow board makes a day
// and more pass quickly.
TEST(DosServices, DateAndTimeFollowVirtualTime) {
    exboard::BoardConfig slow;
    slow.time.cpu_ips = 2000;
    slow.time.tick_hz = 1;
    slow.time.uart_clock_hz = 18432;
    DosHarness h(slow);
    h.board().run_for(slow.time.cpu_ips * (86400 + 3600 + 120 + 3));   // 1 day, 01:02:03 later
    const std::vector<Regs> r = h.run({"AX=2A00", "AX=2C00"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(mismatches("CX=07C6 DH=01 DL=02 AL=02", r[0]), "") << "Tuesday, 2 January 1990";
    EXPECT_EQ(mismatches("CH=01 CL=02 DH=03", r[1]), "");
}

}  // namespace
}  // namespace dostest
