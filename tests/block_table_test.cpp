// The table of decoded blocks: a block is decoded once and again only when its bytes change,
// and the bound on the blocks kept never forgets the running one.
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/block_table.h"

namespace exboard {
namespace {

class BlockTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_16, &cs_), CS_ERR_OK);
        cs_option(cs_, CS_OPT_DETAIL, CS_OPT_ON);
        table_.attach(memory_.data(), static_cast<std::uint32_t>(memory_.size()), cs_);
    }
    void TearDown() override { cs_close(&cs_); }
    void put(std::uint32_t at, std::vector<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), memory_.begin() + at);
    }
    Block* find(std::uint32_t start, std::uint32_t size, bool* fresh, bool* rewritten) {
        return table_.find(start, size, running_, fresh, rewritten);
    }

    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(0x20000, 0x90);
    csh cs_ = 0;
    BlockTable table_;
    Block* running_ = nullptr;
};

TEST_F(BlockTableTest, DecodesABlockOnceAndAgainWhenItsBytesChange) {
    put(0x100, {0x90, 0x40, 0xE4, 0x60});   // nop; inc ax; in al, 60h
    bool fresh = false, rewritten = false;
    Block* b = find(0x100, 4, &fresh, &rewritten);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(b->count(), 3u);
    EXPECT_EQ(b->last(), 0x102u);
    EXPECT_EQ(b->kinds[2] & Block::KIND_IO, Block::KIND_IO);
    EXPECT_EQ(b->index_of(0x102), 2u);
    EXPECT_EQ(b->index_of(0x104), 3u);   // past its end
    EXPECT_EQ(table_.recent(0x100, 4), nullptr);   // not until it is made recent
    table_.set_recent(0x100, b);
    EXPECT_EQ(table_.recent(0x100, 4), b);
    EXPECT_EQ(find(0x100, 4, &fresh, &rewritten), b);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(table_.decoded(), 1u);

    put(0x100, {0xB8, 0x01, 0x00, 0x90});   // mov ax, 1; nop
    EXPECT_EQ(table_.recent(0x100, 4), nullptr) << "its code changed";
    EXPECT_EQ(find(0x100, 4, &fresh, &rewritten), b);
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(b->count(), 2u);
    EXPECT_EQ(b->kinds[0] & Block::KIND_IO, 0);
    EXPECT_EQ(table_.decoded(), 2u);
}

// Each byte of a recent block's code is looked at, whatever the block's length, and none
// beside it: a store just before or after a block (a loop's own variable) leaves it recent.
TEST_F(BlockTableTest, ARecentBlockIsFoundChangedByAnyByteOfItsCodeAndNoOther) {
    const std::uint32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 40};
    std::uint32_t start = 0x1000;
    for (std::uint32_t size : sizes) {
        SCOPED_TRACE("a block of " + std::to_string(size) + " bytes");
        for (std::uint32_t i = 0; i < size; ++i) memory_[start + i] = static_cast<std::uint8_t>(0x40 + i % 8);   // inc r16
        bool fresh = false, rewritten = false;
        Block* b = find(start, size, &fresh, &rewritten);
        ASSERT_NE(b, nullptr);
        table_.set_recent(start, b);
        ASSERT_EQ(table_.recent(start, size), b);
        for (std::uint32_t at = start - 8; at < start + size + 8; ++at) {
            memory_[at] ^= 0x01;
            const bool inside = at >= start && at < start + size;
            EXPECT_EQ(table_.recent(start, size), inside ? nullptr : b) << "byte " << int(at - start) << " changed";
            memory_[at] ^= 0x01;
        }
        EXPECT_EQ(table_.recent(start, size), b);
        EXPECT_EQ(table_.recent(start, size + 1), nullptr) << "another length";
        start += 0x100;
    }
}

// The recent slots compare a word that ends where the block does: one that starts in memory's
// first bytes is never made recent, and the full look-up still sees its code change.
TEST_F(BlockTableTest, ABlockAtTheStartOfMemoryIsLookedUpInFull) {
    put(0, {0x40, 0x43, 0x90});   // inc ax; inc bx; nop
    bool fresh = false, rewritten = false;
    Block* b = find(0, 3, &fresh, &rewritten);
    ASSERT_NE(b, nullptr);
    table_.set_recent(0, b);
    EXPECT_EQ(table_.recent(0, 3), nullptr);
    EXPECT_EQ(find(0, 3, &fresh, &rewritten), b);
    EXPECT_FALSE(fresh);
    put(2, {0x41});   // inc cx
    EXPECT_EQ(find(0, 3, &fresh, &rewritten), b);
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(b->count(), 3u);
}

TEST_F(BlockTableTest, RefusesABlockOutsideMemory) {
    bool fresh = true, rewritten = true;
    EXPECT_EQ(find(0x1FFFE, 4, &fresh, &rewritten), nullptr);
    EXPECT_EQ(find(0x20000, 1, &fresh, &rewritten), nullptr);
    EXPECT_EQ(find(0x100, 0, &fresh, &rewritten), nullptr);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(table_.kept(), 0u);
}

TEST_F(BlockTableTest, AFullTableForgetsEveryBlockButTheRunningOne) {
    bool fresh = false, rewritten = false;
    running_ = find(0x100, 2, &fresh, &rewritten);
    ASSERT_NE(running_, nullptr);
    Block* const running = running_;
    for (std::uint32_t i = 1; i < BlockTable::MAX_KEPT; ++i) ASSERT_NE(find(0x100 + i * 8, 2, &fresh, &rewritten), nullptr);
    EXPECT_EQ(table_.kept(), BlockTable::MAX_KEPT);
    // One more: the table is emptied first, all but the running block.
    ASSERT_NE(find(0x100 + BlockTable::MAX_KEPT * 8, 2, &fresh, &rewritten), nullptr);
    EXPECT_EQ(table_.kept(), 2u);
    EXPECT_EQ(running_, running);
    EXPECT_EQ(find(0x100, 2, &fresh, &rewritten), running);
    EXPECT_FALSE(fresh) << "the running block was kept as it was";

    // A running block the table does not hold is let go.
    Block stranger;
    Block* outside = &stranger;
    table_.forget_all(outside);
    EXPECT_EQ(outside, nullptr);
    EXPECT_EQ(table_.kept(), 0u);
}

}  // namespace
}  // namespace exboard
