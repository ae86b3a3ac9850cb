// CByteBuffer: resizing, copying and the rule that every byte it held is
// wiped before the buffer empties, moves or frees its block.
#include "enclave/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/secure_wipe.h"

namespace {

// One call reported to the wipe observer: where the wipe started and how many bytes it covered.
struct Wipe {
    const void* at;
    size_t length;
};
// Every wipe reported since the last clear. Tests clear it just before the step they check, so
// wipes from setting up the buffer cannot satisfy a check.
std::vector<Wipe> g_wipes;
void Observe(const void* at, size_t length) { g_wipes.push_back({at, length}); }

// SetUp routes every secure wipe to Observe, and TearDown unhooks it after each test, so g_wipes
// only grows while a test runs.
class ByteBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        g_wipes.clear();
        secure_wipe_set_observer(Observe);
    }
    void TearDown() override { secure_wipe_set_observer(nullptr); }
    // True when some recorded wipe began at exactly `at` and covered at least `length` bytes. A
    // wipe starting inside the block does not count, but one longer than asked does: a wipe of
    // {block, 64} satisfies Wiped(block, 8).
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
    // With 0 as the second argument the capacity follows the length, here 20. The 64-byte block
    // already fits, so it is not reallocated.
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
    // Without keep the block is reallocated to exactly the capacity given (6), while the length
    // becomes 4, so only the first four copied bytes survive.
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
    // All ten bytes are zero, including the seven past the length.
    EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + 10), std::vector<uint8_t>(10, 0));
    CByteBuffer none;
    // A zero-length resize of a buffer with no block succeeds and still allocates nothing.
    EXPECT_EQ(none.Resize(0, 0, FALSE), TRUE);
    EXPECT_EQ(none.data(), nullptr);
}

TEST_F(ByteBuffer, CopyFromGrowsOnlyWhenNeeded) {
    CByteBuffer empty;
    // Copying zero bytes into a buffer with no block returns the buffer itself rather than
    // nullptr, and leaves it unallocated.
    EXPECT_EQ(empty.CopyFrom(kBytes, 0), &empty);  // 0 bytes into nothing
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.data(), nullptr);

    CByteBuffer b;
    ASSERT_EQ(b.Allocate(16), TRUE);
    const uint8_t* block = b.data();
    ASSERT_EQ(b.CopyFrom(kBytes, 8), &b);
    // Eight bytes fit in the 16-byte block, so the copy lands in place.
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.length(), 8u);
    uint8_t big[40];
    std::memset(big, 0x5A, sizeof big);
    // Forty bytes do not fit, so the block is replaced by one of exactly 40, and the old one must
    // have been wiped first.
    ASSERT_EQ(b.CopyFrom(big, 40), &b);
    EXPECT_EQ(b.capacity(), 40u);
    EXPECT_EQ(b.length(), 40u);
    EXPECT_TRUE(Wiped(block, 8));
}

TEST_F(ByteBuffer, AssignmentCopiesOrEmpties) {
    CByteBuffer source, target, nothing;
    ASSERT_NE(source.CopyFrom(kBytes, 8), nullptr);
    // Assignment here yields a pointer to the target, which is why it is compared with &target.
    ASSERT_EQ(target = source, &target);
    EXPECT_EQ(target.length(), 8u);
    EXPECT_EQ(std::memcmp(target.data(), kBytes, 8), 0);
    const uint8_t* block = target.data();
    ASSERT_EQ(target = nothing, &target);
    EXPECT_EQ(target.length(), 0u);
    EXPECT_EQ(target.data(), block);  // emptied, the block kept
    EXPECT_TRUE(Wiped(block, 8));
    // Reading the kept block after the buffer was emptied shows the wipe actually zeroed the
    // bytes.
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
    // Cleared so that only Release's own wipe can satisfy the check below.
    g_wipes.clear();
    b.Release();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(Wiped(block, 6));
    {
        CByteBuffer scoped;
        ASSERT_NE(scoped.CopyFrom(kBytes, 5), nullptr);
        block = scoped.data();
        // Cleared inside the scope, so the only wipe left to find is the destructor's.
        g_wipes.clear();
    }
    EXPECT_TRUE(Wiped(block, 5));  // the destructor releases
}

// A block is wiped whole, not over the length alone: the device's writers
// fill blocks through data() without moving the length (a boot-scan read
// that fails part way, a seal, an unseal), and a shorter copy leaves the
// tail of a longer one behind it.
TEST_F(ByteBuffer, EveryByteOfTheBlockIsWipedNotOnlyTheLength) {
    uint8_t long_bytes[40];
    // The bytes are non-zero, so any byte the wipe missed shows up against `zeros`.
    for (size_t i = 0; i < sizeof long_bytes; ++i) long_bytes[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<uint8_t> zeros(64, 0);
    struct Case {
        const char* name;
        void (*fill)(CByteBuffer&, const uint8_t*);
        void (*finish)(CByteBuffer&);
    };
    const Case cases[] = {
        {"raw write, length 0, emptied",
         [](CByteBuffer& b, const uint8_t* bytes) { std::memcpy(b.data(), bytes, 40); },
         [](CByteBuffer& b) { b.Empty(); }},
        {"raw write, length 0, released",
         [](CByteBuffer& b, const uint8_t* bytes) { std::memcpy(b.data(), bytes, 40); },
         [](CByteBuffer& b) { b.Release(); }},
        {"shorter copy over a longer one, released",
         [](CByteBuffer& b, const uint8_t* bytes) {
             b.CopyFrom(bytes, 40);
             b.CopyFrom(kBytes, 8);
         },
         [](CByteBuffer& b) { b.Release(); }},
        {"recorded capacity shrunk, then emptied",
         [](CByteBuffer& b, const uint8_t* bytes) {
             b.CopyFrom(bytes, 40);
             // The recorded capacity drops to 8, while the 64-byte block still holds bytes 8 to 39
             // of the first copy.
             b.Resize(8, 0, TRUE);
         },
         [](CByteBuffer& b) { b.Empty(); }},
        {"recorded capacity shrunk, then grown (the block moves)",
         [](CByteBuffer& b, const uint8_t* bytes) {
             b.CopyFrom(bytes, 40);
             b.Resize(8, 0, TRUE);
         },
         [](CByteBuffer& b) { b.Resize(100, 0, TRUE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CByteBuffer b;
        // Every case starts from a 64-byte block, and the check asks for all 64 bytes wiped, past
        // both the length and the recorded capacity.
        ASSERT_EQ(b.Allocate(64), TRUE);
        const uint8_t* block = b.data();
        c.fill(b, long_bytes);
        g_wipes.clear();
        c.finish(b);
        EXPECT_TRUE(Wiped(block, 64));
        // The last case moves the block and frees the old one, so its contents are read only when
        // the buffer still holds it.
        if (b.data() == block) {
            EXPECT_EQ(std::vector<uint8_t>(block, block + 64), zeros);
        }
    }

    // A shorter copy wipes the rest of what the block held at once: the
    // block now serves other bytes.
    CByteBuffer b;
    ASSERT_NE(b.CopyFrom(long_bytes, 40), nullptr);
    ASSERT_NE(b.CopyFrom(kBytes, 8), nullptr);
    EXPECT_EQ(std::memcmp(b.data(), kBytes, 8), 0);
    // Bytes 8 to 39 are zero straight after the shorter copy, not only once the buffer is emptied
    // or released.
    EXPECT_EQ(std::vector<uint8_t>(b.data() + 8, b.data() + 40), std::vector<uint8_t>(32, 0));
}

}  // namespace
