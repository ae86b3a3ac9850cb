// CByteBuffer: resizing, copying and the rule that every byte it held is
// wiped before the buffer empties, moves or frees its block.
#include "enclave/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/secure_wipe.h"

namespace {

struct Wipe {
    const void* at;
    size_t length;
};
std::vector<Wipe> g_wipes;
void Observe(const void* at, size_t length) { g_wipes.push_back({at, length}); }

class ByteBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        g_wipes.clear();
        secure_wipe_set_observer(Observe);
    }
    void TearDown() override { secure_wipe_set_observer(nullptr); }
    bool Wiped(const void* at, size_t length) const {
        for (const Wipe& w : g_wipes) {
            if (w.at == at && w.length >= length) return true;
        }
        return false;
    }
};

const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(ByteBuffer, ResizeKeepsALargeEnoughBlockInPlace) {
    CByteBuffer b;
    ASSERT_EQ(b.Allocate(64), TRUE);
    ASSERT_NE(b.CopyFrom(kBytes, 8), nullptr);
    const uint8_t* before = b.data();
    ASSERT_EQ(b.Resize(20, 0, TRUE), TRUE);
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(b.capacity(), 20u);  // only the recorded capacity changes
    EXPECT_EQ(b.length(), 20u);
    EXPECT_EQ(std::memcmp(b.data(), kBytes, 8), 0);
}

TEST_F(ByteBuffer, ResizeWithoutKeepMakesTheBlockExactlyTheTarget) {
    CByteBuffer b;
    ASSERT_NE(b.CopyFrom(kBytes, 8), nullptr);
    const uint8_t* old_block = b.data();
    ASSERT_EQ(b.Resize(4, 6, FALSE), TRUE);
    EXPECT_EQ(b.capacity(), 6u);
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(std::memcmp(b.data(), kBytes, 4), 0);
    EXPECT_TRUE(Wiped(old_block, 8));  // the old block was wiped before it was freed
    // Growth keeps the bytes there were.
    ASSERT_EQ(b.Resize(100, 0, TRUE), TRUE);
    EXPECT_EQ(b.capacity(), 100u);
    EXPECT_EQ(std::memcmp(b.data(), kBytes, 4), 0);
}

TEST_F(ByteBuffer, ResizeOfAnEmptyBufferAllocatesZeroes) {
    CByteBuffer b;
    ASSERT_EQ(b.Resize(3, 10, FALSE), TRUE);
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(b.length(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + 10), std::vector<uint8_t>(10, 0));
    CByteBuffer none;
    EXPECT_EQ(none.Resize(0, 0, FALSE), TRUE);
    EXPECT_EQ(none.data(), nullptr);
}

TEST_F(ByteBuffer, CopyFromGrowsOnlyWhenNeeded) {
    CByteBuffer empty;
    EXPECT_EQ(empty.CopyFrom(kBytes, 0), &empty);  // 0 bytes into nothing
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.data(), nullptr);

    CByteBuffer b;
    ASSERT_EQ(b.Allocate(16), TRUE);
    const uint8_t* block = b.data();
    ASSERT_EQ(b.CopyFrom(kBytes, 8), &b);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.length(), 8u);
    uint8_t big[40];
    std::memset(big, 0x5A, sizeof big);
    ASSERT_EQ(b.CopyFrom(big, 40), &b);
    EXPECT_EQ(b.capacity(), 40u);
    EXPECT_EQ(b.length(), 40u);
    EXPECT_TRUE(Wiped(block, 8));
}

TEST_F(ByteBuffer, AssignmentCopiesOrEmpties) {
    CByteBuffer source, target, nothing;
    ASSERT_NE(source.CopyFrom(kBytes, 8), nullptr);
    ASSERT_EQ(target = source, &target);
    EXPECT_EQ(target.length(), 8u);
    EXPECT_EQ(std::memcmp(target.data(), kBytes, 8), 0);
    const uint8_t* block = target.data();
    ASSERT_EQ(target = nothing, &target);
    EXPECT_EQ(target.length(), 0u);
    EXPECT_EQ(target.data(), block);  // emptied, the block kept
    EXPECT_TRUE(Wiped(block, 8));
    EXPECT_EQ(block[0], 0);
}

TEST_F(ByteBuffer, EmptyAndReleaseWipeWhatWasHeld) {
    CByteBuffer b;
    ASSERT_NE(b.CopyFrom(kBytes, 8), nullptr);
    const uint8_t* block = b.data();
    b.Empty();
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 8), std::vector<uint8_t>(8, 0));
    ASSERT_NE(b.CopyFrom(kBytes, 6), nullptr);
    g_wipes.clear();
    b.Release();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(Wiped(block, 6));
    {
        CByteBuffer scoped;
        ASSERT_NE(scoped.CopyFrom(kBytes, 5), nullptr);
        block = scoped.data();
        g_wipes.clear();
    }
    EXPECT_TRUE(Wiped(block, 5));  // the destructor releases
}

}  // namespace
