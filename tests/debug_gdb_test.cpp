// The GDB stub: its packet layer, its commands on the board (in virtual time, no socket), and
// Debian's real gdb in batch mode against exboard running EXAM.COM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/symbols.h"
#include "debug/address_view.h"
#include "devices/pic8259.h"
#include "debug/gdb_packet.h"
#include "debug/gdb_server.h"
#include "debug/gdb_stub.h"
#include "debug/monitor.h"
#include "debug/nuvek_elf.h"
#include "exam_fixture.h"
#include "exboard_child.h"
#include "machine/cpu.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"


using namespace exboard;
using childtest::Exboard;

namespace {

// ---- the packet layer -----------------------------------------------------------------------

using Kind = gdb::PacketEvent::Kind;

// One row of the reader table: raw bytes as they come off the wire, and the exact list of events
// they must give. An event without a payload carries an empty string, which is compared too.
struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<gdb::PacketEvent> events;
};

class PacketReaderCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PacketReaderCases, SplitsBytesIntoEventsHoweverTheyAreCut) {
    const ReaderCase& c = GetParam();
    // All at once, and one byte at a time: the same events.
    for (std::size_t chunk : {c.bytes.size(), std::size_t{1}}) {
        // A fresh reader for each way of cutting, so that no half-read packet carries over from
        // the first pass to the second.
        gdb::PacketReader r;
        std::vector<gdb::PacketEvent> got;
        // The reader adds its events to the same list at each feed. "$g#67" is one feed of five
        // bytes in the first pass and five feeds of one byte in the second, so the reader has to
        // keep its place inside a packet between calls.
        for (std::size_t at = 0; at < c.bytes.size(); at += chunk) r.feed(std::string_view(c.bytes).substr(at, chunk), got);
        EXPECT_EQ(got, c.events) << c.name << ", fed " << chunk << " at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gdb, PacketReaderCases,
    ::testing::Values(
        ReaderCase{"a packet", "$g#67", {{Kind::Packet, "g"}}},
        ReaderCase{"upper-case checksum digits", "$qC#B4", {{Kind::Packet, "qC"}}},
        ReaderCase{"acks and Ctrl-C", "+-\x03", {{Kind::Ack, ""}, {Kind::Nak, ""}, {Kind::Interrupt, ""}}},
        ReaderCase{"bytes outside a packet are strays, not skipped", "+x$g#67\x16",
                   {{Kind::Ack, ""}, {Kind::Stray, "x"}, {Kind::Packet, "g"}, {Kind::Stray, "\x16"}}},
        ReaderCase{"an HTTP request's every byte up to a packet in its body", "POST$k#6b",
                   {{Kind::Stray, "P"}, {Kind::Stray, "O"}, {Kind::Stray, "S"}, {Kind::Stray, "T"}, {Kind::Packet, "k"}}},
        ReaderCase{"a wrong checksum", "$g#68$g#67", {{Kind::BadPacket, ""}, {Kind::Packet, "g"}}},
        ReaderCase{"checksum digits that are no hex", "$g#zz", {{Kind::BadPacket, ""}}},
        ReaderCase{"a packet cut short by the next", "$m10$g#67", {{Kind::BadPacket, ""}, {Kind::Packet, "g"}}},
        ReaderCase{"an escape kept for the command", "$X0,1:}\x03#9f", {{Kind::Packet, "X0,1:}\x03"}}},
        ReaderCase{"0x03 inside a packet is data", "$\x03#03", {{Kind::Packet, "\x03"}}},
        ReaderCase{"too long", "$" + std::string(gdb::MAX_PAYLOAD + 1, 'a') + "#" +
                                   [] {
                                       char b[3];
                                       std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((gdb::MAX_PAYLOAD + 1) * 'a') & 0xFF);
                                       return std::string(b);
                                   }() + "$g#67",
                   {{Kind::BadPacket, ""}, {Kind::Packet, "g"}}}),
    [](const ::testing::TestParamInfo<ReaderCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(GdbPacket, FramesWithEscapesThatReadBack) {
    // The four characters with a meaning in the protocol, then a NUL and 0x7F. The NUL is added as
    // a single char, since a C string literal would end at it.
    const std::string payload = std::string("a$b#c}d*e") + '\0' + "\x7f";
    const std::string framed = gdb::frame(payload);
    // An escaped byte is sent as '}' and the byte XOR 0x20: '$' 0x24 gives 0x04, '#' 0x23 gives
    // 0x03, '}' 0x7D gives ']' 0x5D and '*' 0x2A gives 0x0A. The literal is cut in pieces because
    // the b, c and e that follow would otherwise be read as more hex digits of the \x escapes.
    EXPECT_EQ(framed.substr(0, 14), "$a}\x04" "b}\x03" "c}]d}\x0a" "e");
    gdb::PacketReader r;
    std::vector<gdb::PacketEvent> ev;
    r.feed(framed, ev);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].kind, Kind::Packet);
    std::string back;
    // The event still holds the escaped text, so the round trip takes two steps: the reader strips
    // the frame and checks the sum, then unescape restores the bytes.
    ASSERT_TRUE(gdb::unescape(ev[0].payload, back));
    EXPECT_EQ(back, payload);
    EXPECT_FALSE(gdb::unescape("ab}", back)) << "an escape cut off";
}

// One row of the address table; host and port are looked at in the rows where ok is true.
struct AddressCase {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
};

class GdbAddressCases : public ::testing::TestWithParam<AddressCase> {};

TEST_P(GdbAddressCases, ReadOrRefusedNamingTheValue) {
    const AddressCase& c = GetParam();
    if (c.ok) {
        const GdbAddress s = parse_gdb_address(c.text);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
    } else {
        // A refusal must be a std::invalid_argument. A normal return reaches ADD_FAILURE, and an
        // exception of another type leaves the test body, which GoogleTest reports as a failure.
        try {
            parse_gdb_address(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const std::invalid_argument& e) {
            // The message has to repeat the option together with the value as it was typed, so the
            // user can see which argument was refused.
            EXPECT_NE(std::string(e.what()).find(std::string("--gdb ") + c.text), std::string::npos) << e.what();
        }
    }
}

// An IPv6 host needs its brackets: without them "tcp:::1:5" does not show where the host ends, and
// it is refused. Port 0 is accepted, and the tests below use it to get a free port; 65536 is the
// first number that does not fit in 16 bits.
INSTANTIATE_TEST_SUITE_P(Gdb, GdbAddressCases,
                         ::testing::Values(AddressCase{"tcp::1234", true, "", 1234}, AddressCase{"tcp:1234", true, "", 1234},
                                           AddressCase{"tcp:0.0.0.0:99", true, "0.0.0.0", 99},
                                           AddressCase{"tcp:[::1]:5", true, "::1", 5}, AddressCase{"tcp::0", true, "", 0},
                                           AddressCase{"1234", false, "", 0}, AddressCase{"udp::1234", false, "", 0},
                                           AddressCase{"tcp::", false, "", 0}, AddressCase{"tcp::65536", false, "", 0},
                                           AddressCase{"tcp::12x", false, "", 0}, AddressCase{"tcp:::1:5", false, "", 0},
                                           AddressCase{"tcp:[::1]5", false, "", 0}));

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the commands on a board, in virtual time -----------------------------------------------

std::vector<std::uint8_t> exam_image() { return Board::read_com_file(EXAM_COM_PATH); }

struct StubBoard {
    Board board;
    AddressView view;
    Monitor monitor{board, view};
    GdbStub stub{board, view, monitor};
    StubBoard() {
        board.load_com(exam_image());
        EXPECT_TRUE(board.load_symbols(EXAM_ELF_PATH));
        view.segment_base = segment_base(board.psp_segment());
        board.hold();
    }
    std::string ask(const std::string& packet) {
        const GdbStub::Result r = stub.handle(packet);
        return r.reply ? *r.reply : "<none>";
    }
    std::uint16_t offset(const char* name) { return board.global_offset(name); }
    std::uint32_t linear(const char* name) { return real_linear(board.psp_segment(), offset(name)); }
    // Runs until the board is held again (the keys typed at their virtual times).
    void run_until_held(vtime limit = 200'000'000) {
        board.run_until([&] { return board.held(); }, limit);
        ASSERT_TRUE(board.held()) << "not held after " << limit << " instructions; at " << board.now() << ", "
                                  << board.terminal_text().size() << " bytes shown, 0Ch -> "
                                  << board.vector(0x0C).segment << ":" << board.vector(0x0C).offset;
    }
};

TEST(GdbStubOnTheBoard, RegistersAndMemoryInTheProgramsSegment) {
    StubBoard s;
    const std::string g = s.ask("g");
    // 16 registers of 4 bytes, 8 x87 registers of 10, 8 x87 control words of 4, IP of 2 and
    // FLAGS of 4 (its upper half zero).
    ASSERT_EQ(g.size(), 2u * (16 * 4 + 8 * 10 + 8 * 4 + 2 + 4));
    EXPECT_EQ(g.substr(8 * 8, 8), "00010000") << "EIP is IP, 0x100";
    EXPECT_EQ(g.substr(4 * 8, 8), "feff0000") << "ESP is SP";
    EXPECT_EQ(g.substr(10 * 8, 8), "00080000") << "CS as it is";
    EXPECT_EQ(g.substr(16 * 8, 2 * (8 * 10 + 8 * 4)), std::string(2 * (8 * 10 + 8 * 4), '0')) << "no FPU: zeros";
    EXPECT_EQ(g.substr(2 * (16 * 4 + 8 * 10 + 8 * 4)), "0001" + gdb::hex_le(s.board.cpu().flags(), 4)) << "IP and FLAGS";
    // Address 0x100 is the program's first byte.
    const std::vector<std::uint8_t> image = exam_image();
    EXPECT_EQ(s.ask("m100,8"), gdb::to_hex(image.data(), 8));
    // Linear addresses, through the monitor: 0x100 is then in the vector table.
    EXPECT_NE(s.monitor.run("linear on").find("linear"), std::string::npos);
    const std::vector<std::uint8_t> ivt = s.board.read_memory(0x100, 4);
    EXPECT_EQ(s.ask("m100,4"), gdb::to_hex(ivt.data(), 4));
    EXPECT_EQ(s.ask("g").substr(8 * 8, 8), "00810000") << "EIP linear: 0x8100";
    s.monitor.run("linear off");
    // NUVEK's code lies below the segment: at 1 MiB plus its linear address.
    EXPECT_EQ(s.view.from_linear(0x700), 0x100700u);
    EXPECT_EQ(s.ask("m100700,2"), gdb::to_hex(s.board.read_memory(0x700, 2).data(), 2));
    EXPECT_EQ(s.ask("mf8000,1").substr(0, 1), "E") << "beyond the 1 MiB";
    EXPECT_EQ(s.ask("m108000,1").substr(0, 1), "E") << "the program's own memory is not shown twice";
    // IP written as the 16-bit register it is; FLAGS as 32 bits whose upper half is zero.
    EXPECT_EQ(s.ask("P20=0201"), "OK");
    EXPECT_EQ(s.board.cpu().ip(), 0x102);
    EXPECT_EQ(s.board.cpu().cs(), 0x800);
    EXPECT_EQ(s.ask("P21=c3020000"), "OK");
    EXPECT_EQ(s.board.cpu().flags(), 0x2c3);
    EXPECT_EQ(s.ask("P21=c3020100").substr(0, 1), "E") << "a FLAGS beyond 16 bits";
    EXPECT_EQ(s.ask("P21=c302").substr(0, 1), "E") << "FLAGS of two bytes";
    EXPECT_EQ(s.board.cpu().flags(), 0x2c3);
    // Writing a register: P of EAX.
    EXPECT_EQ(s.ask("P0=78563412"), "OK");
    EXPECT_EQ(s.board.cpu().reg32(Reg::EAX), 0x12345678u);
}

// Both ways between gdb's addresses and linear ones, for a .COM's segment and an .EXE loaded
// high: nothing wraps round 2^32, and an address that reaches no memory says so.
struct ViewCase {
    const char* what;
    bool linear;
    std::uint32_t base;
    std::uint32_t linear_address;
    std::uint32_t shown;
};
class GdbAddressViewCases : public ::testing::TestWithParam<ViewCase> {};
TEST_P(GdbAddressViewCases, ShowsEachLinearAddressOnceAndBack) {
    const ViewCase& c = GetParam();
    AddressView v;
    v.linear = c.linear;
    v.segment_base = c.base;
    EXPECT_EQ(v.from_linear(c.linear_address), c.shown) << c.what;
    EXPECT_EQ(v.to_linear(c.shown), c.linear_address) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
    Views, GdbAddressViewCases,
    ::testing::Values(ViewCase{"the program's first byte", false, 0x8000, 0x8100, 0x100},
                      ViewCase{"NUVEK's INT 21h entry", false, 0x8000, 0x760, 0x100760},
                      ViewCase{"the vector table", false, 0x8000, 0x0, 0x100000},
                      ViewCase{"the byte below the program", false, 0x8000, 0x7FFF, 0x107FFF},
                      ViewCase{"above the program's segment", false, 0x8000, 0x9FFFF, 0x97FFF},
                      ViewCase{"an .EXE loaded high: its entry", false, 0x9FEE0, 0x9FEF0, 0x10},
                      ViewCase{"an .EXE loaded high: its PSP", false, 0x9FEE0, 0x8000, 0x108000},
                      ViewCase{"linear", true, 0x8000, 0x760, 0x760}),
    [](const ::testing::TestParamInfo<ViewCase>& i) { return std::to_string(i.index); });

TEST(GdbAddressView, AddressesThatReachNoMemoryAreRefused) {
    AddressView v;
    v.segment_base = 0x8000;
    for (std::uint64_t a : {0xF8000ull, 0x108000ull, 0x1FFFFFull, 0xFFFFFFFFull, 0x1'0000'0100ull})
        EXPECT_GE(v.to_linear(a), Cpu::MEMORY_SIZE) << std::hex << a;
    v.linear = true;
    EXPECT_GE(v.to_linear(0x1'0000'0100ull), Cpu::MEMORY_SIZE) << "not wrapped to 0x100";
}

// The file of NUVEK's names reads back as an ELF symbol table with each name at its offset,
// and the frame information covers each interrupt entry whole, up to its IRET or RETF.
TEST(NuvekElf, NamesEveryEntryPointAndItsFramesReachTheirEnd) {
    AddressView v;
    v.segment_base = 0x8000;
    const NuvekElf f = nuvek_elf(v);
    EXPECT_EQ(f.name, "/exboard/nuvek-00100700.elf");
    EXPECT_EQ(f.code_address, 0x100700u);
    EXPECT_EQ(f.data_address, 0x100800u);
    const std::string path = "/tmp/exboard_nuvek_elf_" + std::to_string(getpid()) + ".elf";
    { std::ofstream(path, std::ios::binary) << f.bytes; }
    SymbolTable t;
    std::string why;
    ASSERT_TRUE(t.load(path, &why)) << why;
    unlink(path.c_str());
    const std::vector<std::uint8_t> image = resident::image();
    for (const resident::Name& n : resident::names()) {
        const auto sym = t.find(n.name);
        ASSERT_TRUE(sym) << n.name;
        EXPECT_EQ(sym->address, n.offset) << n.name;
        EXPECT_EQ(sym->function, n.kind != resident::Name::Kind::Data) << n.name;
        if (n.kind != resident::Name::Kind::InterruptEntry) continue;
        bool whole = false;
        const auto depths = nuvek_stack_depths(image, n.offset, n.size, &whole);
        EXPECT_TRUE(whole) << n.name << ": the walk stopped at an instruction it does not know";
        EXPECT_EQ(depths.back().second, 0u) << n.name << ": pushes left on the stack at its IRET";
    }
    EXPECT_EQ(t.find("nuvek_int21")->address, resident::DOS_ENTRY);
    // The receive handler's four pushes, each seen where it is made.
    const auto rx = nuvek_stack_depths(image, resident::CONSOLE_RX_HANDLER, 0x40, nullptr);
    ASSERT_GE(rx.size(), 5u);
    EXPECT_EQ(rx[4], std::make_pair(static_cast<std::uint16_t>(resident::CONSOLE_RX_HANDLER + 4), 8u));
}

// gdb reads NUVEK's file through the stub's host I/O; whatever else a client asks of it is
// refused by name, and it keeps no more than a few files open.
TEST(GdbStubOnTheBoard, TheLibraryListAndItsOneFileAndNothingElse) {
    StubBoard s;
    const std::string list = s.ask("qXfer:libraries:read::0,1000");
    EXPECT_TRUE(has(list, "<library name=\"/exboard/nuvek-00100700.elf\"><section address=\"0x100700\"/>"
                          "<section address=\"0x100800\"/>")) << list;
    EXPECT_EQ(list[0], 'l');
    auto hex_name = [](const std::string& n) { return gdb::to_hex(n); };
    EXPECT_EQ(s.ask("vFile:open:" + hex_name("/etc/passwd") + ",0,0"), "F-1,2") << "no file but NUVEK's";
    EXPECT_EQ(s.ask("vFile:open:" + hex_name("/exboard/nuvek-00100700.elf") + ",1,0"), "F-1,d") << "read only";
    EXPECT_EQ(s.ask("vFile:open:zz,0,0"), "F-1,16");
    const std::string fd = s.ask("vFile:open:" + hex_name("/exboard/nuvek-00100700.elf") + ",0,0");
    ASSERT_EQ(fd[0], 'F');
    const std::string head = s.ask("vFile:pread:" + fd.substr(1) + ",4,0");
    EXPECT_EQ(head, "F4;\x7f" "ELF");
    EXPECT_EQ(s.ask("vFile:pread:" + fd.substr(1) + ",4,100000"), "F0;") << "past the end";
    EXPECT_EQ(s.ask("vFile:pread:63,4,0"), "F-1,9") << "a descriptor never opened";
    EXPECT_EQ(s.ask("vFile:pread:" + fd.substr(1)), "F-1,16") << "count and offset missing";
    EXPECT_EQ(s.ask("vFile:close:" + fd.substr(1)), "F0");
    EXPECT_EQ(s.ask("vFile:close:" + fd.substr(1)), "F-1,9") << "closed twice";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.ask("vFile:open:" + hex_name("/exboard/nuvek-00100700.elf") + ",0,0")[0], 'F');
    EXPECT_EQ(s.ask("vFile:open:" + hex_name("/exboard/nuvek-00100700.elf") + ",0,0"), "F-1,18") << "too many open";
    EXPECT_EQ(s.ask("vFile:unlink:" + hex_name("/exboard/nuvek-00100700.elf")), "") << "not supported";
    // A change of view moves NUVEK's names: the next stop tells gdb to read the list again.
    EXPECT_FALSE(has(s.stub.stop_reply(DebugStop{}), "library")) << "nothing moved yet";
    s.monitor.run("linear on");
    EXPECT_EQ(s.stub.stop_reply(DebugStop{}), "T02library:;thread:01;");
    EXPECT_TRUE(has(s.ask("qXfer:libraries:read::0,1000"), "nuvek-00000700.elf"));
    EXPECT_FALSE(has(s.stub.stop_reply(DebugStop{}), "library")) << "gdb has read the new list";
}

TEST(GdbStubOnTheBoard, BreakpointStopsBeforeTheInstructionWithoutTouchingMemory) {
    StubBoard s;
    const std::uint16_t target = s.offset("run_exam2");
    // 64 bytes around the target, from 16 before it to 47 after it, to be compared with the same
    // stretch once the breakpoint is set.
    const std::vector<std::uint8_t> before = s.board.read_memory(s.linear("run_exam2") - 16, 64);
    char z[32];
    // Z0 sets a breakpoint: the address in hex without a prefix, then the kind, 1 here.
    std::snprintf(z, sizeof z, "Z0,%x,1", target);
    ASSERT_EQ(s.ask(z), "OK");
    EXPECT_EQ(s.board.read_memory(s.linear("run_exam2") - 16, 64), before) << "no int3 in guest memory";
    ASSERT_EQ(s.stub.handle("c").after, GdbStub::After::Resume);
    s.board.type("q");   // ExamSpecial ends, Exam2 begins
    // The breakpoint was set while the board stood at its first instruction, so the run has to
    // pass through all of ExamSpecial before it can hold here.
    s.run_until_held();
    EXPECT_EQ(s.board.hold_reason().why, DebugStop::Why::Breakpoint);
    // IP is still the target itself: the board stops before this instruction is run.
    EXPECT_EQ(s.board.cpu().ip(), target);
    EXPECT_EQ(s.stub.stop_reply(s.board.hold_reason()), "T05thread:01;");
    EXPECT_EQ(s.board.hold_text(), "stopped by gdb at run_exam2 (breakpoint)");
    // Virtual time stands still while held.
    const vtime at = s.board.now();
    // A held board lets run_for return without running anything, so the clock reads the same a
    // million instructions' worth later.
    s.board.run_for(1'000'000);
    EXPECT_EQ(s.board.now(), at);
    // Going on from the breakpoint runs its instruction, not the breakpoint again.
    s.stub.handle("s");
    s.run_until_held();
    EXPECT_EQ(s.board.hold_reason().why, DebugStop::Why::Step);
    EXPECT_NE(s.board.cpu().ip(), target);
    // Virtual time counts instructions, so the step from the breakpoint moves it by exactly one.
    EXPECT_EQ(s.board.now(), at + 1) << "one step, one instruction";
    // A small z with the same address and kind takes the breakpoint away again.
    std::snprintf(z, sizeof z, "z0,%x,1", target);
    EXPECT_EQ(s.ask(z), "OK");
}

// Steps through more than a whole timer period and checks that the tick is kept waiting in the PIC
// during the steps, then taken once on the next continue.
TEST(GdbStubOnTheBoard, AStepTakesNoInterruptThatIsWaiting) {
    StubBoard s;
    // Run to the Exam2 loop with the receive handler installed, then let a key arrive while
    // the board is held in the handler's caller.
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,1", s.offset("sio_take_received"));
    s.ask(z);
    s.stub.handle("c");
    s.board.type("q");
    s.run_until_held();
    // z + 1 skips the capital Z of the buffer, so "Z0,addr,1" is sent again as "z0,addr,1" and
    // removes that breakpoint. This has to come before the buffer is filled for the next one.
    s.ask("z" + std::string(z + 1));
    std::snprintf(z, sizeof z, "Z0,%x,1", s.offset("delay_ticks"));
    s.ask(z);
    s.stub.handle("c");
    s.run_until_held();
    s.ask("z" + std::string(z + 1));
    // Held in delay_ticks with interrupts on; a timer tick falls due during the steps.
    ASSERT_TRUE(s.board.cpu().interrupts_enabled());
    // The count before the steps; it must be the same after them and one higher after the
    // continue.
    const std::uint64_t taken = s.board.interrupts_delivered();
    const vtime tick = s.board.time().tick_period();
    const std::uint32_t first = s.board.cpu().cs();
    // One step is one instruction, so a full tick period and ten more steps are sure to contain a
    // moment when the timer falls due.
    for (vtime i = 0; i < tick + 10; ++i) {
        s.stub.handle("s");
        s.run_until_held();
        // The timer's vector leads to NUVEK's handler in segment 0070h, while delay_ticks runs in
        // the program's own segment. A changed CS therefore shows that a step went into the
        // handler.
        ASSERT_EQ(s.board.cpu().cs(), first) << "a step went into an interrupt handler, step " << i;
    }
    EXPECT_EQ(s.board.interrupts_delivered(), taken);
    EXPECT_TRUE(s.board.pic().interrupt_pending()) << "the tick waits for the next continue";
    s.stub.handle("c");
    // Ten instructions are enough for the waiting tick to be taken and far too few for the next
    // one to fall due, hence exactly one more below.
    s.board.run_for(10);
    EXPECT_EQ(s.board.interrupts_delivered(), taken + 1);
}

// Follows rx_count through the run by its stores, and uses the function that made each store to
// tell which value it must have left.
TEST(GdbStubOnTheBoard, WatchpointStopsAfterEachStoreOfRxCount) {
    StubBoard s;
    char z[48];
    // Z2 is a watchpoint on writes; the length 2 covers the whole 16-bit count.
    std::snprintf(z, sizeof z, "Z2,%x,2", s.offset("rx_count"));
    ASSERT_EQ(s.ask(z), "OK");
    s.stub.handle("c");
    s.board.type("q");
    // Both keys are set for two seconds of virtual time, when Exam2's handler already owns the
    // interrupt; the q before them ends ExamSpecial.
    s.board.type_at(s.board.time().from_seconds(2.0), "ab");
    // Every store stops the board, after the storing instruction: the start-up code clearing
    // the zeroed data, Exam2 clearing the count, the take at each turn of the loop, and the
    // handler once per key.
    std::vector<std::uint16_t> handler_values;
    bool take_emptied = false;
    // The loop ends at the first take after the handler has stored something. The bound of 400
    // stops ends the test if that never happens.
    for (int stops = 0; stops < 400 && !take_emptied; ++stops) {
        s.run_until_held();
        ASSERT_EQ(s.board.hold_reason().why, DebugStop::Why::Watchpoint);
        EXPECT_TRUE(s.board.hold_reason().write);
        // The stop comes after the storing instruction, so memory already holds the new value.
        const std::uint16_t value = static_cast<std::uint16_t>(s.board.read_global("rx_count", 2));
        // IP is past the store but still in the function that made it. describe gives a name that
        // may be followed by an offset, so the checks below compare the start of the text (rfind
        // at position 0) and not the whole.
        const std::string where = s.board.symbols()->describe(s.board.cpu().ip());
        if (where.rfind("sio_rx_isr_body", 0) == 0) {
            handler_values.push_back(value);
            char want[48];
            // The reply names the watched address in the form gdb gave it, as an offset in the
            // program's segment.
            std::snprintf(want, sizeof want, "T05watch:%x;thread:01;", s.offset("rx_count"));
            EXPECT_EQ(s.stub.stop_reply(s.board.hold_reason()), want);
        } else if (where.rfind("sio_take_received", 0) == 0) {
            EXPECT_EQ(value, 0);
            // Takes that come before the first key store a 0 too. They do not count as the end
            // until the handler has put a value in the list.
            take_emptied = !handler_values.empty();
        } else {
            EXPECT_TRUE(where.rfind("_start", 0) == 0 || where.rfind("run_exam2", 0) == 0) << where;
        }
        s.stub.handle("c");
    }
    EXPECT_TRUE(take_emptied);
    // Typed back to back, both keys come before the next take: one up per key.
    EXPECT_EQ(handler_values, (std::vector<std::uint16_t>{1, 2}));
}

TEST(GdbMonitor, BreakOnAVectorOrADosCallHoldsTheBoardThere) {
    StubBoard s;
    EXPECT_EQ(s.monitor.run("break-on vector 0x0C"), "break-on vector 0Ch on: the board stops when an interrupt comes through it\n");
    s.board.resume();
    s.board.type("q");
    s.board.type_at(s.board.time().from_seconds(2.0), "a");
    // The q comes while NUVEK's console owns the vector, the a once Exam2's handler does.
    s.run_until_held();
    EXPECT_EQ(s.board.hold_reason().why, DebugStop::Why::Vector);
    EXPECT_EQ(s.board.cpu().cs(), s.board.nuvek_vector(0x0C).segment);
    EXPECT_EQ(s.board.cpu().ip(), s.board.nuvek_vector(0x0C).offset);
    s.board.resume();
    s.run_until_held();
    EXPECT_EQ(s.board.hold_reason().why, DebugStop::Why::Vector);
    EXPECT_EQ(s.board.hold_reason().number, 0x0C);
    EXPECT_EQ(s.board.cpu().ip(), s.offset("sio_rx_isr")) << "at the handler's first instruction";
    EXPECT_EQ(s.board.hold_text(), "stopped on an interrupt through vector 0Ch at sio_rx_isr");
    s.monitor.run("break-on vector 0x0C off");
    EXPECT_EQ(s.monitor.run("break-on int21"), "break-on int21 on: the board stops at each INT 21h call\n");
    EXPECT_EQ(s.monitor.run("break-on"), "break-on: int21 on; vectors: none\n");
    s.board.resume();
    s.run_until_held();
    ASSERT_EQ(s.board.hold_reason().why, DebugStop::Why::DosCall);
    const std::uint32_t at = real_linear(s.board.cpu().cs(), s.board.cpu().ip());
    EXPECT_EQ(s.board.read_memory(at, 2), (std::vector<std::uint8_t>{0xCD, 0x21})) << "held before the INT itself";
    EXPECT_EQ(s.board.hold_reason().number, s.board.cpu().reg16(Reg::AX) >> 8);
    // Going on runs that INT (the echo of the key goes out) and holds again at the next call
    // only: there is none until another key comes.
    const std::size_t shown = s.board.terminal().size();
    s.board.resume();
    s.board.run_for(s.board.time().from_seconds(1.0));
    EXPECT_FALSE(s.board.held());
    EXPECT_EQ(s.board.terminal().size(), shown + 1);
    EXPECT_EQ(s.board.terminal().back().byte, 'A');
    s.board.type("b");
    s.run_until_held();
    EXPECT_EQ(s.board.hold_reason().why, DebugStop::Why::DosCall);
    s.monitor.run("break-on int21 off");
    s.board.resume();
    s.board.run_for(s.board.time().from_seconds(1.0));
    EXPECT_FALSE(s.board.held());
    EXPECT_EQ(s.board.terminal().back().byte, 'B');
}

// One row: a monitor command, and a piece of text its report must contain. Several rows may give
// the same command to look at different parts of one report.
struct MonitorCase {
    const char* command;
    const char* says;   // a part of the report
};

class GdbMonitorCommands : public ::testing::TestWithParam<MonitorCase> {};

// Each row gets a board of its own, taken to the same moment of virtual time, so the numbers in
// the expected texts come out alike at each run.
TEST_P(GdbMonitorCommands, ReportOrSayWhatIsWrong) {
    StubBoard s;
    s.board.resume();
    s.board.type("q");
    s.board.run_for(s.board.time().from_seconds(1.5));   // into Exam2, its handler installed
    s.board.hold();
    const std::string out = s.monitor.run(GetParam().command);
    EXPECT_TRUE(has(out, GetParam().says)) << GetParam().command << ":\n" << out;
    EXPECT_EQ(out.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Gdb, GdbMonitorCommands,
    ::testing::Values(MonitorCase{"pic", "IMR EE  11101110  masked: IRQ1 IRQ2 IRQ3 IRQ5 IRQ6 IRQ7"},
                      MonitorCase{"pic", "vector base 08h (IRQ0 -> 08h, IRQ4 -> 0Ch)"},
                      MonitorCase{"pic", "IMR FF  11111111  masked: IRQ8 IRQ9 IRQ10 IRQ11 IRQ12 IRQ13 IRQ14 IRQ15"},
                      MonitorCase{"pic", "vector base 70h (IRQ8 -> 70h, IRQ10 -> 72h)"},
                      MonitorCase{"pit", "clock 1250000 Hz (4 instructions a pulse)"},
                      MonitorCase{"pit", "counter 0 -> IRQ0: mode 3 (square wave), binary, LSB then MSB; count 12500, now "},
                      MonitorCase{"pit", "counter 2 -> IRQ11: mode 0 (interrupt on terminal count)"},
                      MonitorCase{"pit now", "monitor: pit takes no arguments"},
                      MonitorCase{"uart", "divisor 13 (8861.5 bit/s, 1.128 ms a frame)"},
                      MonitorCase{"uart", "LCR 03  DLAB 0, 8 data bits, 1 stop, parity none"},
                      MonitorCase{"ports", "P3: CFG "}, MonitorCase{"ports", "LED on P3.6: "},
                      MonitorCase{"vectors", "0Ch -> 0800:"}, MonitorCase{"vectors", "the program's sio_rx_isr"},
                      MonitorCase{"vectors", "08h -> 0070:0000  NUVEK's own"},
                      MonitorCase{"ticks", "ticks 15"}, MonitorCase{"symbols run_exam2", "*function run_exam2"},
                      MonitorCase{"symbols 0x100", "_start"}, MonitorCase{"  help  ", "break-on vector N"},
                      MonitorCase{"", "monitor commands"},
                      MonitorCase{"frobnicate", "monitor: no command \"frobnicate\"; monitor help lists them"},
                      MonitorCase{"pic now", "monitor: pic takes no arguments"},
                      MonitorCase{"symbols nosuch", "\"nosuch\" is neither a symbol nor an address"},
                      MonitorCase{"break-on vector 300", "break-on vector wants a vector from 0 to 0xFF"},
                      MonitorCase{"break-on int21 maybe", "takes only \"off\" or \"on\""},
                      MonitorCase{"break-on nothing", "break-on what?"}, MonitorCase{"linear sideways", "linear takes on or off"},
                      MonitorCase{"save-state", "monitor: save-state needs a file name (save-state FILE)"},
                      MonitorCase{"save-state x.state", "monitor: save-state is not available in this run"},
                      MonitorCase{"continue", "the board runs on"}),
    [](const ::testing::TestParamInfo<MonitorCase>& i) { return std::to_string(i.index); });

// ---- the real gdb against exboard -------------------------------------------------------------

// Runs Debian's gdb in batch mode with the project's set-up file and `script`; its output.
// With `interrupt_when`, gdb gets SIGINT (as from the user's Ctrl-C) once that returns (it
// waits for what the test wants interrupted; gdb's little output waits in the pipe meanwhile).
// `elf` is the program's ELF file gdb is given ("": none).
std::string run_gdb(std::uint16_t port, const std::string& script, int* status = nullptr,
                    const std::function<void()>& interrupt_when = nullptr, const std::string& elf = EXAM_ELF_PATH) {
    char path[] = "/tmp/exboard_gdb_test_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return "write failed";
    close(fd);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        const std::string port_cmd = "set $exboard_port = " + std::to_string(port);
        const std::string init = std::string(TESTS_DIR) + "/../scripts/exam.gdb";
        std::vector<const char*> argv = {"gdb", "-batch", "-nx", "-ex", port_cmd.c_str(), "-x", init.c_str(), "-x", path};
        if (!elf.empty()) argv.push_back(elf.c_str());
        argv.push_back(nullptr);
        execvp("gdb", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    if (interrupt_when) {
        interrupt_when();
        kill(pid, SIGINT);
    }
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR) break;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) break;
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            text += "\n<gdb killed after the safety time>";
            break;
        }
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = st;
    unlink(path);
    return text;
}

// exboard's note "gdb can attach at 127.0.0.1:PORT"; 0 when it did not come.
std::uint16_t gdb_port(Exboard& x) {
    // The tests pass port 0 and let the system choose, so the real number has to be read from this
    // note. They all check for 0 before they connect.
    if (!x.wait_for_err("gdb can attach at 127.0.0.1:")) return 0;
    const std::string& e = x.err();
    const auto at = e.find("gdb can attach at 127.0.0.1:") + std::string("gdb can attach at 127.0.0.1:").size();
    // stoi stops at the first character that is no digit, so whatever follows the number on the
    // line does no harm.
    return static_cast<std::uint16_t>(std::stoi(e.substr(at)));
}

// A small program of the test's own in a file named for it (`name`, this process's id), and the
// setup of an exboard that holds it for gdb before its first instruction.
std::string program_file(const std::string& name, const std::string& code) {
    const std::string path = "/tmp/exboard_gdb_" + name + "_" + std::to_string(getpid()) + ".com";
    std::ofstream f(path, std::ios::binary);
    f << code;
    return path;
}

Exboard::Setup held_for_gdb(const std::string& program, Exboard::Input input = Exboard::Input::DevNull) {
    Exboard::Setup s;
    s.args = {"--gdb", "tcp::0", "-S", program};
    s.input = input;
    return s;
}

// A set-up with the keys coming through a pipe. The program's path is added last, after the
// options.
Exboard::Setup piped(std::vector<std::string> args, const std::string& keys) {
    Exboard::Setup s;
    s.args = std::move(args);
    s.args.push_back(EXAM_COM_PATH);
    s.input = Exboard::Input::Pipe;
    s.stdin_bytes = keys;
    return s;
}

// q ends ExamSpecial; a and b go to Exam2's handler two seconds apart; q q end Exam2 and Exam2_A.
const std::string KEYS = "qabqq";
// In UTF-8, as exboard prints it on its output; the serial log holds the board's own EUC-KR bytes,
// so the test that reads the log converts this first.
const std::string FAREWELL = "감사합니다.";


// One long script against the real gdb, checked afterwards from its whole output. The expected
// numbers depend on the order of the commands: the breakpoints are 1 and 2, and the watchpoint is
// 3.
TEST(GdbClient, ASessionThroughTheHandlerAndBack) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    // The watchpoint is set inside the handler, before the count goes up for the first key. Once
    // breakpoint 2 is deleted, the three continues stop at stores of rx_count: 1 to 0 at the take,
    // 0 to 1 for the second key, and 1 to 0 again. That is why rx_buf then holds "b".
    const std::string out = run_gdb(port,
                                    "break run_exam2\n"
                                    "continue\n"
                                    "break sio_rx_isr_body\n"
                                    "continue\n"
                                    "bt\n"
                                    "next\n"
                                    "step\n"
                                    "info locals\n"
                                    "watch rx_count\n"
                                    "continue\n"
                                    "finish\n"
                                    "delete 2\n"
                                    "continue\n"
                                    "continue\n"
                                    "continue\n"
                                    "print rx_buf\n"
                                    "list sio_take_received\n"
                                    "detach\n");
    EXPECT_TRUE(has(out, "Breakpoint 1, run_exam2 () at ")) << out;
    EXPECT_TRUE(has(out, "Breakpoint 2, sio_rx_isr_body () at ")) << out;
    // The backtrace from inside the handler reaches the loop it interrupted.
    const auto bt = out.find("#0  sio_rx_isr_body ()");
    ASSERT_NE(bt, std::string::npos) << out;
    // Just the part from frame 0 to the source line shown by the next command, so a function name
    // printed later in the session cannot satisfy the checks below.
    const std::string frames = out.substr(bt, out.find("\n38\t", bt) - bt);
    EXPECT_TRUE(has(frames, " in sio_rx_isr () at ")) << frames;
    EXPECT_TRUE(has(frames, " in run_exam2 () at ")) << frames;
    EXPECT_TRUE(has(frames, " in _start () at ")) << frames;
    // next and step through the handler's C++ lines.
    EXPECT_TRUE(has(out, "\n38\t    u16 n = rx_count;")) << out;
    EXPECT_TRUE(has(out, "\n39\t    if (n < RX_BUF_SIZE) {")) << out;
    // The first key is a, and its code is 97.
    EXPECT_TRUE(has(out, "c = 97 'a'")) << "info locals\n" << out;
    // rx_count goes up by one per key and back to 0 at each take.
    EXPECT_TRUE(has(out, "Hardware watchpoint 3: rx_count\n\nOld value = 0\nNew value = 1\n")) << out;
    // When the text is missing, find gives npos and substr would throw. The smaller of the two
    // makes an empty string instead, and the check below fails with gdb's output shown.
    const std::string after_watch = out.substr(std::min(out.size(), out.find("New value = 1")));
    EXPECT_TRUE(has(after_watch, " in sio_rx_isr () at ")) << "finish: back in the handler's entry\n" << out;
    EXPECT_TRUE(has(out, "Old value = 1\nNew value = 0\nsio_take_received (")) << out;
    EXPECT_TRUE(has(out, "Old value = 0\nNew value = 1\n")) << out;
    EXPECT_TRUE(has(out, "= \"b\", '\\000' <repeats 99 times>")) << out;
    EXPECT_TRUE(has(out, "u32 sio_take_received(u8* dest)")) << out;
    EXPECT_TRUE(has(out, "[Inferior 1 (Remote target) detached]")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
    EXPECT_TRUE(has(x.err(), "gdb detached; the board runs on")) << x.err();
}

// The whole file as raw bytes. A file that cannot be opened gives an empty string, so callers that
// compare two files must also check that one has something in it.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GdbClient, CtrlCInGdbStopsTheBoardThatWaitsForKeys) {
    // A terminal session: the program waits for keys for ever, so only Ctrl-C stops it.
    Exboard::Setup setup;
    setup.args = {"--gdb", "tcp::0", "-S", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(x.wait_for_bottom("held for gdb before the first instruction"));
    const std::string out = run_gdb(port, "break run_exam2\ncontinue\ninfo breakpoints\nbt\ndetach\n", nullptr, [&x] {
        // gdb said continue, and ExamSpecial has begun: it waits there for keys.
        x.wait_for([&x] { return !has(x.bottom(), "held for gdb") && has(x.screen().text(), "ExamSpecial"); },
                   "ExamSpecial running for gdb");
    });
    EXPECT_TRUE(has(out, "Program received signal SIGINT")) << out;
    EXPECT_TRUE(has(out, " in run_exam_special () at ")) << "stopped in ExamSpecial, waiting for keys\n" << out;
    EXPECT_TRUE(has(out, " in _start () at ")) << "bt goes back to _start\n" << out;
    EXPECT_FALSE(has(out, "Breakpoint 1, run_exam2")) << "no key came, so the breakpoint was never reached\n" << out;
    EXPECT_TRUE(has(out, "[Inferior 1 (Remote target) detached]")) << out;
    ASSERT_TRUE(x.wait_for_err("gdb detached; the board runs on"));
    x.type("\x01x");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
}

// Runs the same keys twice, once alone and once with gdb holding the board for real time on the
// way. Virtual time stands still during a hold, so both files must match byte for byte.
TEST(GdbClient, TheSameRunWithAndWithoutGdbGivesTheSameLogAndTrace) {
    // The process number keeps two test runs at the same time out of each other's files.
    const std::string dir = "/tmp/exboard_gdb_same_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    // One run to its end; the tag names its two files. gdb detaches in the middle, and exboard
    // finishes the program without it.
    auto run = [&](const std::string& tag, bool with_gdb) {
        std::vector<std::string> args = {"--serial-log-file", dir + "/" + tag + ".log", "--trace-file", dir + "/" + tag + ".trace"};
        if (with_gdb) args.insert(args.end(), {"--gdb", "tcp::0", "-S"});
        Exboard x(piped(args, KEYS));
        x.close_input();
        if (with_gdb) {
            const std::uint16_t port = gdb_port(x);
            EXPECT_NE(port, 0);
            // Held at the start, at breakpoints in the loop and in the handler, for a while
            // of wall time each.
            const std::string out = run_gdb(port,
                                            "shell sleep 0.2\n"
                                            "break run_exam2\n"
                                            "continue\n"
                                            "break sio_rx_isr_body\n"
                                            "continue\n"
                                            "shell sleep 0.3\n"
                                            "continue\n"
                                            "info registers\n"
                                            "detach\n");
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n') > 5, true) << out;
            EXPECT_TRUE(has(out, "Breakpoint 2, sio_rx_isr_body")) << out;
        }
        const int status = x.wait_end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    };
    run("plain", false);
    run("gdb", true);
    const std::string log = file_text(dir + "/plain.log"), trace = file_text(dir + "/plain.trace");
    EXPECT_TRUE(has(log, examtest::euc_kr(FAREWELL))) << "the plain run's log ends with the farewell";
    // Together with the farewell above, this makes the comparisons below mean something: two
    // missing files would be equal as well.
    EXPECT_GT(trace.size(), 1000u);
    EXPECT_EQ(file_text(dir + "/gdb.log"), log);
    EXPECT_EQ(file_text(dir + "/gdb.trace"), trace);
    // The files go first, because rmdir removes an empty directory only.
    for (const char* f : {"plain.log", "plain.trace", "gdb.log", "gdb.trace"}) unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
}

// A raw client on the stub's port, for what gdb itself never sends.
class RawClient {
public:
    // `receive_buffer`: the kernel's buffer for this end (0: its default), small for a gdb
    // that stops reading.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void send_packet(const std::string& payload) { send(gdb::frame(payload)); }
    // Sends without failing the test: false once the stub has closed the connection (or the
    // safety time passed with the stub taking nothing).
    bool try_send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, childtest::SAFETY_MS) != 1) return false;
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next event from the stub (its '+' acknowledgements skipped unless asked for).
    gdb::PacketEvent next(bool acks_too = false) {
        for (;;) {
            while (!events_.empty()) {
                gdb::PacketEvent e = events_.front();
                events_.erase(events_.begin());
                if (e.kind == Kind::Ack && !acks_too) continue;
                if (e.kind == Kind::Packet) send("+");
                return e;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, childtest::SAFETY_MS) != 1) return {Kind::BadPacket, "<nothing came>"};
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {Kind::BadPacket, "<closed>"};
            reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), events_);
        }
    }
    std::string reply() {
        const gdb::PacketEvent e = next();
        return e.kind == Kind::Packet ? e.payload : "<" + std::to_string(static_cast<int>(e.kind)) + e.payload + ">";
    }
    // True once the stub closes the connection.
    bool closed() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, childtest::SAFETY_MS) != 1) return false;
        char b[256];
        return recv(fd_, b, sizeof b, 0) <= 0 || closed();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    gdb::PacketReader reader_;
    std::vector<gdb::PacketEvent> events_;
};

TEST(GdbClient, BadPacketsAreAnsweredAndCtrlCStopsARunningBoard) {
    // A terminal session, its keys typed only after the detach: once continued, the program
    // waits in ExamSpecial, so the Ctrl-C always finds it running.
    Exboard::Setup setup;
    setup.args = {"--gdb", "tcp::0", "-S", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("$g#00");   // a wrong checksum
    EXPECT_EQ(c.next(true).kind, Kind::Nak);
    c.send("$g#zz");
    EXPECT_EQ(c.next(true).kind, Kind::Nak);
    c.send("$" + std::string(100000, 'm') + "#00");
    EXPECT_EQ(c.next(true).kind, Kind::Nak) << "an oversized packet";
    c.send_packet("qNoSuchThing");
    EXPECT_EQ(c.reply(), "") << "unknown: the empty reply";
    c.send_packet("mzz,4");
    EXPECT_EQ(c.reply().substr(0, 1), "E");
    c.send_packet("mf8000,4");   // the program's segment at 0x8000: linear 0x100000
    EXPECT_EQ(c.reply().substr(0, 1), "E") << "beyond the 1 MiB";
    c.send_packet("Z7,100,1");
    EXPECT_EQ(c.reply().substr(0, 1), "E");
    c.send_packet("?");
    EXPECT_EQ(c.reply(), "T05thread:01;") << "held at the start";
    // A '-' gets the last packet again.
    c.send("-");
    EXPECT_EQ(c.reply(), "T05thread:01;");
    c.send_packet("vCont?");
    EXPECT_EQ(c.reply(), "vCont;c;C;s;S");
    c.send_packet("c");
    c.send("\x03");
    EXPECT_EQ(c.reply(), "T02thread:01;") << "Ctrl-C stops the board";
    c.send_packet("qRcmd," + gdb::to_hex("ticks"));
    EXPECT_TRUE(has(c.reply(), gdb::to_hex("(held)"))) << "the monitor says the board is held";
    c.send_packet("qRcmd," + gdb::to_hex("frobnicate"));
    EXPECT_TRUE(has(c.reply(), gdb::to_hex("no command \"frobnicate\""))) << "a bad monitor command";
    // The board lived through it all: detached, it runs the program to its end.
    c.send_packet("D");
    EXPECT_EQ(c.reply(), "OK");
    ASSERT_TRUE(x.wait_for_err("gdb detached; the board runs on"));
    // Each experiment takes its 'q' once its opening is all there (its pauses would eat a key
    // typed into them).
    for (const char* banner : {"ExamSpecial -----", "Exam2 -----", "Exam2_A -----"}) {
        ASSERT_TRUE(x.wait_for(
            [&] {
                const std::string t = x.screen().text();
                const std::size_t at = t.find(banner);
                return at != std::string::npos && t.find("다음 실험으로 갑니다.", at) != std::string::npos;
            },
            banner));
        x.type("q");
    }
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    EXPECT_TRUE(has(x.screen().text(), FAREWELL)) << x.screen().text();
}

// What other clients send first: a web page's request (whose body would be a packet), a TLS
// hello, a line of text. Each is closed at once, named on stderr, and changes nothing.
struct StrangerCase {
    const char* name;
    std::string bytes;
    std::string said;   // how the line on stderr shows the first bytes
};

const StrangerCase STRANGERS[] = {
    {"a web page's POST with a kill packet for its body",
     "POST / HTTP/1.1\r\nHost: 127.0.0.1:1234\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n$k#6b",
     "it began \"POST / HTTP/1.1\\x0d\\x0aHost: 1\"..."},
    {"a TLS ClientHello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(32, '\x24') + "$M100,1:cc#00",
     "it began \"\\x16\\x03\\x01\\x00\\xa5\\x01\\x00\\x00\\xa1\\x03\\x03$$$$$$$$$$$$$\"..."},
    {"a line of text", "hello\n", "it began \"hello\\x0a\""},
};

TEST(GdbClient, ConnectionsThatAreNotGdbAreClosedAtOnceAndChangeNothing) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    for (const StrangerCase& c : STRANGERS) {
        RawClient stranger(port);
        ASSERT_TRUE(stranger.connected()) << c.name;
        stranger.send(c.bytes);
        EXPECT_TRUE(stranger.closed()) << c.name << ": left open";
        EXPECT_TRUE(x.wait_for_err("does not speak gdb's remote protocol (" + c.said + ")")) << c.name << "\n" << x.err();
    }
    EXPECT_FALSE(has(x.err(), "gdb attached")) << x.err();
    // The board is still held where it began, its memory as it was; gdb attaches as usual.
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("+");
    c.send_packet("?");
    EXPECT_EQ(c.reply(), "T05thread:01;") << "held at the start";
    c.send_packet("g");
    EXPECT_EQ(c.reply().substr(64, 8), "00010000") << "IP where the program begins";
    c.send_packet("m100,1");
    const std::string first_byte = c.reply();
    // A request after the start is no gdb either: the stub drops it, and the packet in it
    // is not run; the board runs on to the program's end.
    c.send("GET /$k#6b HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(x.wait_for_err("sent \"G\" outside a packet, which gdb never does; disconnected; the board runs on")) << x.err();
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    EXPECT_FALSE(has(x.err(), "gdb ended the run")) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
    EXPECT_NE(first_byte.substr(0, 1), "E") << first_byte;
}

TEST(GdbClient, ConnectionsThatSayNothingDoNotKeepGdbOut) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int k = 0; k < 20; ++k) {
        silent.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    // The oldest of them make way as more come; gdb then attaches as if they were not there.
    EXPECT_TRUE(silent.front()->closed());
    EXPECT_TRUE(x.wait_for_err("it was the oldest of 8 waiting to speak")) << x.err();
    const std::string out = run_gdb(port, "info registers eip\ndetach\n");
    EXPECT_TRUE(has(out, "eip            0x100")) << out;
    EXPECT_FALSE(has(out, "another gdb is already attached")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
}

// "monitor help" as gdb sends it.
const std::string MONITOR_HELP = gdb::frame("qRcmd," + gdb::to_hex("help"));

TEST(GdbClient, AGdbThatStopsReadingIsDisconnectedAndTheBoardRunsOn) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    RawClient c(port, 4096);
    ASSERT_TRUE(c.connected());
    // Monitor commands, as fast as the stub takes them, and never a byte read: the replies
    // pile up until the stub gives up on this gdb. (A bound on the count, far past what that
    // takes, in case it never does.)
    int sent = 0;
    while (sent < 100000 && c.try_send(MONITOR_HELP)) ++sent;
    EXPECT_LT(sent, 100000) << "never disconnected";
    EXPECT_TRUE(x.wait_for_err(" KiB of replies waited; disconnected; the board runs on")) << x.err();
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
}

TEST(GdbClient, CtrlCIsSeenWhileRepliesWaitForGdbToRead) {
    // A terminal session: the program waits for keys for ever, so only Ctrl-C stops it.
    Exboard::Setup setup;
    setup.args = {"--gdb", "tcp::0", "-S", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    RawClient c(port, 4096);
    ASSERT_TRUE(c.connected());
    c.send(MONITOR_HELP);
    const std::string help = c.reply();
    ASSERT_GT(help.size(), 100u) << help;
    // 6 MiB of replies: more than the sockets hold (the kernel lets a socket buffer up to
    // 4 MiB by default), so much of it waits in the stub while the board runs; then continue
    // and Ctrl-C, still reading nothing.
    const std::size_t count = (6 << 20) / (help.size() + 5);
    for (std::size_t k = 0; k < count; ++k) ASSERT_TRUE(c.try_send(MONITOR_HELP)) << "the stub took no more after " << k;
    // In one write: the Ctrl-C comes while the 'c' still waits for the board, and must stop
    // the run that 'c' starts.
    c.send(gdb::frame("c") + "\x03");
    // The board went on and stopped for the Ctrl-C while all that still waited for gdb.
    ASSERT_TRUE(x.wait_for_bottom("stopped by gdb at "));
    for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(c.reply(), help) << "reply " << k << " of " << count;
    EXPECT_EQ(c.reply(), "T02thread:01;") << "Ctrl-C stops the board";
    c.send_packet("D");
    EXPECT_EQ(c.reply(), "OK");
    x.type("\x01x");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    EXPECT_FALSE(has(x.err(), "disconnected")) << x.err();
}

// Packets that come while the board runs wait for it to stop, in a bounded queue: once that is
// full the stub reads no more of gdb's socket, so a client that floods it fills the sockets'
// buffers (the kernel lets each hold up to 4 MiB by default) and then can write no more, while
// the board runs on, its session still its user's.
TEST(GdbClient, PacketsSentWhileTheBoardRunsWaitInABoundedQueue) {
    Exboard::Setup setup;
    setup.args = {"--gdb", "tcp::0", "-S", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    RawClient c(port, 4096);
    ASSERT_TRUE(c.connected());
    c.send_packet("?");
    ASSERT_EQ(c.reply(), "T05thread:01;") << "held at the start";
    // The board takes the 'c' and runs (the program waits for keys for ever); what follows waits.
    c.send_packet("c");
    // As many packets as the stub takes, up to 64 MiB of them; it has stopped taking them once
    // half a second passes with no room for another byte.
    const std::string packet = MONITOR_HELP;
    const std::size_t most = (64u << 20) / packet.size();
    std::size_t sent = 0, partial = 0;
    bool stalled = false;
    while (sent < most && !stalled) {
        const ssize_t n = ::send(c.fd(), packet.data() + partial, packet.size() - partial, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            partial += static_cast<std::size_t>(n);
            if (partial == packet.size()) {
                partial = 0;
                ++sent;
            }
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) << "the stub closed the connection";
        pollfd p{c.fd(), POLLOUT, 0};
        stalled = poll(&p, 1, 500) == 0;
    }
    EXPECT_TRUE(stalled) << "the stub took all " << sent << " packets (" << sent * packet.size() << " bytes)";
    EXPECT_LT(sent * packet.size(), 16u << 20) << sent << " packets taken";
    EXPECT_FALSE(has(x.err(), "disconnected")) << x.err();
    // The board is the session's still: its escape key ends the run.
    x.type("\x01x");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
}

TEST(GdbClient, ASecondGdbIsRefusedAndKillEndsTheRun) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    RawClient first(port);
    ASSERT_TRUE(first.connected());
    first.send_packet("?");
    EXPECT_EQ(first.reply(), "T05thread:01;");
    // The first client stays connected during this call, and the second gdb has to end by itself
    // after it is turned away.
    const std::string second = run_gdb(port, "info registers\n");
    EXPECT_TRUE(has(second, "another gdb is already attached to this board")) << second;
    EXPECT_TRUE(x.wait_for_err("a second gdb from 127.0.0.1:"));
    // The first one goes on as before, and kills the run.
    first.send_packet("g");
    // EIP at digit 64 still reads 0x100: the second gdb has neither moved the board nor upset the
    // first connection.
    EXPECT_EQ(first.reply().substr(64, 8), "00010000");
    first.send_packet("vKill;1");
    EXPECT_EQ(first.reply(), "OK");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    EXPECT_TRUE(has(x.err(), "gdb ended the run")) << x.err();
    x.read_output(1 << 20);
    // An exit status of 0 alone would not tell a kill from a run to the end; the missing farewell
    // does.
    EXPECT_FALSE(has(x.out(), FAREWELL)) << "killed before its end";
}

TEST(GdbClient, APortInUseOrABadValueIsOneLineAndStatus2) {
    // Takes a port for the length of the test. The address has port 0, so the system picks a free
    // one at bind, and getsockname tells which.
    const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string in_use = "tcp::" + std::to_string(ntohs(a.sin_port));
    // Options and the exact error text. An empty text marks the row whose message is checked in
    // part.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each row must fail before the board starts. The name under .invalid is reserved never to
    // resolve, and how the system words that failure differs, so its row leaves the text empty.
    for (const Case& c : {Case{{"--gdb", in_use}, "exboard: --gdb 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": cannot listen: Address already in use\n"},
                          Case{{"--gdb", "1234"}, "exboard: --gdb 1234: expected tcp:[HOST]:PORT (for example tcp::1234)\n"},
                          Case{{"--gdb", "tcp::99999"}, "exboard: --gdb tcp::99999: the port must be a number from 0 to 65535\n"},
                          Case{{"--gdb", "tcp:no.such.host.invalid:5"}, ""},
                          Case{{"-S"}, "exboard: -S holds the board for gdb; it needs --gdb or -s\n"}}) {
        Exboard x(piped(c.args, KEYS));
        x.close_input();
        const int status = x.wait_end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << childtest::describe_status(status);
        // One newline: a single line of error, without a usage text after it.
        EXPECT_EQ(std::count(x.err().begin(), x.err().end(), '\n'), 1) << x.err();
        if (!c.says.empty()) EXPECT_EQ(x.err(), c.says);
        else EXPECT_TRUE(has(x.err(), "cannot resolve the host")) << x.err();
        x.read_output(1 << 16);
        EXPECT_EQ(x.out(), "") << "nothing ran";
    }
    close(busy);
}

TEST(GdbClient, InATerminalSessionTheStatusLineSaysWhereAndTheEscapeKeyStillWorks) {
    Exboard::Setup setup;
    setup.args = {"--gdb", "tcp::0", "-S", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    setup.rows = 50;
    setup.cols = 200;
    Exboard x(setup);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(x.wait_for_bottom("held for gdb before the first instruction, at _start"));
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send_packet("?");
    EXPECT_EQ(c.reply(), "T05thread:01;");
    char z[32];
    SymbolTable syms;
    // The test loads the symbols itself, because it talks to the stub without gdb and has to work
    // out the address for its packet.
    ASSERT_TRUE(syms.load(EXAM_ELF_PATH, nullptr));
    // Five bytes into the function, so the status line has to show a name with an offset. The
    // address must be the start of an instruction: IP would not stand on any other, and the
    // breakpoint would not be met.
    std::snprintf(z, sizeof z, "Z0,%x,1", syms.find("run_exam2")->address + 5);
    c.send_packet(z);
    EXPECT_EQ(c.reply(), "OK");
    c.send_packet("c");
    x.type("q");   // ExamSpecial ends; Exam2 begins
    // The stub sends nothing when it gets the continue. This reply comes when the board stops,
    // after the q typed at the terminal has ended ExamSpecial.
    EXPECT_EQ(c.reply(), "T05thread:01;");
    ASSERT_TRUE(x.wait_for_bottom("stopped by gdb at run_exam2+0x5 (breakpoint)"));
    // The monitor after the escape key: the same commands as gdb's.
    x.type("\x01mpic\r");
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "*** IMR "); }, "the monitor's report"));
    c.send_packet("qRcmd," + gdb::to_hex("pic"));
    const std::string from_gdb = c.reply();
    std::vector<std::uint8_t> text;
    ASSERT_TRUE(gdb::from_hex(from_gdb, text));
    const std::string report(text.begin(), text.end());
    // The screen marks its lines with "*** ", and gdb gets plain text. Comparing the first line is
    // enough to show that both come from the same report.
    EXPECT_TRUE(has(x.screen().text(), "*** " + report.substr(0, report.find('\n')))) << report;
    // Ctrl-A x quits while gdb holds the board.
    x.type("\x01x");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    EXPECT_TRUE(has(x.err(), "quit after")) << x.err();
    // Quitting at the terminal must also end the stub's connection, so that an attached gdb is not
    // left waiting.
    EXPECT_TRUE(c.closed());
}

}  // namespace

namespace {

TEST(GdbClient, AScriptedRunPassesWithGdbHoldingTheBoardOnTheWay) {
    Exboard::Setup s;
    s.args = {"--gdb", "tcp::0", "-S", "--scenario", std::string(TESTS_DIR) + "/scenarios/sequence.yaml", EXAM_COM_PATH};
    // Nothing is typed on standard input: the keys that reach the handler come from the scenario.
    s.input = Exboard::Input::DevNull;
    Exboard x(s);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break sio_rx_isr_body\n"
                                    "continue\n"
                                    "shell sleep 0.2\n"
                                    "continue\n"
                                    "bt\n"
                                    "detach\n");
    EXPECT_TRUE(has(out, "Breakpoint 1, sio_rx_isr_body ()")) << out;
    // A prefix of the function's name, so it does not matter which of the exams the interrupt
    // broke into.
    EXPECT_TRUE(has(out, " in run_exam")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    // The scenario has to pass although the board was held for real time on the way and gdb left
    // before its end.
    EXPECT_TRUE(has(x.err(), "pass: scenario 'EXAM.COM: the whole sequence' completed")) << x.err();
}

// gdb's stepi through a program that uses its own trap flag, debug registers and ICEBP,
// then continue: each of its checks sees its events as in a run without gdb.
TEST(GdbClient, SteppingAProgramThatUsesItsOwnDebugEventsLeavesThemAlone) {
    Exboard::Setup s;
    s.args = {"--gdb", "tcp::0", "-S", DEBUG_EVENTS_COM_PATH};
    s.input = Exboard::Input::DevNull;
    Exboard x(s);
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, "stepi 400\ncontinue\n");
    EXPECT_TRUE(has(out, "exited normally")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    const std::string lines =
        "icebp ok\r\nexec ok\r\nwrite ok\r\nread ok\r\ntf ok\r\ncall ok\r\nrep ok\r\nentry ok\r\ngd ok\r\nregs ok\r\n";
    x.read_output(lines.size());
    EXPECT_EQ(x.out(), lines) << x.err();
}

TEST(GdbClient, AGuestFaultEndsGdbsSessionWithItsSignal) {
    // mov ax, 1; then an instruction the 386 does not have (ud2 is invalid to it as well).
    const std::string path = program_file("fault", std::string("\xB8\x01\x00\x0F\x0B", 5));
    Exboard x(held_for_gdb(path));
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, "stepi\ninfo registers eax\ncontinue\n");
    EXPECT_TRUE(has(out, "eax            0x1")) << out;
    EXPECT_TRUE(has(out, "Program terminated with signal SIGILL")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << childtest::describe_status(status) << x.err();
    unlink(path.c_str());
}

// gdb sets both flags registers from plain numbers and from each other, and the program sees
// them: it exits with the low byte of its FLAGS (pushf / pop ax / mov ah, 4Ch / int 21h).
TEST(GdbClient, SetEflagsAndFlagsFromGdbReachTheProgram) {
    const std::string path = program_file("flags", std::string("\x9C\x58\xB4\x4C\xCD\x21", 6));
    Exboard x(held_for_gdb(path));
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "set $eflags = 0x246\n"
                                    "info registers eflags\n"
                                    "set $flags = 0x2c3\n"
                                    "info registers flags\n"
                                    "print/x $eflags\n"
                                    "set $eflags = $flags | 0x10\n"
                                    "print $flags\n"
                                    // Refused: gdb would end the batch there, so from Python.
                                    "python\ntry:\n  gdb.execute('set $flags = 0x12345')\n"
                                    "except gdb.error as e:\n  print(e)\nend\n"
                                    "print/x $flags\n"
                                    "continue\n",
                                    nullptr, nullptr, "");
    EXPECT_FALSE(has(out, "Invalid cast")) << out;
    EXPECT_TRUE(has(out, "eflags         0x246               [ PF ZF IF ]")) << out;
    EXPECT_TRUE(has(out, "flags          0x2c3               [ CF ZF SF IF ]")) << out;
    EXPECT_TRUE(has(out, "$1 = 0x2c3")) << "FLAGS is EFLAGS's lower half\n" << out;
    EXPECT_TRUE(has(out, "$2 = [ CF AF ZF SF IF ]")) << out;
    EXPECT_TRUE(has(out, "Could not write register \"flags\"")) << "beyond 16 bits: refused\n" << out;
    EXPECT_TRUE(has(out, "$3 = 0x2d3")) << "and nothing changed\n" << out;
    EXPECT_TRUE(has(out, "exited with code 0323")) << out;   // 0xD3
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0xD3) << childtest::describe_status(status) << x.err();
    unlink(path.c_str());
}


TEST(GdbClient, TheSetUpShowsTheProgramsTextsAndTheHintNamesItsOwnElf) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(has(x.err(), "(gdb -x scripts/exam.gdb " + std::string(EXAM_ELF_PATH) + ")")) << x.err();
    // EXAM.COM's texts are EUC-KR: gdb prints them as Korean, not as octal escapes.
    const std::string out = run_gdb(port, "print TEXT_FAREWELL\nkill\n");
    EXPECT_TRUE(has(out, "\"\\n감사합니다.\"")) << out;
    EXPECT_FALSE(has(out, "\\260")) << out;
    x.wait_end();
}

TEST(GdbClient, TheHintSaysWhenAProgramHasNoElfTwin) {
    const std::string path = program_file("noelf", std::string("\xB8\x00\x4C\xCD\x21", 5));   // mov ax, 4C00h; int 21h
    Exboard x(held_for_gdb(path));
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(has(x.err(), path + " has no ELF twin beside it (--elf names one), so gdb has addresses and "
                                    "disassembly only")) << x.err();
    EXPECT_FALSE(has(x.err(), "exam.elf")) << x.err();
    run_gdb(port, "kill\n");
    x.wait_end();
    unlink(path.c_str());
}

// ---- stepping over DOS calls -------------------------------------------------------------------

// stepi on the INT 21h in dos_console_status goes over the service: the next stop is the
// instruction after it, AX as the service left it (AH 0Bh, AL 00h or FFh), and the frames
// above it are the program's.
TEST(GdbClient, StepiOverTheIntOfADosCallStopsAfterItWithItsResult) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break dos_console_status\n"
                                    "continue\n"
                                    "stepi\n"
                                    "x/i $pc\n"
                                    "stepi\n"
                                    "x/i $pc\n"
                                    "info registers eax\n"
                                    "bt\n"
                                    "delete\n"
                                    "continue\n");
    EXPECT_TRUE(has(out, "=> 0x924 <dos_console_status()+6>:\tint    $0x21")) << out;
    EXPECT_TRUE(has(out, "=> 0x926 <dos_console_status()+8>:")) << "the stop after the INT\n" << out;
    EXPECT_TRUE(has(out, "eax            0xb00 ") || has(out, "eax            0xbff ")) << out;
    const auto bt = out.find("#0  dos_console_status () at ");
    ASSERT_NE(bt, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(bt), " in kbhit () at ")) << out;
    EXPECT_TRUE(has(out.substr(bt), "run_exam_special () at ")) << out;
    EXPECT_FALSE(has(out, "?? ()")) << out;
    EXPECT_TRUE(has(out, "exited normally")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
}

// next over the line with the INT stays in the program, and the steps after it go on line by
// line in ExamSpecial: the first key (q, which ends it) is still there to be read.
TEST(GdbClient, NextAndStepOverALineWithADosCallStayInTheProgram) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break dos_console_status\n"
                                    "continue\n"
                                    "delete\n"
                                    "next\n"
                                    "bt\n"
                                    "step\n"
                                    "step\n"
                                    "print \"after the steps\"\n"
                                    "bt\n"
                                    "detach\n");
    const auto next = out.find("\n17\t    return static_cast<u8>(ax);");
    ASSERT_NE(next, std::string::npos) << "next: on to the line after the INT\n" << out;
    const auto bt = out.find("#0  dos_console_status () at ", next);
    ASSERT_NE(bt, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(bt), " in kbhit () at ")) << out;
    EXPECT_TRUE(has(out.substr(bt), "run_exam_special () at ")) << out;
    const auto after = out.find("\"after the steps\"");
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(after), "run_exam_special () at ")) << "the steps stayed in ExamSpecial\n" << out;
    EXPECT_FALSE(has(out, "run_exam2")) << "a step ran on past ExamSpecial\n" << out;
    EXPECT_FALSE(has(out, "?? ()")) << out;
    EXPECT_TRUE(has(out, "[Inferior 1 (Remote target) detached]")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    // Every key was read by the program: ExamSpecial's q, Exam2's a and b and both q's.
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
}

// A step of the INT that ends the program ends gdb's session with the exit status, as a
// continue would.
struct ExitCallCase {
    const char* name;
    std::string code;
    const char* said;
    int status;
};
class GdbStepOverExit : public ::testing::TestWithParam<ExitCallCase> {};
TEST_P(GdbStepOverExit, ReportsTheExit) {
    const ExitCallCase& c = GetParam();
    const std::string path = program_file(std::string("exit_") + c.name, c.code);
    Exboard x(held_for_gdb(path));
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    // The first stepi goes over the MOV (or the INT 20h itself, which is the first instruction).
    const std::string out = run_gdb(port, "stepi\nstepi\n");
    EXPECT_TRUE(has(out, c.said)) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << childtest::describe_status(status) << x.err();
    unlink(path.c_str());
}
INSTANTIATE_TEST_SUITE_P(
    Calls, GdbStepOverExit,
    ::testing::Values(ExitCallCase{"exit4c", std::string("\xB8\x05\x4C\xCD\x21", 5),   // mov ax, 4C05h; int 21h
                                   "[Inferior 1 (Remote target) exited with code 05]", 5},
                      ExitCallCase{"int20", std::string("\x90\xCD\x20", 3),   // nop; int 20h
                                   "[Inferior 1 (Remote target) exited normally]", 0}),
    [](const ::testing::TestParamInfo<ExitCallCase>& i) { return std::string(i.param.name); });

// Ctrl-C while a stepped-over call waits for a key stops the board back at the INT, with the
// registers it had there; the call is made afresh later and gets the key.
TEST(GdbClient, CtrlCWhileASteppedCallWaitsStopsAtTheInt) {
    const std::string marker = "/tmp/exboard_gdb_wait_" + std::to_string(getpid()) + ".stepping";
    unlink(marker.c_str());
    unlink((marker + ".seen").c_str());
    // mov ah, 08h; int 21h (read a key, no echo); mov ah, 4Ch; int 21h (its code is the key)
    const std::string path = program_file("wait", std::string("\xB4\x08\xCD\x21\xB4\x4C\xCD\x21", 8));
    Exboard x(held_for_gdb(path, Exboard::Input::Terminal));
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(x.wait_for_bottom("held for gdb before the first instruction"));
    // gdb says it is held after the first stepi and waits (a generous bound) until the test has
    // seen the board held; then the second stepi sets the board running, and only that step.
    const std::string ack = marker + ".seen";
    const std::string script = "stepi\nshell touch " + marker + "; for i in $(seq 6000); do [ -e " + ack +
                               " ] && break; sleep 0.01; done\nstepi\nx/i $pc\ninfo registers eax\ndetach\n";
    const std::string out = run_gdb(port, script, nullptr, [&] {
        x.wait_for([&] { return access(marker.c_str(), F_OK) == 0 && has(x.bottom(), "stopped by gdb"); },
                   "the board held after the first stepi");
        { std::ofstream seen(ack); }
        // The step over the INT has begun: the board runs, the call waiting for a key.
        x.wait_for([&] { return !has(x.bottom(), "stopped by gdb"); }, "the step over the INT running");
    });
    EXPECT_TRUE(has(out, "Program received signal SIGINT")) << out;
    EXPECT_TRUE(has(out, "=> 0x102")) << "stopped at the INT\n" << out;
    EXPECT_TRUE(has(out, "eax            0x800 ")) << out;
    EXPECT_FALSE(has(out, "0xffff")) << out;
    EXPECT_TRUE(has(out, "[Inferior 1 (Remote target) detached]")) << out;
    ASSERT_TRUE(x.wait_for_err("gdb detached; the board runs on"));
    x.type("k");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 'k') << childtest::describe_status(status) << x.err();
    unlink(path.c_str());
    unlink(marker.c_str());
    unlink(ack.c_str());
}

// ---- NUVEK's code and the addresses gdb shows -----------------------------------------------

// A breakpoint on NUVEK's INT 21h entry, by its name, stops there with its real address; the
// backtrace goes through the INT's frame to the program's calls; a stepi in NUVEK's code goes
// on in it; IP and CS are NUVEK's own; finish comes back after the INT.
TEST(GdbClient, InsideADosCallGdbShowsNuveksNamesAndTheProgramsFrames) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break dos_console_status\n"
                                    "continue\n"
                                    "break nuvek_int21\n"
                                    "continue\n"
                                    "bt\n"
                                    "stepi\n"
                                    "x/i $pc\n"
                                    "info registers ip cs\n"
                                    "print \"the second backtrace\"\n"
                                    "bt\n"
                                    "delete\n"
                                    "finish\n"
                                    "x/i $pc\n"
                                    "continue\n");
    EXPECT_TRUE(has(out, "Breakpoint 2, 0x00100760 in nuvek_int21 ()")) << out;
    for (const std::string& from : {std::string("#0  0x00100760 in nuvek_int21 ()"), std::string("the second backtrace")}) {
        const auto bt = out.find(from);
        ASSERT_NE(bt, std::string::npos) << from << "\n" << out;
        const std::string frames = out.substr(bt, out.find("\n#5", bt) - bt);
        EXPECT_TRUE(has(frames, "#1  0x00000926 in dos_console_status () at ")) << "the INT's return address\n" << out;
        EXPECT_TRUE(has(frames, " in kbhit () at ")) << out;
        EXPECT_TRUE(has(frames, "run_exam_special () at ")) << out;
    }
    EXPECT_TRUE(has(out, "=> 0x100761 <nuvek_int21+1>:\tint    $0xe0")) << out;
    EXPECT_TRUE(has(out, "ip             0x61 ")) << out;
    EXPECT_TRUE(has(out, "cs             0x70 ")) << out;
    EXPECT_TRUE(has(out, "=> 0x926 <dos_console_status()+8>:\tretl")) << "finish: back through the IRET\n" << out;
    EXPECT_FALSE(has(out, "0xffff")) << out;
    EXPECT_FALSE(has(out, "?? ()")) << out;
    EXPECT_TRUE(has(out, "exited normally")) << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), FAREWELL)) << x.out();
}

// In linear addresses, NUVEK's code has NUVEK's names and the program's symbols lie where its
// segment is; back in the program's view, both are where they were.
TEST(GdbClient, LinearAddressesMoveTheProgramsSymbolsOffNuveksCode) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break dos_console_status\n"
                                    "continue\n"
                                    "monitor linear on\n"
                                    "x/i $pc\n"
                                    "info symbol 0x720\n"
                                    "info symbol 0x100\n"
                                    "monitor linear off\n"
                                    "x/i $pc\n"
                                    "info symbol 0x100720\n"
                                    "kill\n");
    const auto on = out.find("addresses are linear");
    const auto off = out.find("addresses are offsets");
    ASSERT_NE(on, std::string::npos) << out;
    ASSERT_NE(off, std::string::npos) << out;
    const std::string linear = out.substr(on, off - on), segment = out.substr(off);
    EXPECT_TRUE(has(linear, "=> 0x891e <dos_console_status()>:")) << out;
    EXPECT_TRUE(has(linear, "nuvek_console_rx in section .text")) << out;
    EXPECT_TRUE(has(linear, "No symbol matches 0x100.")) << "the vector table is no program's\n" << out;
    EXPECT_FALSE(has(linear, "run_exam")) << out;
    EXPECT_TRUE(has(segment, "=> 0x91e <dos_console_status()>:")) << out;
    EXPECT_TRUE(has(segment, "nuvek_console_rx in section .text")) << out;
    x.wait_end();
}

// Every frame's address in a backtrace that starts at `from` in `out` (up to the next gdb
// prompt's output of another command: the first line that is no frame).
std::vector<std::uint32_t> frame_addresses(const std::string& out, const std::string& from) {
    std::vector<std::uint32_t> pcs;
    std::size_t at = out.find(from);
    while (at != std::string::npos && out.compare(at, 1, "#") == 0) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        const std::size_t x = line.find(" 0x");
        if (x != std::string::npos && line.find(" in ", x) != std::string::npos)
            pcs.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(x + 1), nullptr, 16)));
        at = end == std::string::npos ? end : end + 1;
    }
    return pcs;
}

// In linear addresses gdb finds the callers as in the program's view, at linear addresses:
// from two calls deep in EXAM.COM (dos_console_status from kbhit from run_exam_special), from
// NUVEK's INT 21h entry back through the INT's frame, and from the serial handler back
// through its entry's interrupt frame into the code it interrupted; up and finish go there.
TEST(GdbClient, InLinearAddressesTheBacktraceFindsTheCallersAtTheirLinearAddresses) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "monitor linear on\n"
                                    "break nuvek_int21\n"
                                    "continue\n"
                                    "bt\n"
                                    "delete\n"
                                    "break dos_console_status\n"
                                    "continue\n"
                                    "bt\n"
                                    "up 2\n"
                                    "print \"the finish\"\n"
                                    "down 2\n"
                                    "finish\n"
                                    "delete\n"
                                    "break sio_rx_isr_body\n"
                                    "continue\n"
                                    "bt\n"
                                    "kill\n");
    EXPECT_TRUE(has(out, "the callers' return addresses on the stack are offsets in their CS")) << out;
    EXPECT_FALSE(has(out, "?? ()")) << out;
    EXPECT_FALSE(has(out, "Backtrace stopped")) << out;
    struct Trace { const char* from; std::vector<const char*> frames; };
    const Trace traces[] = {
        {"#0  0x00000760 in nuvek_int21 ()", {" in dos_get_vector (", " in get_vector (", "run_experiments () at ",
                                              " in _start () at "}},
        {"#0  dos_console_status () at ", {" in kbhit () at ", "#2  run_exam_special () at ",
                                          " in run_experiments () at ", " in _start () at "}},
        {"#0  sio_rx_isr_body () at ", {" in sio_rx_isr () at ", " in delay_ticks (", " in run_exam2 () at ",
                                       " in run_experiments () at ", " in _start () at "}},
    };
    for (const Trace& t : traces) {
        SCOPED_TRACE(t.from);
        const auto at = out.find(t.from);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string rest = out.substr(at);
        std::size_t from = 0;
        for (const char* frame : t.frames) {
            const auto f = rest.find(frame, from);
            EXPECT_NE(f, std::string::npos) << frame << "\n" << rest;
            if (f != std::string::npos) from = f;
        }
        // The callers' addresses are linear: in the program's segment, 0800:0000 on, never in
        // the vector table where their offsets would point.
        const std::vector<std::uint32_t> pcs = frame_addresses(out, t.from);
        ASSERT_GE(pcs.size(), 2u) << rest;
        for (std::size_t i = 1; i < pcs.size(); ++i) {
            EXPECT_GE(pcs[i], 0x8100u) << i << "\n" << rest;
            EXPECT_LT(pcs[i], 0x18000u) << i << "\n" << rest;
        }
    }
    // up 2, between the second backtrace's last frame and the print, shows the frame it selects.
    const auto finish = out.find("the finish");
    const auto last = out.find(" in _start () at ", out.find("#0  dos_console_status () at "));
    ASSERT_NE(finish, std::string::npos) << out;
    ASSERT_LT(last, finish) << out;
    EXPECT_TRUE(has(out.substr(last, finish - last), "\n#2  run_exam_special () at ")) << "up 2\n" << out;
    EXPECT_TRUE(has(out.substr(finish), " in run_exam_special () at ")) << "finish returns into the caller\n" << out;
    EXPECT_TRUE(has(out.substr(finish), "Value returned is $")) << out;
    x.wait_end();
}

// A student's .EXE that DOS loads high, with no ELF file: addresses count from its load
// segment (the entry, in its second code segment, is 0x10, not an offset from the PSP far
// below), IP and FLAGS are there as registers, and from inside its DOS call the backtrace
// reaches its far procedure.
TEST(GdbClient, AnExeLoadedHighShowsOffsetsInItsImage) {
    const std::string exe = std::string(DOS_PROGRAMS_DIR) + "/highkey.exe";
    Exboard::Setup setup = held_for_gdb(exe, Exboard::Input::Pipe);
    setup.stdin_bytes = "k";
    Exboard x(setup);
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "x/i $pc\n"
                                    "info registers\n"
                                    "print \"at the call\"\n"
                                    "break nuvek_int21\n"
                                    "continue\n"
                                    "bt 2\n"
                                    "delete\n"
                                    "continue\n",
                                    nullptr, nullptr, "");
    EXPECT_TRUE(has(out, "=> 0x10:\tlcall  $0x")) << "the entry: CS is the load segment + 1, IP 0\n" << out;
    EXPECT_TRUE(has(out, "\nip             0x0 ")) << out;
    EXPECT_TRUE(has(out, "\nflags          0x")) << out;
    EXPECT_TRUE(has(out, "eip            0x10 ")) << out;
    EXPECT_TRUE(has(out, "#0  0x00100760 in nuvek_int21 ()")) << out;
    EXPECT_TRUE(has(out, "#1  0x00000004 in ?? ()")) << "back in read_key, after its INT\n" << out;
    EXPECT_FALSE(has(out, "0xffff")) << out;
    EXPECT_FALSE(has(out, "0x97f")) << out;
    EXPECT_TRUE(has(out, "exited with code 0153")) << out;   // 'k'
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 'k') << childtest::describe_status(status) << x.err();
}

// A stepi on an INT other than a DOS call goes into NUVEK's handler, named, and its IRET
// back to the instruction after the INT.
TEST(GdbClient, StepiIntoAnInterruptHandlerOfNuveksAndBack) {
    // int 1Ch; mov ax, 4C00h; int 21h
    const std::string path = program_file("int1c", std::string("\xCD\x1C\xB8\x00\x4C\xCD\x21", 7));
    Exboard x(held_for_gdb(path));
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, "stepi\nbt\nstepi\nx/i $pc\ncontinue\n", nullptr, nullptr, "");
    EXPECT_TRUE(has(out, "0x00100710 in nuvek_user_tick ()")) << out;
    EXPECT_TRUE(has(out, "#1  0x00000102 in ?? ()")) << out;
    EXPECT_TRUE(has(out, "=> 0x102:\tmov    $0x4c00,%ax")) << out;
    EXPECT_TRUE(has(out, "exited normally")) << out;
    x.wait_end();
    unlink(path.c_str());
}

// ---- going back, with the real gdb --------------------------------------------------------------

// The value in a line "NAME = VALUE" or "$N = VALUE" after `from`; "" when there is none.
std::string value_after(const std::string& out, const std::string& marker, std::size_t from = 0) {
    const auto at = out.find(marker, from);
    if (at == std::string::npos) return "";
    const auto eq = out.find(" = ", at);
    if (eq == std::string::npos) return "";
    return out.substr(eq + 3, out.find('\n', eq) - eq - 3);
}

// reverse-stepi at the handler's first instruction lands where the interrupt came in: CS:IP
// are the return address the interrupt pushed.
TEST(GdbReverse, ReverseStepiFromTheHandlersFirstInstructionLandsOnTheInstructionItInterrupted) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break run_exam2\n"
                                    "continue\n"
                                    "break *sio_rx_isr\n"
                                    "continue\n"
                                    "printf \"frame ip = %x\\n\", *(unsigned short*)$sp\n"
                                    "printf \"frame cs = %x\\n\", *(unsigned short*)($sp + 2)\n"
                                    "reverse-stepi\n"
                                    "printf \"now ip = %x\\n\", $ip\n"
                                    "printf \"now cs = %x\\n\", $cs\n"
                                    "stepi\n"
                                    "printf \"again ip = %x\\n\", $ip\n"
                                    "kill\n");
    const std::string frame_ip = value_after(out, "frame ip"), frame_cs = value_after(out, "frame cs");
    ASSERT_FALSE(frame_ip.empty()) << out;
    EXPECT_EQ(value_after(out, "now ip"), frame_ip) << out;
    EXPECT_EQ(value_after(out, "now cs"), frame_cs) << out;
    EXPECT_FALSE(has(out, "No more reverse-execution history")) << out;
    // Forward again from there, the interrupt is taken as it was.
    const std::string handler = out.substr(out.find("Breakpoint 2, "), 60);
    EXPECT_TRUE(has(handler, "sio_rx_isr")) << out;
    EXPECT_NE(value_after(out, "again ip"), frame_ip) << out;
    x.wait_end();
}

// With a watchpoint on rx_count, reverse-continue from the next take stops at the handler's
// store that last changed it, the old value back in place.
TEST(GdbReverse, ReverseContinueWithAWatchpointStopsWhereItLastChanged) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break run_exam2\n"
                                    "continue\n"
                                    "break sio_rx_isr_body\n"
                                    "continue\n"
                                    "delete\n"
                                    "break sio_take_received\n"
                                    "continue\n"
                                    "printf \"count at the take = %d\\n\", rx_count\n"
                                    "delete\n"
                                    "watch rx_count\n"
                                    "reverse-continue\n"
                                    "printf \"count there = %d\\n\", rx_count\n"
                                    "bt 1\n"
                                    "kill\n");
    EXPECT_EQ(value_after(out, "count at the take"), "1") << out;
    const auto rc = out.find("Hardware watchpoint 4: rx_count");
    ASSERT_NE(rc, std::string::npos) << out;
    const std::string after = out.substr(rc);
    EXPECT_TRUE(has(after, "Old value = 1")) << after;
    EXPECT_TRUE(has(after, "New value = 0")) << after;
    // Stopped on the handler's store, before it.
    EXPECT_TRUE(has(after, " in sio_rx_isr_body () at ")) << after;
    EXPECT_TRUE(has(after, "rx_count = static_cast<u16>(n + 1);")) << after;
    EXPECT_EQ(value_after(out, "count there"), "0") << out;
    x.wait_end();
}

// reverse-finish from inside sio_take_received goes back to its call in the loop of run_exam2.
TEST(GdbReverse, ReverseFinishFromInsideTheTakeGoesBackToItsCall) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break run_exam2\n"
                                    "continue\n"
                                    "break sio_take_received\n"
                                    "continue\n"
                                    "continue\n"
                                    "delete\n"
                                    "next\n"
                                    "next\n"
                                    "printf \"inside\\n\"\n"
                                    "reverse-finish\n"
                                    "bt 1\n"
                                    "kill\n");
    const auto rf = out.find("inside\n");
    ASSERT_NE(rf, std::string::npos) << out;
    const std::string after = out.substr(rf);
    // At the call itself, in the loop that made it.
    EXPECT_TRUE(has(after, "#0  0x")) << after;
    EXPECT_TRUE(has(after, " in run_exam2 () at ")) << after;
    EXPECT_TRUE(has(after, "sio_take_received(batch)")) << after;
    x.wait_end();
}

// At the start of the history gdb is told there is no more, and stays where it is; a moment
// later, reverse-continue with nothing to stop at goes back to that start.
TEST(GdbReverse, AtTheStartOfTheHistoryGdbSaysThereIsNoMore) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "printf \"start ip = %x\\n\", $ip\n"
                                    "reverse-stepi\n"
                                    "break run_exam2\n"
                                    "continue\n"
                                    "delete\n"
                                    "reverse-continue\n"
                                    "printf \"back ip = %x\\n\", $ip\n"
                                    "kill\n");
    const auto first = out.find("No more reverse-execution history.");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("No more reverse-execution history.", first + 1), std::string::npos) << out;
    EXPECT_EQ(value_after(out, "back ip"), value_after(out, "start ip")) << out;
    EXPECT_EQ(value_after(out, "start ip"), "100") << out;
    x.wait_end();
}

// Without a history (--history off) gdb is told nothing of reverse, and refuses it itself.
TEST(GdbReverse, WithHistoryOffGdbCannotGoBack) {
    Exboard x(piped({"--gdb", "tcp::0", "-S", "--history", "off"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, "reverse-stepi\nkill\n");
    EXPECT_TRUE(has(out, "Target remote does not support this command.") || has(out, "does not support reverse")) << out;
    x.wait_end();
}

// reverse-next and reverse-step walk sio_take_received's lines back (reverse-step into the
// inlined cli of the line before), reverse-nexti its instructions.
TEST(GdbReverse, ReverseNextStepAndNextiWalkTheSourceBack) {
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break sio_take_received\n"
                                    "continue\n"
                                    "continue\n"
                                    "delete\n"
                                    "next\n"
                                    "next\n"
                                    "next\n"
                                    "printf \"back:\\n\"\n"
                                    "reverse-next\n"
                                    "reverse-next\n"
                                    "reverse-step\n"
                                    "printf \"instructions:\\n\"\n"
                                    "next\n"
                                    "next\n"
                                    "printf \"pc %x\\n\", $pc\n"
                                    "reverse-nexti\n"
                                    "printf \"pc %x\\n\", $pc\n"
                                    "reverse-nexti\n"
                                    "printf \"pc %x\\n\", $pc\n"
                                    "kill\n");
    const auto back = out.find("back:\n");
    const auto instr = out.find("instructions:\n");
    ASSERT_NE(back, std::string::npos) << out;
    ASSERT_NE(instr, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(0, back), "60\t    u16 n = rx_count;\n62\t    for (u16 i = 0; i < n; ++i) {\n")) << out;
    const std::string walked = out.substr(back, instr - back);
    EXPECT_TRUE(has(walked, "back:\n60\t    u16 n = rx_count;\n57\t    cpu_disable_interrupts();\n"
                            "cpu_disable_interrupts () at ")) << walked;
    EXPECT_TRUE(has(walked, "asm volatile(\"cli\"")) << walked;
    // Each reverse-nexti one instruction further back.
    std::vector<unsigned long> pcs;
    for (auto at = out.find("pc ", instr); at != std::string::npos; at = out.find("pc ", at + 1))
        pcs.push_back(std::stoul(out.substr(at + 3), nullptr, 16));
    ASSERT_EQ(pcs.size(), 3u) << out;
    EXPECT_LT(pcs[1], pcs[0]) << out;
    EXPECT_LT(pcs[2], pcs[1]) << out;
    x.wait_end();
}

// Forward again from there, the run is the one that happened: the watchpoint fires at the
// same store, and the program's whole output, once gdb lets it go, is the output of a run
// nobody took back (each key echoed once).
TEST(GdbReverse, ContinuingFromThePastGoesAlongTheRunThatHappened) {
    Exboard plain(piped({}, KEYS));
    plain.close_input();
    ASSERT_EQ(plain.wait_end(), 0) << plain.err();
    plain.read_output(1 << 20);
    ASSERT_TRUE(has(plain.out(), FAREWELL)) << plain.out();
    Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port,
                                    "break sio_rx_isr_body\n"
                                    "continue\n"
                                    "delete\n"
                                    "break sio_take_received\n"
                                    "continue\n"
                                    "delete\n"
                                    "watch rx_count\n"
                                    "reverse-continue\n"
                                    "printf \"forward:\\n\"\n"
                                    "continue\n"
                                    "delete\n"
                                    "detach\n");
    const auto fwd = out.find("forward:\n");
    ASSERT_NE(fwd, std::string::npos) << out;
    const std::string after = out.substr(fwd);
    EXPECT_TRUE(has(after, "Old value = 0\nNew value = 1\n")) << after;
    EXPECT_TRUE(has(after, "in sio_rx_isr_body () at ")) << after;
    EXPECT_TRUE(has(after, "rx_count = static_cast<u16>(n + 1);")) << after;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_EQ(x.out(), plain.out());
}

// Two boards on a cable, gdb on the first: at the end of the line the second sent, a
// watchpoint on the line's first byte and reverse-continue stop at the store of the byte that
// came over the cable, the line empty again (the second board's bytes had to come again for it);
// continue goes forward to that store along the run that happened, and both boards end as they
// would have. cable_talk has no ELF twin: gdb works by address in the program's segment.
TEST(GdbReverse, WithTwoBoardsOnACableTheSecondBoardsBytesComeAgain) {
    const std::vector<std::uint8_t> image = Board::read_com_file(CABLE_TALK_COM_PATH);
    // .done: mov al,'$' / stosb / call: the line is whole there; the line's buffer ends the file.
    const std::vector<std::uint8_t> done_code = {0xB0, 0x24, 0xAA, 0xE8};
    const auto done = std::search(image.begin(), image.end(), done_code.begin(), done_code.end());
    ASSERT_NE(done, image.end());
    const unsigned done_at = 0x100 + static_cast<unsigned>(done - image.begin());
    const unsigned line_at = 0x100 + static_cast<unsigned>(image.size()) - 65;
    char hex[64];
    Exboard::Setup s;
    s.args = {"--gdb", "tcp::0", "-S", CABLE_TALK_COM_PATH, "--board2", CABLE_TALK_COM_PATH, "--cable", "SIO1"};
    s.input = Exboard::Input::Pipe;
    Exboard x(s);
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    std::snprintf(hex, sizeof hex, "0x%x", done_at);
    const std::string done_hex = hex;
    std::snprintf(hex, sizeof hex, "0x%x", line_at);
    const std::string line_hex = hex;
    const std::string out = run_gdb(port,
                                    "break *" + done_hex + "\n"
                                    "continue\n"
                                    "printf \"line = %s\\n\", (char*)" + line_hex + "\n"
                                    "delete\n"
                                    "watch *(char*)" + line_hex + "\n"
                                    "reverse-continue\n"
                                    "printf \"first byte = %d\\n\", *(char*)" + line_hex + "\n"
                                    "printf \"back:\\n\"\n"
                                    "reverse-stepi\n"
                                    "stepi\n"
                                    "continue\n"
                                    "printf \"first byte again = %d\\n\", *(char*)" + line_hex + "\n"
                                    "delete\n"
                                    "continue\n",
                                    nullptr, nullptr, "");
    EXPECT_EQ(value_after(out, "line"), "hello over the cable") << out;
    EXPECT_EQ(value_after(out, "first byte"), "0") << out;
    EXPECT_FALSE(has(out, "No more reverse-execution history")) << out;
    const auto back = out.find("back:\n");
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(back), "Old value = 0 '\\000'\nNew value = 104 'h'\n")) << out.substr(back);
    EXPECT_EQ(value_after(out, "first byte again"), "104") << out;
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    x.read_output(1 << 20);
    EXPECT_TRUE(has(x.out(), "got: hello over the cable")) << x.out();
    EXPECT_TRUE(has(x.err(), "exited with status 0")) << x.err();
}

// A state file holds one board: with two on a cable, the monitor's save-state says why it
// writes nothing, and the run goes on to both boards' ends.
TEST(GdbMonitor, SaveStateWithTwoBoardsOnACableIsRefusedByName) {
    const std::string path = "/tmp/exboard_gdb_two_boards_" + std::to_string(getpid()) + ".state";
    Exboard::Setup s;
    s.args = {"--gdb", "tcp::0", "-S", CABLE_TALK_COM_PATH, "--board2", CABLE_TALK_COM_PATH};
    s.input = Exboard::Input::Pipe;
    Exboard x(s);
    x.close_input();
    const std::uint16_t port = gdb_port(x);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, "monitor save-state " + path + "\ncontinue\n", nullptr, nullptr, "");
    EXPECT_TRUE(has(out, "monitor: save-state " + path +
                             ": a state file holds one board's state, and this run has two on a cable (--board2)"))
        << out;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was written";
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
    EXPECT_TRUE(has(x.err(), "exited with status 0")) << x.err();
}

}  // namespace

namespace {

// gdb's `monitor save-state` in the middle of a run, at a breakpoint in the serial handler; a
// second exboard started from that file is there: gdb finds it in the handler, with the byte
// count it had, and the program goes on to its end from there.
TEST(GdbMonitor, SaveStateAtABreakpointAndAnotherExboardStartsThere) {
    const std::string dir = "/tmp/exboard_gdb_state_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string state = dir + "/isr.state";
    std::string count_then;
    {
        Exboard x(piped({"--gdb", "tcp::0", "-S"}, KEYS));
        x.close_input();
        const std::uint16_t port = gdb_port(x);
        ASSERT_NE(port, 0);
        const std::string out = run_gdb(port,
                                        "break sio_rx_isr_body\n"
                                        "continue\n"
                                        "print rx_count\n"
                                        "monitor save-state " + state + "\n"
                                        "detach\n");
        EXPECT_TRUE(has(out, "the board's state at ")) << out;
        const auto at = out.find("$1 = ");
        ASSERT_NE(at, std::string::npos) << out;
        count_then = out.substr(at + 5, out.find('\n', at) - at - 5);
        x.wait_end();
    }
    {
        Exboard::Setup s;
        s.args = {"--gdb", "tcp::0", "-S", "--load-state", state, "--timeout", "20s", "--serial-log-file",
                  dir + "/after.log", EXAM_COM_PATH};
        Exboard z(s);
        const std::uint16_t port = gdb_port(z);
        ASSERT_NE(port, 0);
        const std::string out = run_gdb(port, "bt\nprint rx_count\ndetach\n");
        EXPECT_TRUE(has(out, "sio_rx_isr_body")) << out;
        EXPECT_TRUE(has(out, "$1 = " + count_then)) << out;
        z.wait_end();
    }
    // The rest of the run came from the saved instant: Exam2's echo of the key being taken,
    // and no banner of the program starting again.
    const std::string after = file_text(dir + "/after.log");
    EXPECT_FALSE(has(after, "ExamSpecial")) << after;
    EXPECT_TRUE(has(after, "A")) << after;
    unlink(state.c_str());
    unlink((dir + "/after.log").c_str());
    rmdir(dir.c_str());
}

}  // namespace

namespace {

// A failed scenario's replay under gdb: the board is held at the instant the run failed, where
// gdb finds it, with the time the failure was reported at.
TEST(GdbClient, AReplayIsHeldWhereTheRunFailed) {
    const std::string dir = "/tmp/exboard_gdb_replay_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string scenario = file_text(std::string(TESTS_DIR) + "/scenarios/sequence.yaml");
    const auto at = scenario.find("  - expect-toggles: 1\n");
    ASSERT_NE(at, std::string::npos);
    scenario.replace(at, std::string("  - expect-toggles: 1\n").size(), "  - expect-toggles: 2\n");
    const std::string yaml = dir + "/failing.yaml", replay = dir + "/failed.replay";
    std::ofstream(yaml) << scenario;
    std::string failed_at;
    {
        Exboard::Setup s;
        s.args = {"--scenario", yaml, "-q", "--replay-file", replay, EXAM_COM_PATH};
        Exboard x(s);
        const int status = x.wait_end();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << x.err();
        const std::string& e = x.err();
        const auto v = e.find("virtual time: ");
        ASSERT_NE(v, std::string::npos) << e;
        const auto open = e.find('(', v), close = e.find(" instructions)", v);
        failed_at = e.substr(open + 1, close - open - 1);
    }
    Exboard::Setup s;
    s.args = {"--replay", replay, "--gdb", "tcp::0", EXAM_COM_PATH};
    Exboard y(s);
    const std::uint16_t port = gdb_port(y);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, "monitor ticks\nbt\nkill\n");
    EXPECT_TRUE(has(out, "virtual time " + failed_at + " instructions")) << out;
    EXPECT_TRUE(has(out, "(held)")) << out;
    EXPECT_TRUE(has(out, "run_exam2")) << "held in Exam2, where the toggles were counted: " << out;
    y.wait_end();
    unlink(yaml.c_str());
    unlink(replay.c_str());
    rmdir(dir.c_str());
}

}  // namespace
