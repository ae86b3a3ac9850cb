// The fault-injection sweep over the end-to-end road: every ocall the
// enclave makes, in both ways an ocall can fail, and every fault the bridge
// can show, each struck at sampled points of the road (every point with
// YV_FAULT_SWEEP=full). Every run must end in a failure answer or a retry
// that succeeds, never in a crash, a hang, a wrong answer, a leak or a
// secret left in freed memory, and the device must initialise afresh
// afterwards. The table of outcomes is printed (and appended to the file
// YV_FAULT_SWEEP_REPORT names).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/e2e/fault_sweep.h"

namespace {

void Check(const char* title, const std::vector<sweep::FaultKind>& kinds) {
    const sweep::Options options = sweep::OptionsFromEnvironment();
    const sweep::SweepReport report = sweep::RunSweep(kinds, options);
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    const std::string table = report.Table();
    std::printf("%s (%s k)\n%s", title, options.every_k ? "every" : "sampled", table.c_str());
    if (const char* path = std::getenv("YV_FAULT_SWEEP_REPORT")) {
        std::ofstream(path, std::ios::app) << "### " << title << (options.every_k ? " (every k)" : " (sampled k)")
                                           << "\n\n" << table << "\n";
    }
    // Each kind is struck at least once.
    for (const sweep::FaultKind& kind : kinds) {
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
