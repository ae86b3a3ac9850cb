// The fault-injection sweep over the end-to-end road: every ocall the
// enclave makes, in both ways an ocall can fail, and every fault the bridge
// can show, each struck at sampled points of the road. Every run must end in
// a failure answer or a retry that succeeds (or leave no trace at all),
// never in a crash, a hang, a wrong answer, a leak or a secret left in freed
// memory, and the device must initialise afresh afterwards.
//
// Settings for longer runs (environment):
//   YV_FAULT_SWEEP=full          every k, not a sample
//   YV_FAULT_SWEEP_TO_END=1      each run goes on to the end of the road
//   YV_FAULT_SWEEP_PER_KIND=n    sampled runs per kind (3 by default: the first,
//                                a middle and the last step group that the
//                                kind can strike; from the number of groups
//                                on, every group and then more chances in each)
//   YV_FAULT_SWEEP_JOBS=n        faulted runs at once
//   YV_FAULT_SWEEP_VERBOSE=1     one line per run
//   YV_FAULT_SWEEP_ONLY=a,b      only the kinds whose names contain a or b
//   YV_FAULT_SWEEP_REPORT=file   the tables appended to `file`
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/secure_wipe.h"
#include "tests/e2e/fault_sweep.h"
#include "tests/e2e/free_scan.h"

namespace {

void Check(const char* title, const std::vector<sweep::FaultKind>& kinds) {
    const sweep::Options options = sweep::OptionsFromEnvironment();
    const sweep::SweepReport report = sweep::RunSweep(kinds, options);
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    const std::string table = report.Table();
    std::printf("%s (%s k)\n%s", title, options.every_k ? "every" : "sampled", table.c_str());
    if (options.verbose) std::printf("%s", report.Runs().c_str());
    if (const char* path = std::getenv("YV_FAULT_SWEEP_REPORT")) {
        std::ofstream(path, std::ios::app)
            << "### " << title << (options.every_k ? " (every k)" : " (sampled k)") << "\n\n"
            << table << "\n";
    }
    // Each kind is struck at least once.
    for (const sweep::FaultKind& kind : kinds) {
        bool wanted = options.only.empty();
        for (const std::string& part : options.only) wanted |= kind.Name().find(part) != std::string::npos;
        if (!wanted) continue;
        size_t struck = 0;
        for (const sweep::RunResult& run : report.runs) {
            if (run.kind.Name() == kind.Name() && run.outcome != sweep::Outcome::kNotReached) ++struck;
        }
        EXPECT_GT(struck, 0u) << kind.Name() << " never struck";
    }
    for (const sweep::RunResult& run : report.runs) {
        EXPECT_NE(run.outcome, sweep::Outcome::kBad)
            << run.kind.Name() << ", k = " << run.k << " (" << run.step << "): " << run.problem
            << (run.failed_step.empty() ? "" : "; first failure: " + run.failed_step);
        if (run.outcome != sweep::Outcome::kBad) {
            EXPECT_TRUE(run.usable_after) << run.kind.Name() << ", k = " << run.k << " (" << run.step << ")";
        }
    }
}

TEST(FaultSweep, OcallTransitionFailures) {
    std::vector<sweep::FaultKind> kinds;
    for (const sweep::FaultKind& k : sweep::OcallKinds()) {
        if (k.ocall_fault == sim::OcallFault::kTransition) kinds.push_back(k);
    }
    Check("Ocalls failing in transition", kinds);
}

TEST(FaultSweep, OcallHostFailures) {
    std::vector<sweep::FaultKind> kinds;
    for (const sweep::FaultKind& k : sweep::OcallKinds()) {
        if (k.ocall_fault == sim::OcallFault::kHostFailure) kinds.push_back(k);
    }
    Check("Ocalls failing in the host", kinds);
}

TEST(FaultSweep, BridgeTransferFaults) {
    std::vector<sweep::FaultKind> kinds;
    for (const sweep::FaultKind& k : sweep::BridgeKinds()) {
        const auto f = k.bridge_fault;
        if (f == sim::BridgeFault::kFailWrite || f == sim::BridgeFault::kFailRead ||
            f == sim::BridgeFault::kFailControl || f == sim::BridgeFault::kShortRead ||
            f == sim::BridgeFault::kOverReport || f == sim::BridgeFault::kSplitRead) {
            kinds.push_back(k);
        }
    }
    Check("Bridge transfer faults", kinds);
}

TEST(FaultSweep, BridgeReplyAndRecordFaults) {
    std::vector<sweep::FaultKind> kinds;
    for (const sweep::FaultKind& k : sweep::BridgeKinds()) {
        const auto f = k.bridge_fault;
        if (f == sim::BridgeFault::kBadMagic || f == sim::BridgeFault::kStatusZero ||
            f == sim::BridgeFault::kNoReply || f == sim::BridgeFault::kCloseNotify ||
            f == sim::BridgeFault::kCorruptRecord || f == sim::BridgeFault::kTruncateRecord) {
            kinds.push_back(k);
        }
    }
    Check("Bridge reply and record faults", kinds);
}

}  // namespace

namespace {

// Stores the compiler must make, though the block is freed next.
void Put(uint8_t* block, const uint8_t* bytes, size_t n) {
    volatile uint8_t* at = block;
    for (size_t i = 0; i < n; ++i) at[i] = bytes[i];
}

// The instrument itself: a block freed with a secret in it is seen, one
// wiped first is not.
TEST(FreedMemoryScan, SeesASecretFreedWithoutAWipe) {
    const uint8_t secret[24] = {0x3a, 0x91, 0x5e, 0x07, 0xc4, 0x28, 0xbb, 0x6d, 0x12, 0xf0, 0x84, 0x39,
                                0xa7, 0x5c, 0x0e, 0xd3, 0x61, 0x9f, 0x2b, 0xe8, 0x47, 0x76, 0xcd, 0x10};
    free_scan::ForgetAll();
    free_scan::ClearFindings();
    ASSERT_TRUE(free_scan::Watch("test secret", secret, sizeof secret));
    free_scan::Arm(true);
    // Through a pointer the compiler cannot see through: a malloc and free
    // it can see whole may be left out.
    void (*volatile release)(void*) = std::free;
    auto* block = static_cast<uint8_t*>(std::malloc(100));
    ASSERT_NE(block, nullptr);
    Put(block + 40, secret, sizeof secret);
    release(block);
    EXPECT_EQ(free_scan::Findings(), 1u);
    EXPECT_NE(free_scan::FirstFinding().find("test secret at offset 40"), std::string::npos)
        << free_scan::FirstFinding();

    free_scan::ClearFindings();
    block = static_cast<uint8_t*>(std::malloc(100));
    ASSERT_NE(block, nullptr);
    Put(block, secret, sizeof secret);
    secure_wipe(block, 100);
    release(block);
    EXPECT_EQ(free_scan::Findings(), 0u);

    // A block that realloc may move counts as freed with its bytes.
    block = static_cast<uint8_t*>(std::malloc(32));
    ASSERT_NE(block, nullptr);
    Put(block, secret, sizeof secret);
    block = static_cast<uint8_t*>(std::realloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(free_scan::Findings(), 1u);
    secure_wipe(block, 4096);
    release(block);
    EXPECT_EQ(free_scan::Findings(), 1u);
    free_scan::Arm(false);
    free_scan::ForgetAll();
}

}  // namespace
