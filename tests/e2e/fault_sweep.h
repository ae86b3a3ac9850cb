// The fault-injection sweep: the end-to-end road (create, initialise,
// calibrate, enrol, commit, verify, finalise, destroy) run once per
// injection point, with one ocall or one bridge chance failing.
//
// How a sweep runs. A census pass runs the road without faults and counts,
// step by step, every ocall and every chance each bridge fault has (bulk
// writes, control packets, reads, reads that bring data, replies, TLS
// records). A second pass runs the road again and, before each step, forks
// one child per injection that lands in that step: the child inherits the
// device as the road left it, arms its one fault and carries on as a host
// driver would (a failed step is tried once more), to the end of the
// stretch of the road the step belongs to (or of the whole road). Then,
// with the faults gone, it checks that a fresh initialisation succeeds and
// a capture is taken, destroys the device, and checks that nothing leaked
// (host memory, host-window blocks and, under AddressSanitizer, the heap),
// that no freed block held a secret and that the sensor driver's frames
// hold nothing of the finger. The child reports one record to
// the parent through a pipe; a child that crashes, trips a sanitizer or
// hangs reports nothing, which the parent counts as such.
#ifndef YV_TESTS_E2E_FAULT_SWEEP_H
#define YV_TESTS_E2E_FAULT_SWEEP_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bridge/sim_bridge.h"
#include "sim/host/sim_host.h"

namespace sweep {

// What fails: one ocall (index and kind) or one bridge chance.
struct FaultKind {
    bool bridge = false;
    uint32_t ocall = 0;
    sim::OcallFault ocall_fault = sim::OcallFault::kTransition;
    sim::BridgeFault bridge_fault = sim::BridgeFault::kFailWrite;
    std::string Name() const;
};

// Every ocall the enclave makes (index 6 is never called) in both kinds, and
// every bridge fault.
std::vector<FaultKind> OcallKinds();
std::vector<FaultKind> BridgeKinds();

enum class Outcome {
    kNotReached,      // the road ended before the k-th chance
    kAbsorbed,        // the fault struck; every step still answered success
    kRetrySucceeded,  // a step answered failure; trying it again succeeded
    kCleanFailure,    // a step answered failure, and so did its retry
    kBad,             // crash, hang, wrong answer, leak, secret left, unusable
};

struct RunResult {
    FaultKind kind;
    uint64_t k = 0;    // the chance that failed, counted over the road
    std::string step;  // the step it fell in
    Outcome outcome = Outcome::kNotReached;
    bool usable_after = false;
    std::string failed_step;  // the first step that answered failure
    std::string problem;      // for kBad: what went wrong
};

struct Options {
    bool every_k = false;           // false: a sample of k per kind
    bool to_the_end = false;        // each run goes on to the end of the road
    uint32_t per_kind = 3;          // sampled runs per kind
    uint32_t jobs = 1;              // children at once
    bool verbose = false;           // every run on a line of its own
    std::vector<std::string> only;  // when given: the kinds whose names contain one of these
    uint32_t child_seconds = 120;
};

// From YV_FAULT_SWEEP (full: every k), YV_FAULT_SWEEP_TO_END (1: whole road),
// YV_FAULT_SWEEP_PER_KIND, YV_FAULT_SWEEP_JOBS, YV_FAULT_SWEEP_VERBOSE and
// YV_FAULT_SWEEP_ONLY (comma-separated parts of kind names).
Options OptionsFromEnvironment();

struct SweepReport {
    std::vector<RunResult> runs;
    std::vector<std::pair<std::string, uint64_t>> chances;  // per kind, over the fault-free road
    std::vector<std::string> problems;                      // of the fault-free passes
    double seconds = 0;
    std::string Table() const;
    std::string Runs() const;  // one line a run
};

SweepReport RunSweep(const std::vector<FaultKind>& kinds, const Options& options);

const char* OutcomeName(Outcome outcome);

}  // namespace sweep

#endif
