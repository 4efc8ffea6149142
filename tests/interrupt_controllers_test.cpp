// The master and slave 8259A as the 386 EX wires them: the slave on the master's IR2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/interrupt_controllers.h"

namespace exboard {
namespace {

struct CascadeTest : ::testing::Test {
    InterruptControllers pics;
    std::vector<bool> intr;

    void SetUp() override { pics.on_int_change = [this](bool level) { intr.push_back(level); }; }
    void out(Pic8259& pic, int offset, std::uint8_t v) { pic.write(static_cast<std::uint16_t>(offset), v, Origin::Program); }
    void unmask_all() {
        out(pics.master, 1, 0x00);
        out(pics.slave, 1, 0x00);
    }
    void pulse(int line) {
        pics.set_irq(line, true);
        pics.set_irq(line, false);
    }
};

TEST_F(CascadeTest, TheBiosLeavesBothInitialisedAndMasked) {
    EXPECT_EQ(pics.master.vector_base(), 0x08);
    EXPECT_EQ(pics.slave.vector_base(), 0x70);
    EXPECT_TRUE(pics.master.cascades(2));
    EXPECT_FALSE(pics.master.cascades(3));
    EXPECT_EQ(pics.slave.icw3(), 0x02);
    pulse(10);
    EXPECT_FALSE(pics.interrupt_pending());   // masked at the slave
}

TEST_F(CascadeTest, ASlaveRequestReachesTheCpuWithTheSlavesVectorAndNeedsBothEois) {
    unmask_all();
    pulse(10);   // slave IR2 (TMROUT1 on this chip)
    ASSERT_TRUE(pics.interrupt_pending());
    EXPECT_EQ(pics.acknowledge(), 0x72);
    EXPECT_EQ(pics.last_acknowledged(), 10);
    EXPECT_EQ(pics.master.isr(), 0x04);
    EXPECT_EQ(pics.slave.isr(), 0x04);
    out(pics.slave, 0, Pic8259::OCW2_EOI);
    out(pics.master, 0, Pic8259::OCW2_EOI);
    EXPECT_EQ(pics.master.isr(), 0);
    EXPECT_EQ(pics.slave.isr(), 0);
    pulse(10);
    ASSERT_TRUE(pics.interrupt_pending());
    EXPECT_EQ(pics.acknowledge(), 0x72);
}

TEST_F(CascadeTest, WithoutTheSlaveEoiTheSecondSlaveInterruptNeverComes) {
    unmask_all();
    pulse(10);
    ASSERT_EQ(pics.acknowledge(), 0x72);
    out(pics.master, 0, Pic8259::OCW2_EOI);   // the master's only
    pulse(10);
    EXPECT_FALSE(pics.interrupt_pending());   // held in the slave: its IR2 still in service
    EXPECT_EQ(pics.slave.irr() & 0x04, 0x04);
    pulse(11);                                // a lower slave level is blocked as well
    EXPECT_FALSE(pics.interrupt_pending());
    pulse(9);                                 // a higher one still gets through
    ASSERT_TRUE(pics.interrupt_pending());
    EXPECT_EQ(pics.acknowledge(), 0x71);
}

TEST_F(CascadeTest, WithoutTheMasterEoiTheMastersLowerLevelsStayBlocked) {
    unmask_all();
    pulse(10);
    ASSERT_EQ(pics.acknowledge(), 0x72);
    out(pics.slave, 0, Pic8259::OCW2_EOI);    // the slave's only
    pulse(4);                                 // the serial unit, below IR2
    EXPECT_FALSE(pics.interrupt_pending());
    pulse(0);                                 // the tick, above it
    ASSERT_TRUE(pics.interrupt_pending());
    EXPECT_EQ(pics.acknowledge(), 0x08);
    EXPECT_EQ(pics.last_acknowledged(), 0);
}

TEST_F(CascadeTest, AProgramsOwnInitialisationWorksAndAWrongSlaveIdAnswersNothing) {
    const std::uint8_t master_init[] = {0x11, 0x20, 0x04, 0x01};
    const std::uint8_t slave_init[] = {0x11, 0x28, 0x02, 0x01};
    out(pics.master, 0, master_init[0]);
    for (int i = 1; i < 4; ++i) out(pics.master, 1, master_init[i]);
    out(pics.slave, 0, slave_init[0]);
    for (int i = 1; i < 4; ++i) out(pics.slave, 1, slave_init[i]);
    pulse(15);
    ASSERT_TRUE(pics.interrupt_pending());
    EXPECT_EQ(pics.acknowledge(), 0x2F);
    out(pics.slave, 0, Pic8259::OCW2_EOI);
    out(pics.master, 0, Pic8259::OCW2_EOI);

    out(pics.slave, 0, 0x11);
    out(pics.slave, 1, 0x28);
    out(pics.slave, 1, 0x05);   // an ID the master never puts on the cascade lines
    out(pics.slave, 1, 0x01);
    pulse(15);
    ASSERT_TRUE(pics.interrupt_pending());
    EXPECT_EQ(pics.acknowledge(), 0xFF);
    EXPECT_EQ(pics.last_acknowledged(), -1);
}

TEST_F(CascadeTest, TheCascadeLineIsNotADevicesToDrive) {
    EXPECT_THROW(pics.set_irq(2, true), std::out_of_range);
    EXPECT_THROW(pics.set_irq(16, true), std::out_of_range);
}

}  // namespace
}  // namespace exboard
