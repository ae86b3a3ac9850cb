// secure_wipe_stack clears what the functions a caller called left in their
// frames, below the caller's: where the AES and GHASH helpers' temporaries
// lie after the code that ran them returns.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/secure_wipe.h"

#if defined(__SANITIZE_ADDRESS__)
#define YV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YV_TEST_ASAN 1
#endif
#endif

namespace {

constexpr unsigned char kMarker = 0xA5;
constexpr size_t kMarkerBytes = 256;
// How far below its frame the looking function reads.
constexpr size_t kLookBelow = 2 * SECURE_WIPE_STACK_BYTES;

// A callee that keeps something in its frame and leaves it there.
__attribute__((noinline)) void LeaveMarker() {
    unsigned char local[kMarkerBytes];
    std::memset(local, kMarker, sizeof local);
    __asm__ __volatile__("" : : "r"(local) : "memory");
}

// Calls LeaveMarker, clears the stack below or not, and then, calling
// nothing more, looks below its own frame for half of the marker.
__attribute__((noinline)) bool MarkerLeftBelow(bool clear) {
    LeaveMarker();
    if (clear) secure_wipe_stack();
    const volatile unsigned char* frame = static_cast<const unsigned char*>(__builtin_frame_address(0));
    size_t run = 0;
    for (size_t i = 1; i <= kLookBelow; ++i) {
        run = frame[-static_cast<ptrdiff_t>(i)] == kMarker ? run + 1 : 0;
        if (run == kMarkerBytes / 2) return true;
    }
    return false;
}

TEST(SecureWipeStack, ClearsWhatTheCalleesLeftBelowTheCallersFrame) {
#ifdef YV_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer keeps locals in fake stacks and poisons the stack around them";
#endif
    // The control: without the clearing, the callee's frame is still there.
    EXPECT_TRUE(MarkerLeftBelow(false));
    EXPECT_FALSE(MarkerLeftBelow(true));
}

}  // namespace
