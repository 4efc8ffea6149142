// The 8250/16450 UART at register level: power-on values, the divisor latch, the side
// effects of reading LSR, RBR, IIR and MSR, overrun, interrupt priority and level, frame
// timing in virtual time, and loopback.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devices/uart16450.h"
#include "machine/io_bus.h"
#include "machine/scheduler.h"

namespace exboard {
namespace {

using U = Uart16450;

// Holds one UART on a scheduler of virtual time, so a test decides exactly when a frame ends. Two
// logs record what leaves the chip: irq for changes of the interrupt output, sent for finished
// frames. Members are built in declaration order, so sched, time and irq exist before uart
// receives them, and they are destroyed after it.
struct UartTest : ::testing::Test {
    Scheduler sched;
    TimeConfig time;
    std::vector<std::pair<vtime, bool>> irq;   // (when, level) at each change of the output
    struct Sent { vtime when; std::uint8_t byte; Origin origin; };
    std::vector<Sent> sent;
    Uart16450 uart{sched, time, [this](bool level) { irq.emplace_back(sched.now(), level); }};
    IoBus bus;

    void SetUp() override {
        // The time logged is the end of the frame, when the byte has left the shift register, not
        // the moment of the THR write.
        uart.on_transmit = [this](std::uint8_t b, Origin o) { sent.push_back({sched.now(), b, o}); };
        // The bus mapping is needed for the 16-bit divisor output; the byte helpers below go
        // straight to the UART with a register offset.
        bus.map(0x3F8, 8, &uart, "uart");
    }
    void out(std::uint16_t offset, std::uint8_t value, Origin origin = Origin::Program) {
        uart.write(offset, value, origin);
    }
    // A read here has the side effects of a program's read. To look at a register without
    // disturbing it, tests use the accessors such as uart.lsr() and uart.iir() instead.
    std::uint8_t in(std::uint16_t offset) { return uart.read(offset); }
    // What the program does: divisor access on, one 16-bit output of the divisor at the
    // base, 8N1.
    void init_8n1(std::uint16_t divisor) {
        // Bit 7 of LCR is DLAB. While it is set, offsets 0 and 1 lead to the divisor latch instead
        // of THR/RBR and IER.
        out(U::LCR, 0x80);
        // The word is split over two ports, low byte at 0x3F8 and high byte at 0x3F9. A divisor of
        // 0x0180 puts 0x80 in DLL and 0x01 in DLM.
        bus.out(0x3F8, 2, divisor);
        // Clearing DLAB must come last: until then a byte written to offset 0 would change the
        // divisor and not be sent.
        out(U::LCR, 0x03);
    }
    // Events due exactly at t have run when this returns, so a test can check t - 1 and t to pin
    // down the tick at which something happens.
    void run_to(vtime t) { sched.advance_to(t); }
    std::string sent_text() const {
        std::string s;
        for (const auto& x : sent) s += static_cast<char>(x.byte);
        return s;
    }
    // Drops the times from the log, for tests that care about the sequence of rises and falls
    // alone.
    std::vector<bool> irq_levels() const {
        std::vector<bool> v;
        for (const auto& x : irq) v.push_back(x.second);
        return v;
    }
};

// ---- Power-on ---------------------------------------------------------------------------

struct ResetValue { std::uint16_t offset; std::uint8_t value; const char* name; };

// LSR 0x60 is THRE and TEMT, an idle transmitter. MSR 0xB0 is DCD, DSR and CTS high with no delta
// bits. IIR 0x01 means nothing is pending.
TEST_F(UartTest, PowerOnRegisterValues) {
    const ResetValue table[] = {
        {U::IER, 0x00, "IER"}, {U::IIR, 0x01, "IIR"}, {U::LCR, 0x00, "LCR"}, {U::MCR, 0x00, "MCR"},
        {U::LSR, 0x60, "LSR"}, {U::MSR, 0xB0, "MSR"}, {U::SCR, 0x00, "SCR"}, {U::RBR, 0x00, "RBR"},
    };
    for (const auto& r : table) EXPECT_EQ(in(r.offset), r.value) << r.name;
    // With DLAB clear the latch cannot be read through a port, so the accessor is used.
    EXPECT_EQ(uart.divisor(), 12);
    EXPECT_FALSE(uart.irq_level());
    EXPECT_FALSE(uart.transmitter_busy());
    // Neither building the UART nor reading its registers may report a level, since the output
    // never left low.
    EXPECT_TRUE(irq.empty());
}

// Two bytes are under way at the reset, 'a' in the shift register and 'b' waiting in THR. Both
// have to vanish along with the register contents.
TEST_F(UartTest, ResetDropsAFrameInFlightAndRestoresEveryRegister) {
    init_8n1(13);
    out(U::IER, 0x0F);
    out(U::MCR, 0x1F);
    out(U::SCR, 0x55);
    out(U::THR, 'a');
    out(U::THR, 'b');
    uart.rx_frame_complete('z');
    uart.reset();
    EXPECT_EQ(uart.ier(), 0x00);
    EXPECT_EQ(uart.lcr(), 0x00);
    EXPECT_EQ(uart.mcr(), 0x00);
    EXPECT_EQ(uart.lsr(), 0x60);
    EXPECT_EQ(uart.msr(), 0xB0);
    EXPECT_EQ(uart.scr(), 0x00);
    EXPECT_EQ(uart.iir(), 0x01);
    EXPECT_EQ(uart.divisor(), 12);
    EXPECT_FALSE(uart.irq_level());
    EXPECT_FALSE(uart.transmitter_busy());
    // Ten frames go well past the times at which 'a' and 'b' would have ended. A completion event
    // that outlived the reset would show up here as a sent byte or a changed LSR.
    run_to(10 * time.frame_time(13));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(uart.lsr(), 0x60);
}

// ---- Divisor latch ------------------------------------------------------------------------

TEST_F(UartTest, SixteenBitDivisorWriteSetsLowThenHighLatchAndTouchesNeitherThrNorIer) {
    // The two halves of the divisor share their ports with THR and IER, so each check below looks
    // for a byte that went to the wrong one of the pair.
    init_8n1(13);
    EXPECT_EQ(uart.divisor(), 13);
    EXPECT_EQ(uart.ier(), 0x00) << "offset 1 under DLAB is DLM, not IER";
    EXPECT_EQ(uart.lsr(), 0x60) << "offset 0 under DLAB is DLL, not THR";
    // About 17 frames at divisor 13, long enough for a byte wrongly taken by THR to reach the
    // line.
    run_to(100'000);
    EXPECT_TRUE(sent.empty());

    // 0x83 is the 8N1 setting with DLAB on, so the latch can be read back through the ports.
    out(U::LCR, 0x83);
    bus.out(0x3F8, 2, 0x0180);
    EXPECT_EQ(in(U::DLL), 0x80);
    EXPECT_EQ(in(U::DLM), 0x01);
    EXPECT_EQ(uart.divisor(), 0x0180);
    // With DLAB off again the same two offsets show RBR and IER, both still zero: neither 0x80 nor
    // 0x01 leaked out of the latch.
    out(U::LCR, 0x03);
    EXPECT_EQ(in(U::IER), 0x00);
    EXPECT_EQ(in(U::RBR), 0x00);
}

TEST_F(UartTest, FrameTimeIsTenBitsAtTheDivisor) {
    struct Case { std::uint16_t divisor; vtime expected; };
    // 5,000,000 instructions a second, 1.8432 MHz / 16 / divisor bits a second, 10 bits;
    // a latch of 0 divides by 65536.
    const Case cases[] = {{13, 5642}, {12, 5208}, {1, 434}, {0x0180, 166667}, {0, 28444444}};
    // Results are rounded to the nearest instruction. For 0x0180, which is 384, the sum is
    // 5,000,000 * 10 * 16 * 384 / 1,843,200 = 166,666.67, hence 166667, while 5642.36 for 13 goes
    // down to 5642.
    for (const auto& c : cases) {
        init_8n1(c.divisor);
        EXPECT_EQ(uart.frame_time(), c.expected) << "divisor " << c.divisor;
    }
}

// ---- Receive -------------------------------------------------------------------------------

TEST_F(UartTest, ReadingRbrTakesTheByteAndClearsDataReady) {
    // LSR goes from 0x60 to 0x61 when the byte arrives, DR being bit 0, and back to 0x60 with the
    // RBR read.
    init_8n1(13);
    uart.rx_frame_complete('a');
    EXPECT_EQ(in(U::LSR), 0x61);
    EXPECT_EQ(in(U::LSR), 0x61) << "reading LSR leaves DR alone";
    EXPECT_EQ(in(U::RBR), 'a');
    EXPECT_EQ(in(U::LSR), 0x60);
    EXPECT_EQ(in(U::RBR), 'a') << "RBR keeps the byte; only DR says it is new";
    EXPECT_EQ(uart.overrun_count(), 0u);
}

// The overrun count and the OE bit are separate. OE is cleared by an LSR read, while the count
// keeps growing with each byte lost, here 'a' and then 'b'.
TEST_F(UartTest, AByteArrivingWhileOneWaitsOverwritesItAndSetsOverrun) {
    init_8n1(13);
    uart.rx_frame_complete('a');
    uart.rx_frame_complete('b');
    EXPECT_EQ(uart.overrun_count(), 1u);
    // 0x63 is THRE and TEMT (0x60) plus OE (0x02) plus DR (0x01).
    EXPECT_EQ(in(U::LSR), 0x63);
    EXPECT_EQ(in(U::LSR), 0x61) << "OE clears once read, DR stays";
    // 'b' was never read from RBR; reading LSR did not take it. So 'c' overruns again.
    uart.rx_frame_complete('c');
    EXPECT_EQ(uart.overrun_count(), 2u);
    EXPECT_EQ(in(U::RBR), 'c');
    EXPECT_EQ(in(U::LSR), 0x62) << "reading RBR takes DR but not OE";
    EXPECT_EQ(in(U::LSR), 0x60);
    uart.rx_frame_complete('d');
    EXPECT_EQ(uart.overrun_count(), 2u) << "no overrun once the byte was taken";
}

// One way of spoiling a received byte and what the registers show afterwards. inject is a plain
// function pointer, so the lambdas in the table must not capture anything.
struct ErrorCase {
    const char* name;
    void (*inject)(Uart16450&);
    // Given as if LSR were read before RBR, so DR is included. The test reads RBR first and masks
    // DR out of the expectation.
    std::uint8_t lsr;    // LSR's first read
    std::uint8_t rbr;
};

struct UartErrorTest : UartTest, ::testing::WithParamInterface<ErrorCase> {};

// RBR is read before LSR on purpose: taking the byte may clear DR but must leave the error bits
// for the LSR read that follows.
TEST_P(UartErrorTest, ErrorBitsAreReportedByOneLsrReadThenCleared) {
    const ErrorCase& c = GetParam();
    init_8n1(13);
    c.inject(uart);
    EXPECT_EQ(in(U::RBR), c.rbr) << c.name;
    // The accessor peeks at LSR without clearing it, so the bus read on the next line is still the
    // first one.
    EXPECT_EQ(uart.lsr() & U::LSR_ERRORS, c.lsr & U::LSR_ERRORS) << c.name << ": RBR read keeps errors";
    EXPECT_EQ(in(U::LSR), static_cast<std::uint8_t>(c.lsr & ~U::LSR_DR)) << c.name;
    EXPECT_EQ(in(U::LSR), 0x60) << c.name;
}

// The values add up from 0x60: DR 0x01, OE 0x02, PE 0x04, FE 0x08, BI 0x10. A break over an unread
// byte gives 0x60 + 0x10 + 0x02 + 0x01 = 0x73. A lost byte's framing error stays beside the
// overrun, giving 0x6B. Test names are built from the index because the case names contain spaces,
// which GoogleTest does not accept.
INSTANTIATE_TEST_SUITE_P(Errors, UartErrorTest, ::testing::Values(
    ErrorCase{"parity", [](Uart16450& u) { u.rx_bad_frame('p', U::LSR_PE); }, 0x65, 'p'},
    ErrorCase{"framing", [](Uart16450& u) { u.rx_bad_frame('f', U::LSR_FE); }, 0x69, 'f'},
    ErrorCase{"parity and framing", [](Uart16450& u) { u.rx_bad_frame('x', U::LSR_PE | U::LSR_FE); }, 0x6D, 'x'},
    ErrorCase{"only PE and FE are accepted", [](Uart16450& u) { u.rx_bad_frame('y', 0xFF); }, 0x6D, 'y'},
    ErrorCase{"break loads one zero byte", [](Uart16450& u) { u.rx_break(); }, 0x71, 0x00},
    ErrorCase{"break over an unread byte", [](Uart16450& u) { u.rx_frame_complete('1'); u.rx_break(); }, 0x73, 0x00},
    ErrorCase{"overrun", [](Uart16450& u) { u.rx_frame_complete('1'); u.rx_frame_complete('2'); }, 0x63, '2'},
    ErrorCase{"errors of a lost byte stay", [](Uart16450& u) { u.rx_bad_frame('1', U::LSR_FE); u.rx_frame_complete('2'); }, 0x6B, '2'}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return "Case" + std::to_string(info.index); });

// ---- Interrupt identification and level ---------------------------------------------------

struct IirCase {
    std::uint8_t ier;
    // A bad frame also loads its byte and sets DR, so error implies data, and the rows with an
    // error set both.
    bool error, data, modem;   // conditions present (THR is empty and its interrupt pending)
    std::uint8_t iir;
};

struct UartIirTest : UartTest, ::testing::WithParamInterface<IirCase> {};

// The conditions are all set up before IER is written, so the write itself must raise the output
// for causes that already exist.
TEST_P(UartIirTest, IirNamesTheHighestEnabledSourceAndTheOutputFollows) {
    const IirCase& c = GetParam();
    init_8n1(13);
    // Either one frame or the other: a second one would find the first unread and add an overrun
    // to the conditions.
    if (c.error) uart.rx_bad_frame('e', U::LSR_FE);
    else if (c.data) uart.rx_frame_complete('d');
    if (c.modem) out(U::MCR, U::MCR_LOOP);   // the modem inputs drop: delta bits
    out(U::IER, c.ier);
    // The accessors come before the port read, because reading IIR while it names THR empty
    // acknowledges that interrupt and drops the level.
    EXPECT_EQ(uart.iir(), c.iir) << "IER 0x" << std::hex << int(c.ier);
    EXPECT_EQ(uart.irq_level(), c.iir != U::IIR_NO_INT);
    EXPECT_EQ(in(U::IIR), c.iir);
}

// The order shown is line status, received data, THR empty, modem status. With IER 0x0A, error and
// data are both present but not enabled, so THR empty wins over modem status. With 0x05 neither
// enabled source has a cause, and the pending THR empty and modem conditions stay silent.
INSTANTIATE_TEST_SUITE_P(Iir, UartIirTest, ::testing::Values(
    IirCase{0x0F, true, true, true, U::IIR_RLS},
    IirCase{0x0B, true, true, true, U::IIR_RDA},    // line status not enabled
    IirCase{0x0F, false, true, true, U::IIR_RDA},
    IirCase{0x0E, false, true, true, U::IIR_THRE},  // received data not enabled
    IirCase{0x0A, true, true, true, U::IIR_THRE},
    IirCase{0x08, true, true, true, U::IIR_MS},
    IirCase{0x07, false, false, true, U::IIR_THRE},
    IirCase{0x05, false, false, true, U::IIR_NO_INT},
    IirCase{0x04, false, true, false, U::IIR_NO_INT},  // data is not a line status error
    IirCase{0x01, false, true, false, U::IIR_RDA},
    IirCase{0x00, true, true, true, U::IIR_NO_INT}));

// A chip with FIFOs would answer this write by setting the top two bits of IIR. Here IIR must read
// 0x01 and then 0x04 with those bits clear.
TEST_F(UartTest, FcrWritesAreIgnoredAndIirHasNoFifoBits) {
    init_8n1(13);
    out(U::FCR, 0xC7);
    EXPECT_EQ(in(U::IIR), 0x01);
    uart.rx_frame_complete('a');
    out(U::IER, 0x01);
    EXPECT_EQ(in(U::IIR), 0x04);
    EXPECT_EQ(in(U::RBR), 'a');
}

// The read returns 0x02 first and clears the cause as a side effect, so the output falls during
// the read and the second read finds nothing.
TEST_F(UartTest, ReadingIirWhileItNamesThrEmptyAcknowledgesThatInterrupt) {
    init_8n1(13);
    out(U::IER, U::IER_THRE);   // THR is empty: enabling the interrupt raises it
    EXPECT_EQ(irq_levels(), (std::vector<bool>{true}));
    EXPECT_EQ(in(U::IIR), 0x02);
    EXPECT_EQ(irq_levels(), (std::vector<bool>{true, false}));
    EXPECT_EQ(in(U::IIR), 0x01);
    EXPECT_EQ(uart.lsr(), 0x60) << "THRE itself stays set";
}

// Both sources are pending at once. Reading IIR acknowledges THR empty just when that is the
// source it names, so the first read, which returns 0x04, must not use it up.
TEST_F(UartTest, ThreInterruptHidesBehindReceivedDataAndSurvivesItsIirRead) {
    init_8n1(13);
    uart.rx_frame_complete('a');
    out(U::IER, U::IER_RDA | U::IER_THRE);
    EXPECT_EQ(in(U::IIR), 0x04);
    EXPECT_EQ(in(U::RBR), 'a');
    EXPECT_EQ(in(U::IIR), 0x02) << "an IIR read naming received data leaves THRE pending";
    EXPECT_EQ(in(U::IIR), 0x01);
}

TEST_F(UartTest, ThrWriteClearsThreInterruptUntilTheByteMovesOn) {
    init_8n1(13);
    out(U::IER, U::IER_THRE);
    // Acknowledges the interrupt raised by enabling it, so the log cleared on the next line starts
    // from a low output.
    in(U::IIR);
    irq.clear();
    run_to(1000);
    out(U::THR, 'a');   // moves into the empty shift register at once: THR is empty again
    EXPECT_EQ(uart.iir(), 0x02);
    // This time the shift register is busy with 'a', so the byte stays in THR and the pending
    // interrupt is withdrawn.
    out(U::THR, 'b');   // waits in THR: no THRE interrupt
    EXPECT_EQ(uart.iir(), 0x01);
    const vtime f = uart.frame_time();
    run_to(1000 + f);   // 'a' done, 'b' moves on: THR empty again
    EXPECT_EQ(uart.iir(), 0x02);
    // The rise from 'a', the fall from 'b', both at 1000, and the rise when 'b' leaves THR one
    // frame later.
    ASSERT_EQ(irq.size(), 3u);
    EXPECT_EQ(irq[0], std::make_pair(vtime{1000}, true));
    EXPECT_EQ(irq[1], std::make_pair(vtime{1000}, false));
    EXPECT_EQ(irq[2], std::make_pair(1000 + f, true));
}

// Enabling the interrupt raises it at once when THR is empty, but here 'b' still waits in THR. The
// rise comes after one frame, when 'a' ends and 'b' moves to the shift register.
TEST_F(UartTest, EnablingThreInterruptWhileThrIsFullWaitsForItToEmpty) {
    init_8n1(13);
    out(U::THR, 'a');
    out(U::THR, 'b');
    out(U::IER, U::IER_THRE);
    EXPECT_FALSE(uart.irq_level());
    run_to(uart.frame_time());
    EXPECT_TRUE(uart.irq_level());
}

// The output is a level, not a pulse per byte, and the log gains an entry when that level changes.
// Three bytes therefore give two rises.
TEST_F(UartTest, ReceivedDataLevelRisesWithDataReadyAndFallsWhenRbrIsRead) {
    init_8n1(13);
    out(U::IER, U::IER_RDA);
    EXPECT_TRUE(irq.empty());
    run_to(500);
    uart.rx_frame_complete('a');
    run_to(600);
    uart.rx_frame_complete('b');   // overrun while high: no change to report
    in(U::LSR);                     // DR is still set: the level stays
    run_to(700);
    EXPECT_EQ(in(U::RBR), 'b');
    run_to(800);
    uart.rx_frame_complete('c');
    const std::vector<std::pair<vtime, bool>> expected{{500, true}, {700, false}, {800, true}};
    EXPECT_EQ(irq, expected);
    out(U::IER, 0x00);   // disabling drops it
    // Time has not moved since 'c' arrived, so the fall carries the same 800.
    EXPECT_EQ(irq.back(), std::make_pair(vtime{800}, false));
}

// OE counts as a line status condition, so the second byte raises the interrupt that the first one
// did not.
TEST_F(UartTest, LineStatusInterruptEndsWithTheLsrRead) {
    init_8n1(13);
    out(U::IER, U::IER_RLS);
    uart.rx_frame_complete('a');
    EXPECT_FALSE(uart.irq_level()) << "plain data is not a line status condition";
    uart.rx_frame_complete('b');
    EXPECT_TRUE(uart.irq_level());
    EXPECT_EQ(in(U::IIR), 0x06);
    EXPECT_TRUE(uart.irq_level()) << "IIR does not acknowledge line status";
    in(U::LSR);
    EXPECT_FALSE(uart.irq_level());
    EXPECT_EQ(irq_levels(), (std::vector<bool>{true, false}));
}

// A break as a handler meets it that asks IIR, reads the register IIR names and asks again:
// BI is a line status condition, ahead of the zero byte it loads, raised only with IER bit 2;
// the LSR read that shows BI clears it, and the zero byte waits for its RBR read.
struct BreakCase {
    // Enabled sources, also used for the test's name, so no two rows may share a value.
    std::uint8_t ier;
    // What IIR must show right after the break, after LSR is read and after RBR is read.
    std::uint8_t iir_first, iir_after_lsr, iir_after_rbr;
};

struct UartBreakTest : UartTest, ::testing::WithParamInterface<BreakCase> {};

TEST_P(UartBreakTest, BreakIsALineStatusConditionAheadOfItsZeroByte) {
    const BreakCase& c = GetParam();
    init_8n1(13);
    out(U::IER, c.ier);
    // Without this read a row that enables THR empty, such as 0x0F, would end with IIR naming that
    // source where nothing is expected.
    in(U::IIR);   // a THR empty interrupt raised by the IER write is not what this is about
    irq.clear();
    run_to(1000);
    uart.rx_break();
    EXPECT_EQ(uart.irq_level(), c.iir_first != U::IIR_NO_INT);
    EXPECT_EQ(in(U::IIR), c.iir_first);
    EXPECT_EQ(in(U::LSR), 0x71) << "DR, BI, THRE, TEMT";
    // Peeked at, so the IIR read that follows sees the state left by the single LSR read.
    EXPECT_EQ(uart.lsr(), 0x61) << "BI is reported once";
    EXPECT_EQ(in(U::IIR), c.iir_after_lsr);
    EXPECT_EQ(in(U::RBR), 0x00);
    EXPECT_EQ(in(U::IIR), c.iir_after_rbr);
    EXPECT_EQ(uart.lsr(), 0x60);
    EXPECT_FALSE(uart.irq_level());
    // With both sources enabled the cause changes from line status to received data, but the
    // output stays high in between. One rise and one fall are expected, both at 1000 because no
    // time passes during the handler's reads.
    if (c.iir_first != U::IIR_NO_INT) EXPECT_EQ(irq, (std::vector<std::pair<vtime, bool>>{{1000, true}, {1000, false}}));
    else EXPECT_TRUE(irq.empty());
}

INSTANTIATE_TEST_SUITE_P(Break, UartBreakTest, ::testing::Values(
    BreakCase{U::IER_RLS | U::IER_RDA, U::IIR_RLS, U::IIR_RDA, U::IIR_NO_INT},
    BreakCase{U::IER_RLS, U::IIR_RLS, U::IIR_NO_INT, U::IIR_NO_INT},   // the zero byte alone raises nothing
    BreakCase{U::IER_RDA, U::IIR_RDA, U::IIR_RDA, U::IIR_NO_INT},      // BI without IER bit 2: only the byte
    BreakCase{0x00, U::IIR_NO_INT, U::IIR_NO_INT, U::IIR_NO_INT},
    BreakCase{0x0F, U::IIR_RLS, U::IIR_RDA, U::IIR_NO_INT}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return "Ier" + std::to_string(info.param.ier); });

// The first break leaves no trace at all, neither BI nor a zero byte. The second, after loopback
// is switched off, gives the full 0x71.
TEST_F(UartTest, ABreakFromTheLineIsNotHeardInLoopback) {
    init_8n1(13);
    out(U::MCR, U::MCR_LOOP);
    uart.rx_break();
    EXPECT_EQ(uart.lsr(), 0x60);
    out(U::MCR, 0x00);
    uart.rx_break();
    EXPECT_EQ(uart.lsr(), 0x71);
}

// ---- Transmit timing --------------------------------------------------------------------

TEST_F(UartTest, OneByteTakesOneFrameThreAtOnceTemtAtTheEnd) {
    init_8n1(13);
    const vtime f = uart.frame_time();
    ASSERT_EQ(f, 5642u);
    // Starting at 100 instead of 0 shows that the frame is timed from the write: the byte is out
    // at 100 + 5642 = 5742.
    run_to(100);
    out(U::THR, 'A');
    EXPECT_EQ(in(U::LSR), 0x20) << "THR empty again, shift register busy";
    EXPECT_TRUE(uart.transmitter_busy());
    // The last tick of the frame: nothing has been sent and TEMT is still clear.
    run_to(100 + f - 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(in(U::LSR), 0x20);
    run_to(100 + f);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].when, 100 + f);
    EXPECT_EQ(sent[0].byte, 'A');
    EXPECT_EQ(uart.last_tx_start(), 100u);
    EXPECT_EQ(in(U::LSR), 0x60);
    EXPECT_FALSE(uart.transmitter_busy());
}

// 'A' moves to the shift register at once, so 'B' fits into THR in the same instant. LSR then goes
// 0x00, 0x20 after one frame and 0x60 after two.
TEST_F(UartTest, BackToBackBytesLeaveOneFrameApartWithThreAndTemtAtExactTimes) {
    init_8n1(13);
    const vtime f = uart.frame_time();
    out(U::THR, 'A');
    out(U::THR, 'B');
    EXPECT_EQ(uart.lsr(), 0x00) << "THR full, shift register busy";
    run_to(f - 1);
    EXPECT_EQ(uart.lsr(), 0x00);
    run_to(f);
    EXPECT_EQ(uart.lsr(), 0x20) << "'B' moved on at once";
    // 'B' starts at the very tick on which 'A' ends, which is what makes the two frames adjoin.
    EXPECT_EQ(uart.last_tx_start(), f);
    run_to(2 * f - 1);
    EXPECT_EQ(uart.lsr(), 0x20);
    run_to(2 * f);
    EXPECT_EQ(uart.lsr(), 0x60);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].when, f);
    EXPECT_EQ(sent[1].when, 2 * f);
    EXPECT_EQ(sent_text(), "AB");
}

// 'A' is already in the shift register and out of reach; 'B' is in THR and is lost to 'C'. Ten
// frames leave ample time for a third byte to appear if one were kept.
TEST_F(UartTest, AWriteWhileThrIsFullReplacesTheWaitingByte) {
    init_8n1(13);
    out(U::THR, 'A');
    out(U::THR, 'B');
    out(U::THR, 'C');
    run_to(10 * uart.frame_time());
    EXPECT_EQ(sent_text(), "AC");
}

TEST_F(UartTest, PolledSenderKeepsTheLineBusyWithoutGaps) {
    // What a polled transmit loop does: wait for THRE, write, repeat.
    init_8n1(13);
    const vtime f = uart.frame_time();
    const std::string text = "ab\r\n";
    std::size_t next = 0;
    run_to(1000);
    while (next < text.size()) {
        // The status read costs no virtual time here. When THRE is clear, time jumps to the next
        // event, the end of the current frame, so THR is refilled on the tick it empties.
        if (in(U::LSR) & U::LSR_THRE) out(U::THR, static_cast<std::uint8_t>(text[next++]));
        else run_to(sched.next_event_time());
    }
    // The loop ends when the last byte is in THR, with two frames still to finish: '\r' at 1000 +
    // 3f and '\n' at 1000 + 4f.
    run_to(sched.next_event_time());
    run_to(sched.next_event_time());
    ASSERT_EQ(sent_text(), text);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].when, 1000 + (i + 1) * f) << i;
    EXPECT_EQ(uart.lsr(), 0x60);
}

// The origin has to move along with its byte from THR to the shift register. If it were kept once
// for the whole UART, a later write would relabel the bytes ahead of it.
TEST_F(UartTest, EachByteCarriesTheOriginOfItsThrWrite) {
    init_8n1(13);
    out(U::THR, 'c', Origin::Console);
    out(U::THR, 'p', Origin::Program);
    run_to(uart.frame_time());
    // 'p' is being shifted out by now, so this write from the other origin overlaps it.
    out(U::THR, 'C', Origin::Console);
    run_to(10 * uart.frame_time());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].origin, Origin::Console);
    EXPECT_EQ(sent[1].origin, Origin::Program);
    EXPECT_EQ(sent[2].origin, Origin::Console);
    EXPECT_EQ(sent_text(), "cpC");
}

TEST_F(UartTest, ADivisorChangeTakesEffectFromTheNextFrame) {
    init_8n1(13);
    out(U::THR, 'a');
    out(U::THR, 'b');
    // The latch write goes to offset 0 under DLAB, so it does not disturb 'b' waiting in THR.
    init_8n1(1);   // while 'a' is on the wire
    const vtime slow = time.frame_time(13), fast = time.frame_time(1);
    run_to(slow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].when, slow);
    // 'a' keeps the length it started with and ends at 5642; 'b' starts then with the new divisor
    // and ends 434 later, at 6076.
    run_to(slow + fast);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].when, slow + fast);
}

TEST_F(UartTest, StatusChangesOfDrAndThreAreReported) {
    std::vector<std::uint8_t> reports;
    uart.on_status_change = [&](std::uint8_t lsr) { reports.push_back(lsr); };
    init_8n1(13);
    out(U::SCR, 1);                // nothing of interest
    uart.rx_frame_complete('a');
    in(U::RBR);
    out(U::THR, 'x');              // THRE clears and sets again within the write: no change
    out(U::THR, 'y');
    run_to(uart.frame_time());
    // In order: 'a' received, 'a' read, THR filled by 'y', THR emptied when 'y' moves on. The
    // write of 'x' also clears TEMT, but that bit is not one of the two reported.
    EXPECT_EQ(reports, (std::vector<std::uint8_t>{0x61, 0x60, 0x00, 0x20}));
}

// ---- Other registers ----------------------------------------------------------------------

TEST_F(UartTest, ScratchKeepsAnyByteAndWritableMasksAreHonoured) {
    out(U::SCR, 0xA5);
    EXPECT_EQ(in(U::SCR), 0xA5);
    out(U::IER, 0xFF);
    EXPECT_EQ(in(U::IER), 0x0F);
    out(U::IER, 0x00);
    // 0xEF leaves bit 4 clear to stay out of loopback, which would change MSR. The top three bits
    // are dropped, leaving 0x0F.
    out(U::MCR, 0xEF);
    EXPECT_EQ(in(U::MCR), 0x0F);
    // Bit 7 of 0x5B is clear, so DLAB stays off.
    out(U::LCR, 0x5B);
    EXPECT_EQ(in(U::LCR), 0x5B);
    out(U::LSR, 0x00);   // status registers ignore writes
    out(U::MSR, 0x00);
    EXPECT_EQ(in(U::LSR), 0x60);
    EXPECT_EQ(in(U::MSR), 0xB0);
}

TEST_F(UartTest, ModemStatusShowsAnAttachedTerminalOutsideLoopback) {
    out(U::MCR, 0x0F);   // DTR, RTS, OUT1, OUT2: the terminal's lines do not depend on them
    EXPECT_EQ(in(U::MSR), 0xB0);
    // No delta bit is set, so enabling the modem interrupt finds no cause. High inputs alone do
    // not raise it.
    out(U::IER, U::IER_MS);
    EXPECT_FALSE(uart.irq_level());
}

// ---- Loopback ---------------------------------------------------------------------------

TEST_F(UartTest, LoopbackSendsTransmittedBytesToTheReceiverInsteadOfTheLine) {
    init_8n1(13);
    out(U::MCR, U::MCR_LOOP);
    out(U::IER, U::IER_RDA);
    run_to(200);
    out(U::THR, 'L');
    run_to(200 + uart.frame_time() - 1);
    EXPECT_FALSE(uart.lsr() & U::LSR_DR);
    // At the end of the frame the byte is in RBR with DR set and the interrupt is up, while
    // on_transmit was not called.
    run_to(200 + uart.frame_time());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(uart.lsr(), 0x61);
    EXPECT_TRUE(uart.irq_level());
    EXPECT_EQ(in(U::RBR), 'L');
    uart.rx_frame_complete('x');   // the line is cut off in loopback
    EXPECT_EQ(uart.lsr(), 0x60);
    out(U::MCR, 0x00);
    uart.rx_frame_complete('y');
    EXPECT_EQ(in(U::RBR), 'y');
}

// The steps build on one another: each delta is measured against the inputs the previous step
// left, so the order of the table matters.
TEST_F(UartTest, LoopbackWiresModemOutputsToInputsWithDeltaBits) {
    struct Step { std::uint8_t mcr; std::uint8_t msr; };
    // Entering loopback with every output off drops CTS, DSR and DCD; raising RTS, DTR,
    // OUT1 and OUT2 brings back CTS, DSR, RI and DCD; dropping OUT1 is RI's trailing edge.
    const Step steps[] = {
        {0x10, 0x0B},                  // DCTS DDSR DDCD, inputs all low
        {0x12, 0x11},                  // RTS -> CTS
        {0x13, 0x32},                  // DTR -> DSR
        {0x17, 0x70},                  // OUT1 -> RI: a rising RI sets no delta
        {0x1F, 0xF8},                  // OUT2 -> DCD
        {0x1B, 0xB4},                  // OUT1 off: trailing edge of RI
        {0x0B, 0xB0},                  // back on the line: the terminal's inputs, unchanged
    };
    for (const auto& s : steps) {
        out(U::MCR, s.mcr);
        EXPECT_EQ(in(U::MSR), s.msr) << "MCR 0x" << std::hex << int(s.mcr);
        // The first read cleared the low four bits, so this one shows the input levels alone. It
        // also makes sure that the next step starts without old deltas.
        EXPECT_EQ(in(U::MSR), s.msr & 0xF0) << "deltas clear once read";
    }
}

// IIR 0x00 is a pending modem status interrupt and 0x01 is none, as bit 0 is low while something
// is pending. The IIR read does not end this one; the MSR read does.
TEST_F(UartTest, ModemStatusInterruptEndsWithTheMsrRead) {
    out(U::IER, U::IER_MS);
    out(U::MCR, U::MCR_LOOP);
    EXPECT_TRUE(uart.irq_level());
    EXPECT_EQ(in(U::IIR), 0x00);
    in(U::MSR);
    EXPECT_FALSE(uart.irq_level());
    EXPECT_EQ(in(U::IIR), 0x01);
}

TEST_F(UartTest, DlabRoutesOffsetZeroWritesToTheLatchNotTheLine) {
    out(U::LCR, 0x80);
    out(U::THR, 0x42);
    // The power-on divisor 12 has a zero high byte, so replacing the low byte gives exactly 0x42.
    EXPECT_EQ(uart.divisor(), 0x42);
    EXPECT_EQ(uart.lsr(), 0x60);
    out(U::LCR, 0x03);
    run_to(100 * uart.frame_time());
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace exboard
