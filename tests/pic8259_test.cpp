// The 8259A master at register level: edges, priority and masking, EOI, the read-register
// selection, the initialisation sequence and the INT output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/pic8259.h"

namespace exboard {
namespace {

constexpr std::uint16_t CMD = 0, DATA = 1;   // offsets of 0x20 and 0x21

struct PicTest : ::testing::Test {
    Pic8259 pic;
    std::vector<bool> int_changes;
    std::vector<std::string> unmodelled;
    void SetUp() override {
        pic.on_int_change = [this](bool level) { int_changes.push_back(level); };
        pic.on_unmodelled = [this](const std::string& what) { unmodelled.push_back(what); };
    }
    void out(std::uint16_t offset, std::uint8_t value) { pic.write(offset, value, Origin::Program); }
    std::uint8_t in(std::uint16_t offset) { return pic.read(offset); }
    // A short pulse on an input, as a device raising and dropping its line.
    void pulse(int irq) { pic.set_irq(irq, true); pic.set_irq(irq, false); }
    // Puts the given inputs in service, lowest priority first so that each is deliverable.
    void put_in_service(std::initializer_list<int> irqs) {
        for (int irq : irqs) {
            pulse(irq);
            ASSERT_TRUE(pic.interrupt_pending()) << "IR" << irq;
            ASSERT_EQ(pic.acknowledge(), 8 + irq);
        }
    }
};

TEST_F(PicTest, PowerOnStateIsVectorsFromEightAllMasked) {
    EXPECT_EQ(pic.vector_base(), 0x08);
    EXPECT_EQ(pic.imr(), 0xFF);
    EXPECT_EQ(pic.irr(), 0x00);
    EXPECT_EQ(pic.isr(), 0x00);
    EXPECT_EQ(in(DATA), 0xFF);
    EXPECT_EQ(in(CMD), 0x00);   // IRR is selected
    EXPECT_FALSE(pic.interrupt_pending());
    EXPECT_FALSE(pic.initialising());
    EXPECT_FALSE(pic.auto_eoi());
    EXPECT_FALSE(pic.level_triggered());
}

TEST_F(PicTest, ResetPutsEverythingBack) {
    out(DATA, 0x00);
    put_in_service({4});
    pulse(1);
    out(CMD, 0x0B);
    out(CMD, 0x13);
    out(DATA, 0x40);
    out(DATA, 0x03);
    pic.reset();
    EXPECT_EQ(pic.vector_base(), 0x08);
    EXPECT_EQ(pic.imr(), 0xFF);
    EXPECT_EQ(pic.irr(), 0x00);
    EXPECT_EQ(pic.isr(), 0x00);
    EXPECT_FALSE(pic.auto_eoi());
    EXPECT_EQ(in(CMD), 0x00);
}

// ---- Edges ------------------------------------------------------------------------------

enum class Op { High, Low, Ack, Eoi };
struct EdgeCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<bool> irr_after;   // IR3's request bit after each step
};

struct PicEdgeTest : PicTest, ::testing::WithParamInterface<EdgeCase> {};

TEST_P(PicEdgeTest, RequestLatchesOnRisingEdgesOnly) {
    const EdgeCase& c = GetParam();
    ASSERT_EQ(c.ops.size(), c.irr_after.size());
    out(DATA, 0x00);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        switch (c.ops[i]) {
        case Op::High: pic.set_irq(3, true); break;
        case Op::Low: pic.set_irq(3, false); break;
        case Op::Ack: ASSERT_EQ(pic.acknowledge(), 11) << "step " << i; break;
        case Op::Eoi: out(CMD, Pic8259::OCW2_EOI); break;
        }
        EXPECT_EQ((pic.irr() & 0x08) != 0, c.irr_after[i]) << c.name << ", step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, PicEdgeTest, ::testing::Values(
    EdgeCase{"rising edge latches", {Op::High}, {true}},
    EdgeCase{"falling edge does not clear", {Op::High, Op::Low}, {true, true}},
    EdgeCase{"low level never requests", {Op::Low, Op::Low}, {false, false}},
    EdgeCase{"acknowledge clears the request", {Op::High, Op::Ack}, {true, false}},
    EdgeCase{"a line held high does not request again",
             {Op::High, Op::Ack, Op::Eoi, Op::High, Op::High}, {true, false, false, false, false}},
    EdgeCase{"a new rising edge requests again",
             {Op::High, Op::Ack, Op::Eoi, Op::Low, Op::High}, {true, false, false, false, true}},
    EdgeCase{"a pulse while in service is latched for later",
             {Op::High, Op::Low, Op::Ack, Op::High, Op::Low}, {true, true, false, true, true}},
    EdgeCase{"two pulses before acknowledge make one request",
             {Op::High, Op::Low, Op::High, Op::Low, Op::Ack}, {true, true, true, true, false}}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(PicTest, InputNumberOutsideZeroToSevenIsRefusedByName) {
    try {
        pic.set_irq(8, true);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("8"), std::string::npos) << e.what();
    }
    EXPECT_THROW(pic.set_irq(-1, true), std::out_of_range);
    EXPECT_EQ(pic.irr(), 0x00);
}

// ---- Priority and masking ---------------------------------------------------------------

struct PriorityCase {
    std::uint8_t raised;           // inputs pulsed, in no particular order
    std::uint8_t imr;
    std::vector<int> delivered;    // acknowledged in this order, with an EOI after each
};

struct PicPriorityTest : PicTest, ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PicPriorityTest, DeliversUnmaskedRequestsHighestPriorityFirst) {
    const PriorityCase& c = GetParam();
    out(DATA, c.imr);
    for (int irq = 7; irq >= 0; --irq)
        if (c.raised & (1 << irq)) pulse(irq);
    EXPECT_EQ(pic.irr(), c.raised);   // masked requests are latched all the same
    std::vector<int> delivered;
    while (pic.interrupt_pending()) {
        delivered.push_back(pic.acknowledge() - 8);
        out(CMD, Pic8259::OCW2_EOI);
        ASSERT_LE(delivered.size(), 8u);
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(pic.irr(), static_cast<std::uint8_t>(c.raised & c.imr));
    EXPECT_EQ(pic.isr(), 0x00);
}

INSTANTIATE_TEST_SUITE_P(Priority, PicPriorityTest, ::testing::Values(
    PriorityCase{0x00, 0x00, {}},
    PriorityCase{0x11, 0x00, {0, 4}},
    PriorityCase{0xFF, 0x00, {0, 1, 2, 3, 4, 5, 6, 7}},
    PriorityCase{0x11, 0x01, {4}},
    PriorityCase{0xFF, 0xEE, {0, 4}},            // what NUVEK unmasks
    PriorityCase{0x90, 0x00, {4, 7}},
    PriorityCase{0x10, 0xFF, {}},
    PriorityCase{0x80, 0x7F, {7}}));

TEST_F(PicTest, MaskIsAppliedAtDeliveryNotWhenTheRequestArrives) {
    out(DATA, 0xEF & 0xFE);   // IR0 and IR4 open
    out(DATA, 0xFF);          // then everything shut
    pulse(4);
    EXPECT_EQ(pic.irr(), 0x10);
    EXPECT_FALSE(pic.interrupt_pending());
    out(DATA, 0xEF);          // opening it later delivers the request that waited
    EXPECT_TRUE(pic.interrupt_pending());
    EXPECT_EQ(pic.acknowledge(), 0x0C);
    EXPECT_EQ(pic.isr(), 0x10);
    EXPECT_EQ(pic.irr(), 0x00);
}

TEST_F(PicTest, MaskingAPendingRequestWithdrawsTheInterrupt) {
    out(DATA, 0x00);
    pulse(4);
    EXPECT_TRUE(pic.interrupt_pending());
    out(DATA, 0x10);
    EXPECT_FALSE(pic.interrupt_pending());
    EXPECT_EQ(pic.irr(), 0x10);
}

TEST_F(PicTest, HigherPriorityNestsOverAnInServiceLevelLowerWaits) {
    out(DATA, 0x00);
    put_in_service({4});
    pulse(7);
    EXPECT_FALSE(pic.interrupt_pending()) << "IR7 must wait for IR4's EOI";
    pulse(4);
    EXPECT_FALSE(pic.interrupt_pending()) << "the same level waits too";
    pulse(0);
    ASSERT_TRUE(pic.interrupt_pending());
    EXPECT_EQ(pic.acknowledge(), 0x08);
    EXPECT_EQ(pic.isr(), 0x11);
    EXPECT_FALSE(pic.interrupt_pending());
    out(CMD, Pic8259::OCW2_EOI);   // ends IR0, the highest in service
    EXPECT_EQ(pic.isr(), 0x10);
    EXPECT_FALSE(pic.interrupt_pending());
    out(CMD, Pic8259::OCW2_EOI);   // ends IR4: its second request comes next, then IR7
    EXPECT_EQ(pic.isr(), 0x00);
    EXPECT_EQ(pic.acknowledge(), 0x0C);
    out(CMD, Pic8259::OCW2_EOI);
    EXPECT_EQ(pic.acknowledge(), 0x0F);
}

TEST_F(PicTest, AMaskedLevelInServiceStillBlocksLowerOnesWithoutSpecialMaskMode) {
    out(DATA, 0x00);
    put_in_service({4});
    out(DATA, 0x10);
    pulse(6);
    EXPECT_FALSE(pic.interrupt_pending());
    out(CMD, 0x68);   // OCW3: set special mask mode
    EXPECT_TRUE(pic.special_mask());
    EXPECT_TRUE(pic.interrupt_pending());
    EXPECT_EQ(pic.acknowledge(), 0x0E);
    out(CMD, 0x48);   // OCW3: reset special mask mode
    EXPECT_FALSE(pic.special_mask());
}

TEST_F(PicTest, AcknowledgeWithoutARequestIsSpuriousIrSeven) {
    out(DATA, 0x00);
    put_in_service({2});
    EXPECT_EQ(pic.acknowledge(), 0x0F);
    EXPECT_EQ(pic.isr(), 0x04) << "a spurious acknowledge puts nothing in service";
    EXPECT_EQ(pic.irr(), 0x00);
}

// ---- End of interrupt -------------------------------------------------------------------

struct EoiCase {
    std::vector<int> in_service;   // put in service in this order
    std::uint8_t ocw2;
    std::uint8_t isr_after;
    std::vector<int> reported;     // what on_eoi was told: the level whose service ended, -1 none
};

struct PicEoiTest : PicTest, ::testing::WithParamInterface<EoiCase> {};

TEST_P(PicEoiTest, EndOfInterruptClearsTheRightInServiceBit) {
    const EoiCase& c = GetParam();
    out(DATA, 0x00);
    for (int irq : c.in_service) put_in_service({irq});
    std::vector<int> reported;
    pic.on_eoi = [&](int level, std::uint8_t ocw2) {
        reported.push_back(level);
        EXPECT_EQ(ocw2, c.ocw2);
    };
    out(CMD, c.ocw2);
    EXPECT_EQ(pic.isr(), c.isr_after) << "OCW2 0x" << std::hex << int(c.ocw2);
    EXPECT_EQ(reported, c.reported) << "OCW2 0x" << std::hex << int(c.ocw2);
}

INSTANTIATE_TEST_SUITE_P(Eoi, PicEoiTest, ::testing::Values(
    EoiCase{{4}, 0x20, 0x00, {4}},        // non-specific
    EoiCase{{7, 4, 0}, 0x20, 0x90, {0}},  // non-specific ends the highest in service
    EoiCase{{}, 0x20, 0x00, {-1}},        // nothing in service: nothing happens
    EoiCase{{7, 4, 0}, 0x64, 0x81, {4}},  // specific EOI for IR4 leaves IR0 in service
    EoiCase{{7, 4}, 0x67, 0x10, {7}},
    EoiCase{{4}, 0x63, 0x10, {-1}},       // specific EOI for a level not in service
    EoiCase{{7, 4}, 0x40, 0x90, {}},      // no operation
    EoiCase{{4}, 0x00, 0x10, {}},         // rotate in AEOI mode (clear): no EOI
    EoiCase{{7, 4}, 0xA0, 0x80, {4}},     // rotate on non-specific EOI: the EOI is done
    EoiCase{{7, 4}, 0xE7, 0x10, {7}}));   // rotate on specific EOI: the EOI is done

TEST_F(PicTest, RotationIsReportedOnceAsNotModelled) {
    out(DATA, 0x00);
    put_in_service({5});
    out(CMD, 0xA0);
    out(CMD, 0xC3);   // set priority
    ASSERT_EQ(unmodelled.size(), 1u);
    EXPECT_NE(unmodelled[0].find("rotation"), std::string::npos) << unmodelled[0];
    // Priority stayed fixed: IR0 still beats IR1.
    pulse(1);
    pulse(0);
    EXPECT_EQ(pic.acknowledge(), 0x08);
}

TEST_F(PicTest, EoiEnablesTheRequestThatWaitedBehindIt) {
    out(DATA, 0x00);
    put_in_service({4});
    pulse(5);
    EXPECT_FALSE(pic.interrupt_pending());
    out(CMD, 0x20);
    EXPECT_TRUE(pic.interrupt_pending());
}

// ---- Reading IRR and ISR ----------------------------------------------------------------

TEST_F(PicTest, Ocw3SelectsWhichRegisterOffsetZeroReads) {
    out(DATA, 0x00);
    put_in_service({4});
    pulse(6);
    EXPECT_EQ(in(CMD), 0x40);   // IRR by default
    out(CMD, 0x0B);              // read ISR
    EXPECT_EQ(in(CMD), 0x10);
    EXPECT_EQ(in(CMD), 0x10);    // the selection stays
    out(CMD, 0x08);              // RR clear: the selection is left alone
    EXPECT_EQ(in(CMD), 0x10);
    out(CMD, 0x0A);              // read IRR
    EXPECT_EQ(in(CMD), 0x40);
    EXPECT_EQ(in(DATA), 0x00);   // offset 1 always reads IMR
    out(DATA, 0xA5);
    EXPECT_EQ(in(DATA), 0xA5);
}

TEST_F(PicTest, PollCommandMakesTheNextReadAnAcknowledge) {
    out(DATA, 0x00);
    pulse(3);
    pulse(6);
    out(CMD, 0x0C);   // OCW3 poll
    EXPECT_EQ(in(CMD), 0x83);
    EXPECT_EQ(pic.isr(), 0x08);
    EXPECT_EQ(pic.irr(), 0x40);
    EXPECT_EQ(in(CMD), 0x40) << "only one read is a poll";
    out(CMD, 0x0C);
    EXPECT_EQ(in(CMD), 0x00) << "IR6 waits behind IR3 in service: no interrupt";
}

// ---- Initialisation ---------------------------------------------------------------------

struct InitCase {
    const char* name;
    std::vector<std::uint8_t> words;   // ICW1 at offset 0, the rest at offset 1
    std::uint8_t vector_base;
    bool auto_eoi;
    bool level_triggered;
    bool reports_unmodelled;
};

struct PicInitTest : PicTest, ::testing::WithParamInterface<InitCase> {};

TEST_P(PicInitTest, SequenceSetsTheModeAndEndsWhereExpected) {
    const InitCase& c = GetParam();
    out(DATA, 0x5A);
    out(CMD, c.words[0]);
    EXPECT_TRUE(pic.initialising());
    EXPECT_EQ(pic.imr(), 0x00) << "ICW1 clears the mask";
    for (std::size_t i = 1; i < c.words.size(); ++i) {
        ASSERT_TRUE(pic.initialising()) << c.name << ": ended before word " << i;
        out(DATA, c.words[i]);
    }
    EXPECT_FALSE(pic.initialising()) << c.name;
    EXPECT_EQ(pic.vector_base(), c.vector_base) << c.name;
    EXPECT_EQ(pic.auto_eoi(), c.auto_eoi) << c.name;
    EXPECT_EQ(pic.level_triggered(), c.level_triggered) << c.name;
    EXPECT_EQ(!unmodelled.empty(), c.reports_unmodelled) << c.name;
    EXPECT_EQ(pic.imr(), 0x00) << "no initialisation word may land in IMR";
    // The next write at offset 1 is OCW1 again.
    out(DATA, 0xFB);
    EXPECT_EQ(pic.imr(), 0xFB);
    // Vectors come from the new base.
    pic.set_irq(2, true);
    ASSERT_TRUE(pic.interrupt_pending());
    EXPECT_EQ(pic.acknowledge(), c.vector_base + 2);
}

INSTANTIATE_TEST_SUITE_P(Init, PicInitTest, ::testing::Values(
    InitCase{"PC master: cascade, ICW3 and ICW4", {0x11, 0x08, 0x04, 0x01}, 0x08, false, false, false},
    InitCase{"single, ICW4, vectors from 0x20", {0x13, 0x20, 0x01}, 0x20, false, false, false},
    InitCase{"ICW2's low three bits are ignored", {0x13, 0x4F, 0x01}, 0x48, false, false, false},
    InitCase{"automatic EOI", {0x13, 0x08, 0x03}, 0x08, true, false, false},
    InitCase{"single without ICW4", {0x12, 0x70}, 0x70, false, false, true},
    InitCase{"ICW4 in MCS-80 mode", {0x13, 0x08, 0x00}, 0x08, false, false, true},
    InitCase{"level-triggered", {0x1B, 0x08, 0x01}, 0x08, false, true, false}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(PicTest, Icw1ClearsRequestsServiceAndReadSelection) {
    out(DATA, 0x00);
    put_in_service({4});
    pulse(6);
    out(CMD, 0x0B);
    out(CMD, 0x13);
    EXPECT_EQ(pic.irr(), 0x00);
    EXPECT_EQ(pic.isr(), 0x00);
    out(DATA, 0x08);
    out(DATA, 0x01);
    pulse(5);
    EXPECT_EQ(in(CMD), 0x20) << "reads select IRR again after ICW1";
}

TEST_F(PicTest, ALineHeldHighThroughInitialisationMustRiseAgain) {
    pic.set_irq(1, true);
    out(CMD, 0x13);
    out(DATA, 0x08);
    out(DATA, 0x01);
    pic.set_irq(1, true);
    EXPECT_FALSE(pic.interrupt_pending());
    pic.set_irq(1, false);
    pic.set_irq(1, true);
    EXPECT_TRUE(pic.interrupt_pending());
    EXPECT_EQ(pic.acknowledge(), 0x09);
}

TEST_F(PicTest, AutomaticEoiLeavesNothingInService) {
    out(CMD, 0x13);
    out(DATA, 0x08);
    out(DATA, 0x03);
    pulse(4);
    EXPECT_EQ(pic.acknowledge(), 0x0C);
    EXPECT_EQ(pic.isr(), 0x00);
    pulse(7);
    EXPECT_TRUE(pic.interrupt_pending()) << "IR7 need not wait for an EOI of IR4";
}

TEST_F(PicTest, LevelTriggeredRequestFollowsTheLine) {
    out(CMD, 0x1B);
    out(DATA, 0x08);
    out(DATA, 0x01);
    pic.set_irq(3, true);
    EXPECT_EQ(pic.irr(), 0x08);
    EXPECT_EQ(pic.acknowledge(), 0x0B);
    EXPECT_EQ(pic.irr(), 0x08) << "still high, still requesting";
    pic.set_irq(3, false);
    EXPECT_EQ(pic.irr(), 0x00);
    out(CMD, 0x20);
    EXPECT_FALSE(pic.interrupt_pending());
}

TEST_F(PicTest, CommandsAtOffsetZeroDuringInitialisationDoNotDisturbTheSequence) {
    out(CMD, 0x11);
    out(DATA, 0x20);
    out(CMD, 0x0B);   // an OCW3 between ICW2 and ICW3
    out(DATA, 0x04);
    out(DATA, 0x01);
    EXPECT_FALSE(pic.initialising());
    EXPECT_EQ(pic.vector_base(), 0x20);
    EXPECT_EQ(pic.imr(), 0x00);
}

// ---- INT output ---------------------------------------------------------------------------

TEST_F(PicTest, IntOutputIsReportedOnChangesOnly) {
    out(DATA, 0xEE);
    EXPECT_TRUE(int_changes.empty());
    pic.set_irq(4, true);
    pic.set_irq(0, true);   // still high: no new report
    EXPECT_EQ(int_changes, (std::vector<bool>{true}));
    EXPECT_EQ(pic.acknowledge(), 0x08);   // IR4 waits behind IR0 in service
    EXPECT_EQ(int_changes, (std::vector<bool>{true, false}));
    out(CMD, 0x20);                       // IR4 comes through
    EXPECT_EQ(int_changes, (std::vector<bool>{true, false, true}));
    out(DATA, 0xFF);                      // masked away
    EXPECT_EQ(int_changes, (std::vector<bool>{true, false, true, false}));
    out(DATA, 0xEE);
    EXPECT_EQ(pic.acknowledge(), 0x0C);
    EXPECT_EQ(int_changes, (std::vector<bool>{true, false, true, false, true, false}));
}

}  // namespace
}  // namespace exboard
