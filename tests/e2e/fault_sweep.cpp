/*
 * Sweeps single injected faults along a complete fingerprint-device session (set-up, enrolment,
 * commit, key binding, verification and close) and reports how each fault was handled. A census
 * pass first walks the fault-free road and records, for every step, before-and-after snapshots of
 * the ocall and bridge counters. Plan turns those counts into faults to inject. A second
 * fault-free pass then forks one child per planned fault just before the step it belongs to. Each
 * child arms its fault, walks on with one retry allowed, and checks usability, leaks, wiped driver
 * frames and the freed-memory scan, while the parent collects line-encoded reports into a
 * SweepReport.
 */
#include "tests/e2e/fault_sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "algorithm/algo_errors.h"
#include "algorithm/feature_record.h"
#include "algorithm/sealed_record.h"
#include "bridge/bridge_protocol.h"
#include "enclave/enclave_interface.h"
#include "enclave/sgx_device.h"
#include "platform/provisioned_settings.h"
#include "platform/sgx_tseal.h"
#include "platform/untrusted_memory.h"
#include "sim/fingers/synthetic_finger.h"
#include "sim/relying_party.h"
#include "tests/e2e/device_rig.h"
#include "tests/e2e/free_scan.h"
#include "tests/support/open_device.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Defined only under AddressSanitizer; RunFaulted then asks LeakSanitizer for a recoverable leak
// check at the end of every faulted run.
#define YV_SWEEP_LEAK_CHECK 1
#endif

namespace sweep {
namespace {

using e2e::Bytes;
using e2e::DeviceRig;

using e2e::kPurposePlain;
using e2e::kPurposeVerify;
using e2e::kPurposeEnroll;
// Touch number of the verification impression. It lies above every enrol touch, which stays below
// kMostTouches, so the cache in Golden never mixes the two.
constexpr uint32_t kVerifyTouch = 100;
// An enrolment still unfinished when the touch counter reaches this value is a wrong answer, not a
// failure.
constexpr uint32_t kMostTouches = 40;
// The EnrollUpdate step value that ends enrolment and moves the road on to the information record.
constexpr uint32_t kEnrollComplete = 2;
// The information record's size field, at offset 0, must hold this value; the 4-byte room field at
// kInfoRoomOffset ends exactly at this size (92 + 4 = 96).
constexpr uint32_t kInfoRecordSize = 96;
constexpr uint32_t kInfoRoomOffset = 92;
// A fixed seed, so the census, the second pass and every child use the same master finger and the
// same impressions.
constexpr uint64_t kFingerSeed = 2001;

/* ---- Chances ------------------------------------------------------------- */

// What the sweep counts along the road: each ocall, and each kind of chance a
// bridge fault waits for.
enum Counter : size_t {
    // The extra counters follow the ocall numbers, so one array, indexed by CounterOf, holds both
    // ocall call counts and bridge chances.
    kBulkWrites = OCALL_COUNT,
    kControlWrites,
    kReads,
    kDataReads,
    kReplies,
    kRecords,
    kCounterCount,
};

// A snapshot of every counter; a step's chances of one kind are its after value minus its before
// value.
struct Counters {
    uint64_t value[kCounterCount] = {};
};

// Picks the counter whose increments are the chances of this fault kind. An ocall fault counts
// calls of its own ocall; each bridge fault counts the transfer or reply it acts on.
size_t CounterOf(const FaultKind& kind) {
    if (!kind.bridge) return kind.ocall;
    switch (kind.bridge_fault) {
    case sim::BridgeFault::kFailWrite: return kBulkWrites;
    case sim::BridgeFault::kFailControl: return kControlWrites;
    case sim::BridgeFault::kFailRead: return kReads;
    case sim::BridgeFault::kShortRead:
    case sim::BridgeFault::kOverReport:
    case sim::BridgeFault::kSplitRead: return kDataReads;
    case sim::BridgeFault::kBadMagic:
    case sim::BridgeFault::kStatusZero:
    case sim::BridgeFault::kNoReply:
    case sim::BridgeFault::kCloseNotify: return kReplies;
    case sim::BridgeFault::kCorruptRecord:
    case sim::BridgeFault::kTruncateRecord: return kRecords;
    }
    // Reached only for a bridge_fault value outside the listed cases.
    return kReplies;
}

// Sits between the host and the rig's link and counts the transfers the way
// the bridge's transfer faults count their chances.
class CountingLink : public sim::UsbTransport {
public:
    // next_ is not owned; World points it at the rig's own link and outlives it.
    explicit CountingLink(sim::UsbTransport* next) : next_(next) {}
    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t timeout_ms,
               uint32_t* transferred) override {
        // Pipe 0 is treated as the control pipe and every other pipe as bulk.
        ++(pipe == 0 ? control_writes : bulk_writes);
        return next_->Write(device, pipe, data, length, timeout_ms, transferred);
    }
    bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override {
        // Only pipe 1 reads count, twice over: every attempt in reads, and only successful ones in
        // data_reads, because data-read faults wait for a completed read.
        if (pipe == 1) ++reads;
        const bool done = next_->Read(device, pipe, data, length, timeout_ms, transferred);
        if (pipe == 1 && done) ++data_reads;
        return done;
    }
    uint64_t bulk_writes = 0;
    uint64_t control_writes = 0;
    uint64_t reads = 0;
    uint64_t data_reads = 0;

private:
    sim::UsbTransport* next_;
};

// Replies are every command's but the raw data reads'.
uint64_t Replies(const sim::SimBridge& bridge) {
    uint64_t n = 0;
    for (const sim::BridgeCommand& c : bridge.commands()) {
        if (c.command != CMD_GET_FRAME && c.command != CMD_READ_VDM && c.command != CMD_READ_FLASH) ++n;
    }
    return n;
}

/* ---- Known values ------------------------------------------------------------- */

// Bytes that look like a secret: no run, no pattern a heap block would hold
// by chance.
Bytes SecretBytes(uint8_t seed) { return free_scan::DistinctBytes(32, 0x9E3779B9u * (seed + 1u)); }

// The parts of a sealed blob once opened; ok is false when the blob is malformed or unsealing
// fails, and then identity and text must not be trusted.
struct Unsealed {
    bool ok = false;
    Bytes identity;
    Bytes text;
};

// Unseals a blob in the test process to check what the enclave sealed, using the identity as the
// additional MAC text.
Unsealed Unseal(const Bytes& blob) {
    Unsealed out;
    // A blob shorter than the header cannot hold the length fields read below.
    if (blob.size() < e2e::kSealedHeaderSize) return out;
    const auto* sealed = reinterpret_cast<const sgx_sealed_data_t*>(blob.data());
    uint32_t mac_length = sgx_get_add_mac_txt_len(sealed);
    uint32_t text_length = sgx_get_encrypt_txt_len(sealed);
    // The two getters return UINT32_MAX on error. The sum is done in 64 bits so that large lengths
    // cannot wrap around and match blob.size() by accident.
    if (mac_length == UINT32_MAX || text_length == UINT32_MAX ||
        e2e::kSealedHeaderSize + uint64_t{mac_length} + text_length != blob.size()) {
        return out;
    }
    out.identity.resize(mac_length);
    out.text.resize(text_length);
    // An empty MAC text is passed as a null pointer. The lengths go in as buffer sizes and come
    // back as the bytes written.
    out.ok = sgx_unseal_data(sealed, mac_length != 0 ? out.identity.data() : nullptr, &mac_length,
                             out.text.data(), &text_length) == SGX_SUCCESS;
    return out;
}

// The image the device kept of its last capture, read from its own field
// (white-box: the test's view opens it).
Bytes CapturedImage() {
    if (g_pDevice == nullptr) return {};
    // Applies a member pointer taken through test::OpenDevice to the live device object to read
    // its m_image field.
    const CByteBuffer& image = static_cast<CSGXDeviceImp*>(g_pDevice)->*(&test::OpenDevice::m_image);
    return Bytes(image.data(), image.data() + image.length());
}

// Windows of a captured image for the scan: each inside one row (the device
// keeps the rows upside down, the driver the right way up, and a row reads
// the same in both) and with many distinct values, so that they lie on the
// finger and no background run can match them by chance.
std::vector<Bytes> ImageWindows(const Bytes& image) {
    // A 32-byte window needing at least 20 distinct values, tried every 8 rows and every 8 columns
    // (kWindow / 4) within a row.
    constexpr size_t kWindow = 32;
    constexpr size_t kDistinct = 20;
    constexpr size_t kRowStep = 8;
    std::vector<Bytes> windows;
    // Any partial row at the end is ignored.
    const size_t rows = image.size() / DEVICE_IMAGE_WIDTH;
    // The first and last kRowStep rows are skipped. With 64 rows, for example, rows 8, 16, ..., 56
    // are tried, giving at most seven windows.
    for (size_t row = kRowStep; row + kRowStep <= rows; row += kRowStep) {
        for (size_t column = 0; column + kWindow <= DEVICE_IMAGE_WIDTH; column += kWindow / 4) {
            const auto first = image.begin() + static_cast<ptrdiff_t>(row * DEVICE_IMAGE_WIDTH + column);
            const Bytes window(first, first + kWindow);
            if (std::set<uint8_t>(window.begin(), window.end()).size() < kDistinct) continue;
            windows.push_back(window);
            // Only the first qualifying window of a row is kept, so each row contributes at most
            // one pattern.
            break;
        }
    }
    return windows;
}

// Descriptors of a few keypoints of a sealed template, in the clear: the
// template's record is deciphered with the algorithm's own functions, and
// the descriptor bytes are those the clear record and the algorithm's
// keypoints share.
std::vector<Bytes> TemplateDescriptors(const Bytes& text) {
    // Descriptors are taken from up to four sub-templates spread evenly over the template, one
    // keypoint each.
    constexpr size_t kDescriptors = 4;
    std::vector<Bytes> descriptors;
    enroll_template* enrolled = nullptr;
    uint8_t counter = 0;
    if (n5_unpack_enroll_template(&enrolled, text.data(), static_cast<uint32_t>(text.size()), &counter) ==
        ALGO_OK) {
        // Step is count / 4, at least 1. With 10 sub-templates the step is 2, so sub-templates 0,
        // 2, 4 and 6 are tried; with 3 sub-templates the step is 1.
        const int32_t step = std::max(enrolled->count / static_cast<int32_t>(kDescriptors), 1);
        for (int32_t s = 0; s < enrolled->count && descriptors.size() < kDescriptors; s += step) {
            const feature_record* record = enrolled->sub_templates[s];
            // Empty or missing sub-templates are skipped without using up a slot, so fewer than
            // four descriptors can come back.
            if (record == nullptr || record->count == 0) continue;
            // The middle keypoint is taken; its descriptor length depends on the record's ring
            // count.
            const uint8_t* bytes = keypoint_descriptor_bytes(record->keypoints[record->count / 2]);
            descriptors.emplace_back(bytes, bytes + descriptor_bytes(record->rings));
        }
    }
    // Called whether or not the unpack succeeded.
    template_free(enrolled);
    return descriptors;
}

// What every pass must see again.
struct Golden {
    Bytes identity = {'s', 'w', 'e', 'e', 'p', '-', 'u', 's', 'e', 'r'};
    // Seeds 1 and 2 give the key and the identifier distinct, pattern-free bytes that the
    // freed-memory scan can recognise.
    Bytes auth_key = SecretBytes(1);
    Bytes secure_id = SecretBytes(2);
    // Set by RunSweep from the relying party's expected value before any pass runs; VerifyFinish
    // must produce exactly these bytes.
    Bytes auth_value;
    Bytes template_text;          // the committed template, unsealed (from the census)
    Bytes image;                  // the verification's captured image (from the census)
    std::set<uint32_t> captured;  // enrol touches the census captured
    std::set<uint32_t> accepted;  // and those it accepted
    // Zero until the first device-info step stores it. Later device-info steps must report the
    // same value, and commit and verify-finish use it to size their host buffers.
    uint32_t room = 0;
    // The sealed-key length found by the bind-key-size query, used to size the buffer for the real
    // bind.
    uint32_t sealed_key_size = 0;
    sim::fingers::MasterFinger finger;
    std::map<uint32_t, sim::GrayImage> impressions;

    // Builds each touch's impression once and keeps it, so a retried or repeated touch places the
    // same image on the sensor.
    const sim::GrayImage& Impression(uint32_t touch) {
        auto it = impressions.find(touch);
        if (it == impressions.end()) {
            it = impressions.emplace(touch, sim::fingers::MakeImpression(finger, touch)).first;
        }
        return it->second;
    }
};

// The sensor driver's frames hold the last finger, and its calibration
// frames what lay on the sensor at calibration, until the device is
// destroyed; after that, nothing of them.
bool DriverFramesWiped() {
    return free_scan::AllZero(g_frame, sizeof g_frame) && free_scan::AllZero(&g_best_capture, sizeof g_best_capture) &&
           free_scan::AllZero(calibration_data.vdm_bk, sizeof calibration_data.vdm_bk) &&
           free_scan::AllZero(calibration_data.bad_pixel, sizeof calibration_data.bad_pixel);
}

/* ---- The road ------------------------------------------------------------------- */

enum class Op {
    // The road's order; Step moves from each op to the next, and enrolment loops back to kCapture
    // for each new touch.
    kCreate,
    kInit,
    kCalibrate,
    kEnrollBeginId,
    kEnrollDiscard,
    kEnrollBegin,
    kCapture,
    kRemove,
    kAccept,
    kUpdate,
    kInfo,
    kCommit,
    kBindKeySize,
    kBindKey,
    kVerifyBegin,
    kVerifySample,
    kVerifyFinish,
    kFinalize,
    kDestroy,
    kDone,
};

// Names used in step names, which the census and the second pass compare, so changing one changes
// how steps match.
const char* OpName(Op op) {
    switch (op) {
    case Op::kCreate: return "create";
    case Op::kInit: return "init";
    case Op::kCalibrate: return "calibrate";
    case Op::kEnrollBeginId: return "enrol-begin-with-id";
    case Op::kEnrollDiscard: return "enrol-discard";
    case Op::kEnrollBegin: return "enrol-begin";
    case Op::kCapture: return "capture";
    case Op::kRemove: return "finger-remove";
    case Op::kAccept: return "accept";
    case Op::kUpdate: return "enrol-update";
    case Op::kInfo: return "device-info";
    case Op::kCommit: return "enrol-commit";
    case Op::kBindKeySize: return "bind-key-size";
    case Op::kBindKey: return "bind-key";
    case Op::kVerifyBegin: return "verify-begin";
    case Op::kVerifySample: return "verify-sample";
    case Op::kVerifyFinish: return "verify-finish";
    case Op::kFinalize: return "finalize";
    case Op::kDestroy: return "destroy";
    case Op::kDone: return "done";
    }
    return "?";
}

// kOk moves the road on; kFail is a clean error the host may retry; kWrong is a result that must
// never come back, even under a fault.
enum class Answer { kOk, kFail, kWrong };

// The host driver's walk along the road, one ecall (or a finger placed or
// lifted with it) at a time. Plain data, so that a retry can go back to
// where its unit began.
struct Road {
    // Road is copied freely: RunFaulted keeps a copy at each unit start and before each step, so
    // every field must stay a plain value.
    Op op = Op::kCreate;
    uint32_t purpose = kPurposeEnroll;
    uint32_t touch = 0;
    bool created = false;
    bool calibrated = false;
    // Set by each capture. When false, kRemove skips the accept and the update and goes straight
    // to the next touch.
    bool captured = false;  // the touch in hand gave an image
    Bytes sealed_template;
    Bytes sealed_key;
    std::string detail;  // of the last answer that was not a success

    bool Done() const { return op == Op::kDone; }

    // The stretches of the road a faulted run goes to the end of: set-up,
    // enrolment start, each enrol touch, the commit, the verification and
    // the close.
    int Stretch() const {
        // Enrol touches get 100 plus their number, so each touch is its own stretch; touch 3 is
        // stretch 103. Verification captures share stretch 1000 with key binding and the verify
        // calls.
        switch (op) {
        case Op::kCreate:
        case Op::kInit:
        case Op::kCalibrate: return 0;
        case Op::kEnrollBeginId:
        case Op::kEnrollDiscard:
        case Op::kEnrollBegin: return 1;
        case Op::kCapture:
        case Op::kRemove:
        case Op::kAccept:
        case Op::kUpdate: return purpose == kPurposeEnroll ? 100 + static_cast<int>(touch) : 1000;
        case Op::kInfo:
        case Op::kCommit: return 2;
        case Op::kBindKeySize:
        case Op::kBindKey:
        case Op::kVerifyBegin:
        case Op::kVerifySample:
        case Op::kVerifyFinish: return 1000;
        case Op::kFinalize:
        case Op::kDestroy: return 2000;
        case Op::kDone: return 3000;
        }
        return 0;
    }

    // A step's name without its touch: steps alike share it.
    std::string Group() const {
        std::string name = OpName(op);
        if (op == Op::kCapture || op == Op::kRemove || op == Op::kAccept) {
            // Capture, removal and accept happen in both enrolment and verification, so their
            // groups are told apart by purpose; an update only happens in enrolment.
            name = (purpose == kPurposeEnroll ? "enrol-" : "verify-") + name;
        }
        return name;
    }

    std::string Name() const {
        std::string name = Group();
        // Only enrol touches get a number; the verification touch is always kVerifyTouch, so its
        // name needs none.
        if (purpose == kPurposeEnroll &&
            (op == Op::kCapture || op == Op::kRemove || op == Op::kAccept || op == Op::kUpdate)) {
            name += " #" + std::to_string(touch);
        }
        return name;
    }

    // Where a failed step is tried again from: a touch from its capture,
    // anything else from itself.
    bool StartsUnit() const { return op != Op::kRemove && op != Op::kAccept && op != Op::kUpdate; }

    Answer Step(DeviceRig& rig, Golden& g);
};

// Stores the detail on the road so that callers can report it after Step returns.
Answer Fail(Road* road, std::string detail) {
    road->detail = std::move(detail);
    return Answer::kFail;
}

Answer Wrong(Road* road, std::string detail) {
    road->detail = std::move(detail);
    return Answer::kWrong;
}

std::string Ecall(const sim::EcallResult& r) {
    return "status " + std::to_string(r.status) + " answer " + std::to_string(r.answer);
}

// Runs one op and, only on success, moves op to the next one. On kFail or kWrong op stays
// unchanged, so RunFaulted can retry from a stored unit.
Answer Road::Step(DeviceRig& rig, Golden& g) {
    sim::EnclaveClient& enclave = rig.enclave;
    switch (op) {
    case Op::kCreate: {
        const sim::EcallResult r = enclave.DeviceCreate(rig.firmware_version, e2e::kDevice);
        if (!r.ok()) return Fail(this, Ecall(r));
        // Recorded so that UsableAfter knows whether it must create the device again.
        created = true;
        op = Op::kInit;
        return Answer::kOk;
    }
    case Op::kInit: {
        // Initialised to a value the call must overwrite; a flag left above 1 shows up as a wrong
        // answer.
        uint32_t calibrated_flag = 0xFF;
        const sim::EcallResult r = enclave.InitDevice(&calibrated_flag);
        if (!r.ok()) return Fail(this, Ecall(r));
        if (calibrated_flag > 1) return Wrong(this, "calibrated flag " + std::to_string(calibrated_flag));
        op = Op::kCalibrate;
        return Answer::kOk;
    }
    case Op::kCalibrate: {
        uint32_t calibrated_flag = 0xFF;
        const sim::EcallResult r = enclave.Calibration(&calibrated_flag);
        if (!r.ok()) return Fail(this, Ecall(r));
        if (calibrated_flag != 1)
            return Wrong(this, "calibration succeeded, flag " + std::to_string(calibrated_flag));
        calibrated = true;
        op = Op::kEnrollBeginId;
        return Answer::kOk;
    }
    case Op::kEnrollBeginId: {
        // An enrolment under a secure identifier the device makes; it cannot
        // be committed, so the host discards it.
        sim::HostBuffer id(32);
        // The size goes in as the buffer's capacity and must come back as 32.
        uint32_t size = 32;
        const sim::EcallResult r = enclave.EnrollBegin(id.address(), &size);
        if (!r.ok()) return Fail(this, Ecall(r));
        if (size != 32) return Wrong(this, "secure identifier size " + std::to_string(size));
        const Bytes secure_id = id.bytes(32);
        // An all-zero buffer means the enclave never wrote the identifier into host memory.
        if (secure_id == Bytes(32, 0)) return Wrong(this, "no secure identifier in host memory");
        // From here on, the scan reports this identifier if it is found in freed memory.
        free_scan::Watch("the enrolment's secure identifier", secure_id.data(), secure_id.size());
        op = Op::kEnrollDiscard;
        return Answer::kOk;
    }
    case Op::kEnrollDiscard: {
        const sim::EcallResult r = enclave.EnrollDiscard();
        if (!r.ok()) return Fail(this, Ecall(r));
        op = Op::kEnrollBegin;
        return Answer::kOk;
    }
    case Op::kEnrollBegin: {
        uint32_t size = 0;
        // Address 0 passes no host buffer, so this enrolment is made without a host-visible
        // identifier and is the one that gets committed.
        const sim::EcallResult r = enclave.EnrollBegin(0, &size);
        if (!r.ok()) return Fail(this, Ecall(r));
        purpose = kPurposeEnroll;
        touch = 0;
        op = Op::kCapture;
        return Answer::kOk;
    }
    case Op::kCapture: {
        // The impression stays on the sensor until kRemove lifts it, or until a retry after a
        // failed capture places it again.
        rig.sensor.PlaceFinger(g.Impression(touch));
        uint32_t quality = 0;
        uint32_t result = 0;
        const sim::EcallResult r = enclave.GetImage(purpose, &quality, e2e::kCaptureTimeoutMs, &result);
        if (!r.ok()) return Fail(this, Ecall(r));
        captured = result == e2e::kCaptureTaken;
        // A touch the fault-free road took that gives no image: an answer of
        // failure. Others may miss; the host goes on to the next touch.
        if (!captured && (purpose != kPurposeEnroll || g.captured.count(touch) != 0)) {
            return Fail(this, "capture result " + std::to_string(result));
        }
        op = Op::kRemove;
        return Answer::kOk;
    }
    case Op::kRemove: {
        rig.sensor.LiftFinger();
        const sim::EcallResult r = enclave.WaitFingerRemove();
        if (!r.ok()) return Fail(this, Ecall(r));
        op = Op::kAccept;
        // A touch with no image skips the accept and the update and moves on to the next touch
        // number.
        if (!captured) {
            if (++touch == kMostTouches)
                return Wrong(this, "no enrolment after " + std::to_string(touch) + " touches");
            op = Op::kCapture;
        }
        return Answer::kOk;
    }
    case Op::kAccept: {
        uint32_t result = ~0u;
        const sim::EcallResult r = enclave.Accept(&result);
        if (!r.ok()) return Fail(this, Ecall(r));
        // Verification has a single touch, so any refusal is a failure and there is no next touch.
        if (purpose == kPurposeVerify) {
            if (result != 0) return Fail(this, "accept result " + std::to_string(result));
            op = Op::kBindKeySize;
            return Answer::kOk;
        }
        if (result == 0) {
            op = Op::kUpdate;
            return Answer::kOk;
        }
        // A touch the fault-free road took is refused: an answer of failure.
        if (g.accepted.count(touch) != 0) return Fail(this, "accept result " + std::to_string(result));
        if (++touch == kMostTouches)
            return Wrong(this, "no enrolment after " + std::to_string(touch) + " touches");
        op = Op::kCapture;
        return Answer::kOk;
    }
    case Op::kUpdate: {
        uint32_t step = 0;
        const sim::EcallResult r = enclave.EnrollUpdate(&step);
        if (!r.ok()) return Fail(this, Ecall(r));
        // EnrollUpdate reports errors as negative values, read here as signed.
        if (static_cast<int32_t>(step) < 0)
            return Fail(this, "enrol step " + std::to_string(static_cast<int32_t>(step)));
        // Any other non-negative step means the enrolment wants another touch.
        if (step == kEnrollComplete) {
            op = Op::kInfo;
            return Answer::kOk;
        }
        if (++touch == kMostTouches)
            return Wrong(this, "no enrolment after " + std::to_string(touch) + " touches");
        op = Op::kCapture;
        return Answer::kOk;
    }
    case Op::kInfo: {
        uint64_t address = 0;
        const sim::EcallResult r = enclave.DeviceInfo(&address);
        if (!r.ok()) return Fail(this, Ecall(r));
        if (address == 0) return Wrong(this, "information record at address 0");
        uint32_t room = 0;
        // The record is read straight from host memory at the returned address and must be read
        // before it is freed below: room from offset 92, size from offset 0.
        std::memcpy(&room,
                    reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)) + kInfoRoomOffset, 4);
        uint32_t size = 0;
        std::memcpy(&size, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)), 4);
        // Free fails when the address is not one of this host's allocations, which is a wrong
        // answer rather than a failure.
        if (!rig.host.Free(address)) return Wrong(this, "information record not host memory");
        // A room of 0 in g means this is the first device-info step, so any room is accepted and
        // stored.
        if (size != kInfoRecordSize || (g.room != 0 && room != g.room)) {
            return Wrong(this,
                         "information record size " + std::to_string(size) + " room " + std::to_string(room));
        }
        g.room = room;
        op = Op::kCommit;
        return Answer::kOk;
    }
    case Op::kCommit: {
        sim::HostBuffer sealed(g.room);
        uint32_t size = g.room;
        // The size goes in as g.room and comes back as the sealed template's length.
        const sim::EcallResult r = enclave.EnrollCommit(g.identity, sealed.address(), &size);
        if (!r.ok()) return Fail(this, Ecall(r));
        sealed_template = sealed.bytes(size);
        const Unsealed u = Unseal(sealed_template);
        // The sealed template must carry the host's identity as its MAC text, or a later
        // verification could not tie it to this user.
        if (!u.ok || u.identity != g.identity) return Wrong(this, "committed template does not unseal");
        purpose = kPurposeVerify;
        // Switches the road to verification: the same capture, removal and accept ops now follow
        // the verification branch.
        touch = kVerifyTouch;
        op = Op::kCapture;
        return Answer::kOk;
    }
    case Op::kBindKeySize: {
        uint32_t size = 0;
        // Address 0 asks only for the sealed size. For a 32-byte key the expected value is
        // kSealedHeaderSize + 32.
        const sim::EcallResult r = enclave.VerifyBindKey(g.auth_key, 0, &size);
        if (!r.ok()) return Fail(this, Ecall(r));
        if (size != e2e::kSealedHeaderSize + g.auth_key.size())
            return Wrong(this, "bind-key size " + std::to_string(size));
        g.sealed_key_size = size;
        op = Op::kBindKey;
        return Answer::kOk;
    }
    case Op::kBindKey: {
        sim::HostBuffer sealed(g.sealed_key_size);
        uint32_t size = g.sealed_key_size;
        const sim::EcallResult r = enclave.VerifyBindKey(g.auth_key, sealed.address(), &size);
        if (!r.ok()) return Fail(this, Ecall(r));
        sealed_key = sealed.bytes(size);
        const Unsealed u = Unseal(sealed_key);
        if (!u.ok || u.text != g.auth_key) return Wrong(this, "sealed key does not unseal to the key");
        op = Op::kVerifyBegin;
        return Answer::kOk;
    }
    case Op::kVerifyBegin: {
        // The sealed key comes from this road's own kBindKey step, so a retried bind is always
        // followed by a verification using the new blob.
        const sim::EcallResult r = enclave.VerifyBegin(g.secure_id, sealed_key);
        if (!r.ok()) return Fail(this, Ecall(r));
        op = Op::kVerifySample;
        return Answer::kOk;
    }
    case Op::kVerifySample: {
        uint32_t result = ~0u;
        // Verifies against the template this road committed; only a match moves on.
        const sim::EcallResult r = enclave.VerifySample(sealed_template, &result);
        if (!r.ok()) return Fail(this, Ecall(r));
        if (result != e2e::kMatch) return Fail(this, "verify result " + std::to_string(result));
        op = Op::kVerifyFinish;
        return Answer::kOk;
    }
    case Op::kVerifyFinish: {
        sim::HostBuffer value(32);
        sim::HostBuffer updated(g.room);
        uint32_t size = g.room;
        const sim::EcallResult r = enclave.VerifyFinish(value.address(), updated.address(), &size);
        if (!r.ok()) return Fail(this, Ecall(r));
        // Only a value equal to Golden's expected value counts as right; any other value is a
        // wrong answer.
        if (value.bytes(32) != g.auth_value) return Wrong(this, "authentication value differs");
        // A size of 0 means the enclave returned no updated template.
        if (size != 0) {
            const Unsealed u = Unseal(updated.bytes(size));
            if (!u.ok || u.identity != g.identity) return Wrong(this, "updated template does not unseal");
        }
        op = Op::kFinalize;
        return Answer::kOk;
    }
    case Op::kFinalize: {
        const sim::EcallResult r = enclave.FinalizeDevice();
        if (!r.ok()) return Fail(this, Ecall(r));
        op = Op::kDestroy;
        return Answer::kOk;
    }
    case Op::kDestroy: {
        const sim::EcallResult r = enclave.DeviceDestroy();
        if (!r.ok()) return Fail(this, Ecall(r));
        // Cleared so that UsableAfter creates the device again before probing it.
        created = false;
        op = Op::kDone;
        return Answer::kOk;
    }
    // kDone is never reached by callers that check Done first.
    case Op::kDone: return Answer::kOk;
    }
    // Reached only for an op value outside the enum.
    return Answer::kWrong;
}

/* ---- One sweep's world: the rig, its counters and the passes ---------------------- */

struct World {
    // Routes the host's transfers through the counting link. The link is declared after the rig,
    // so &rig.link already exists when it is built.
    explicit World(Golden* golden) : g(golden) { rig.host.SetTransport(&link); }
    // Puts the rig's own link back so the host is not left pointing at the link member, which is
    // destroyed before the rig.
    ~World() { rig.host.SetTransport(&rig.link); }

    Counters Count() const {
        Counters c;
        // Ocall counts come from the host; the bridge counters come from the counting link and
        // from the bridge itself.
        for (uint32_t i = 0; i < OCALL_COUNT; ++i) c.value[i] = rig.host.CallCount(i);
        c.value[kBulkWrites] = link.bulk_writes;
        c.value[kControlWrites] = link.control_writes;
        c.value[kReads] = link.reads;
        c.value[kDataReads] = link.data_reads;
        c.value[kReplies] = Replies(rig.bridge);
        c.value[kRecords] = rig.bridge.records_sent();
        return c;
    }

    // Clears both kinds of armed fault, so a retry or the usability check runs fault-free.
    void ClearFaults() {
        rig.host.ClearFaults();
        rig.bridge.ClearFaults();
    }

    Golden* g;
    // The number given here is passed to the rig as is.
    DeviceRig rig{0x1581};
    CountingLink link{&rig.link};
};

// Names recorded here are matched against the second pass's road by SameSteps, and the counter
// pair gives each step's chances.
struct CensusStep {
    std::string name;
    std::string group;
    Counters before;
    Counters after;
};

// The fault-free road, step by step; false (with `problem`) when it does not
// run as it must.
bool CensusPass(Golden* g, std::vector<CensusStep>* steps, std::string* problem) {
    World w(g);
    Road road;
    std::set<uint32_t> captured;
    std::set<uint32_t> accepted;
    while (!road.Done()) {
        CensusStep s{road.Name(), road.Group(), w.Count(), {}};
        // Taken before Step runs, since Step moves op and touch on.
        const bool accept_step = road.op == Op::kAccept && road.purpose == kPurposeEnroll;
        const uint32_t touch = road.touch;
        const Answer a = road.Step(w.rig, *g);
        if (a != Answer::kOk) {
            *problem = "fault-free road: " + s.name + ": " + road.detail;
            return false;
        }
        // An enrol accept whose next op is kUpdate took its touch; a refusal moves to kCapture
        // instead.
        if (accept_step && road.op == Op::kUpdate) accepted.insert(touch);
        if (s.group == "enrol-capture" && road.captured) captured.insert(touch);
        s.after = w.Count();
        steps->push_back(s);
        // Read right after the verification capture, while the device still holds that image.
        if (s.group == "verify-capture" && road.captured && g->image.empty()) g->image = CapturedImage();
        // The first time the road reaches the verification capture, commit has just filled
        // sealed_template; it is unsealed once to give the scan its patterns.
        if (road.op == Op::kCapture && road.purpose == kPurposeVerify && g->template_text.empty()) {
            const Unsealed u = Unseal(road.sealed_template);
            g->template_text = u.text;
        }
    }
    g->captured = captured;
    g->accepted = accepted;
    // The reserved ocall must never be called on the fault-free road.
    if (w.rig.host.CallCount(OCALL_RESERVED) != 0) {
        *problem = "ocall 6 was called";
        return false;
    }
    return true;
}

/* ---- The plan ------------------------------------------------------------------- */

struct Planned {
    FaultKind kind;
    // The counter's value over the whole road at which the fault strikes, reported with the run.
    uint64_t k = 0;       // over the road
    size_t step = 0;      // census step it falls in
    uint64_t offset = 0;  // chances into that step
    // Ocall 8 comes only after a failed copy of the information record: the
    // run fails that copy as well.
    bool after_failed_copy = false;
};

// Returns the faults to run, each tied to the census step before which its child is forked. Steps
// of one group share a name prefix, and the sample takes the last step of each group.
std::vector<Planned> Plan(const std::vector<FaultKind>& kinds, const std::vector<CensusStep>& steps,
                          const Options& options) {
    std::vector<Planned> plan;
    for (const FaultKind& kind : kinds) {
        const size_t c = CounterOf(kind);
        // The host-free kind is planned once per device-info step, with offset 0 and the paired
        // copy failure.
        if (!kind.bridge && kind.ocall == OCALL_HOST_FREE) {
            for (size_t s = 0; s < steps.size(); ++s) {
                if (steps[s].group == "device-info") plan.push_back({kind, 0, s, 0, true});
            }
            continue;
        }
        // The full sweep plans one run per chance: a step with n chances gives offsets 0 to n−1.
        if (options.every_k) {
            for (size_t s = 0; s < steps.size(); ++s) {
                const uint64_t n = steps[s].after.value[c] - steps[s].before.value[c];
                for (uint64_t o = 0; o < n; ++o) plan.push_back({kind, steps[s].before.value[c] + o, s, o});
            }
            continue;
        }
        // A sample: in the last step of each group of alike steps, its first
        // chance, then its last, then the middle, taken round the groups in
        // turn until the kind has its share. A share smaller than the groups
        // goes to groups spread evenly along the road, the first and the
        // last among them, each at its first chance.
        std::vector<std::string> order;
        std::map<std::string, size_t> last;
        for (size_t s = 0; s < steps.size(); ++s) {
            // Only steps where this counter moved become sample points, so n below is at least 1
            // and n − 1 cannot wrap.
            if (steps[s].after.value[c] == steps[s].before.value[c]) continue;
            if (last.find(steps[s].group) == last.end()) order.push_back(steps[s].group);
            last[steps[s].group] = s;
        }
        const size_t share = std::max<size_t>(options.per_kind, 1);
        // Spread evenly: with 5 groups and a share of 3, the picks are groups 0, 2 and 4; a share
        // of 1 takes only the first group.
        if (share < order.size()) {
            for (size_t i = 0; i < share; ++i) {
                const size_t at = share == 1 ? 0 : i * (order.size() - 1) / (share - 1);
                const size_t s = last[order[at]];
                plan.push_back({kind, steps[s].before.value[c], s, 0});
            }
            continue;
        }
        std::set<std::pair<size_t, uint64_t>> taken;
        // Three rounds take offset 0, then n − 1, then n / 2. The taken set drops repeats, so a
        // step with one chance is planned once, and a share larger than three picks per group
        // stops short.
        for (int round = 0; round < 3 && taken.size() < share; ++round) {
            for (const std::string& group : order) {
                if (taken.size() >= share) break;
                const size_t s = last[group];
                const uint64_t n = steps[s].after.value[c] - steps[s].before.value[c];
                const uint64_t o = round == 0 ? 0 : round == 1 ? n - 1 : n / 2;
                if (taken.insert({s, o}).second) plan.push_back({kind, steps[s].before.value[c] + o, s, o});
            }
        }
    }
    return plan;
}

/* ---- A faulted run, in the child ------------------------------------------------ */

struct ChildReport {
    // kNotReached stays when the fault never fired; usable_after comes from UsableAfter.
    Outcome outcome = Outcome::kNotReached;
    bool usable_after = false;
    std::string step;
    std::string failed_step;
    std::string problem;
};

// One tab-separated line per report. Tabs and newlines inside fields become spaces, so Decode
// splits the fields back correctly.
std::string Encode(const ChildReport& r) {
    std::ostringstream out;
    auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\t', ' ');
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    out << static_cast<int>(r.outcome) << '\t' << (r.usable_after ? 1 : 0) << '\t' << clean(r.step) << '\t'
        << clean(r.failed_step) << '\t' << clean(r.problem) << '\n';
    return out.str();
}

// Reads a line made by Encode. Fewer than four fields is a failure; a missing fifth field becomes
// an empty problem, and the line's trailing newline is stripped from it.
bool Decode(const std::string& line, ChildReport* r) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (fields.size() < 4) return false;
    if (fields.size() == 4) fields.push_back("");
    if (!fields[4].empty() && fields[4].back() == '\n') fields[4].pop_back();
    // The outcome travels as its integer value, so Encode and Decode must use the same Outcome
    // order.
    r->outcome = static_cast<Outcome>(std::atoi(fields[0].c_str()));
    r->usable_after = fields[1] == "1";
    r->step = fields[2];
    r->failed_step = fields[3];
    r->problem = fields[4];
    return true;
}

// Arms exactly one fault of the planned kind. A bridge fault takes the offset from the call
// itself; an ocall fault is set at the ocall's current call count plus the offset.
void Arm(World& w, const Planned& p) {
    if (p.kind.bridge) {
        w.rig.bridge.InjectFault(p.kind.bridge_fault, 1, static_cast<uint32_t>(p.offset));
    } else {
        w.rig.host.FailOcall(p.kind.ocall, p.kind.ocall_fault, w.rig.host.CallCount(p.kind.ocall) + p.offset,
                             1);
    }
    // The copy-to-host call that comes next is failed with a transition fault, which is what lets
    // ocall 8 have its chance.
    if (p.after_failed_copy) {
        w.rig.host.FailOcall(OCALL_COPY_TO_HOST, sim::OcallFault::kTransition,
                             w.rig.host.CallCount(OCALL_COPY_TO_HOST), 1);
    }
}

// With the faults gone, a fresh initialisation works and the device takes a
// capture; "" or what failed.
std::string UsableAfter(World& w, Road* road) {
    sim::EnclaveClient& enclave = w.rig.enclave;
    // A run that stopped before create, or after destroy, has no device to finalize, so one is
    // created first.
    if (!road->created) {
        const sim::EcallResult r = enclave.DeviceCreate(w.rig.firmware_version, e2e::kDevice);
        if (!r.ok()) return "create after the fault: " + Ecall(r);
        road->created = true;
    }
    sim::EcallResult r = enclave.FinalizeDevice();
    if (!r.ok()) return "finalize after the fault: " + Ecall(r);
    uint32_t calibrated = 0xFF;
    r = enclave.InitDevice(&calibrated);
    if (!r.ok()) return "fresh initialisation: " + Ecall(r);
    // Calibration runs only when initialisation did not report the device as already calibrated.
    if (calibrated != 1) {
        r = enclave.Calibration(&calibrated);
        if (!r.ok() || calibrated != 1) return "calibration after the fault: " + Ecall(r);
    }
    w.rig.sensor.PlaceFinger(w.g->Impression(kVerifyTouch));
    uint32_t quality = 0;
    uint32_t result = 0;
    // A plain capture of the verification impression shows the sensor path works without touching
    // any enrolment state.
    r = enclave.GetImage(kPurposePlain, &quality, e2e::kCaptureTimeoutMs, &result);
    // The finger is lifted before the result is checked, so the removal wait below can finish.
    w.rig.sensor.LiftFinger();
    if (!r.ok() || result != e2e::kCaptureTaken) {
        return "capture after the fault: " + Ecall(r) + " result " + std::to_string(result);
    }
    r = enclave.WaitFingerRemove();
    if (!r.ok()) return "finger-removal wait after the fault: " + Ecall(r);
    return "";
}

// Runs in the child. road is this step's state, and the fault is armed relative to the counters
// now. Status failures are retried once from the last unit start; wrong answers, a failure before
// the fault fired and a second failure end the run.
ChildReport RunFaulted(World& w, Road road, const Planned& p, const Options& options, size_t live_blocks) {
    ChildReport report;
    const size_t c = CounterOf(p.kind);
    const uint64_t armed_at = w.Count().value[c];
    Arm(w, p);
    bool fired = false;
    int fired_stretch = -1;
    Road unit = road;
    bool failed = false;
    while (!road.Done()) {
        if (road.StartsUnit()) unit = road;
        const Road before = road;
        const Answer a = road.Step(w.rig, *w.g);
        // The fault has fired once its counter moves past the offset: with offset 2 that happens
        // on the step that makes the third chance since arming.
        if (!fired && w.Count().value[c] - armed_at > p.offset) {
            fired = true;
            fired_stretch = before.Stretch();
            report.step = before.Name();
        }
        // A host whose copy into its own memory silently failed gets wrong
        // bytes; it knows its copy failed, so to it this is a failure.
        const bool lost_copy = !p.kind.bridge && p.kind.ocall == OCALL_COPY_TO_HOST &&
                               p.kind.ocall_fault == sim::OcallFault::kHostFailure && fired &&
                               fired_stretch == before.Stretch();
        if (a == Answer::kWrong && !lost_copy) {
            report.outcome = Outcome::kBad;
            report.problem = "wrong answer at " + before.Name() + ": " + road.detail;
            break;
        }
        if (a != Answer::kOk) {
            // A second failure, after the retry, ends the run as a clean failure.
            if (failed) {
                report.outcome = Outcome::kCleanFailure;
                report.problem = before.Name() + ": " + road.detail;
                break;
            }
            failed = true;
            report.failed_step = before.Name() + ": " + road.detail;
            if (!fired) {
                // A failure before the fault struck: not the fault's doing.
                report.outcome = Outcome::kBad;
                report.problem = "failed before the fault: " + report.failed_step;
                break;
            }
            // The host tries the unit again, the fault gone.
            w.ClearFaults();
            // If the failing step was not the capture, the finger is lifted before going back,
            // since a capture failure is retried with the finger still in place.
            if (before.op != Op::kCapture) w.rig.sensor.LiftFinger();
            // Going back to a capture from a later step first waits out the removal, so the
            // retried capture starts with an empty sensor.
            if (unit.op == Op::kCapture && before.op != Op::kCapture) (void)w.rig.enclave.WaitFingerRemove();
            road = unit;
            continue;
        }
        // Unless to_the_end is set, the run stops once the road leaves the stretch where the fault
        // fired; the clean-up checks below still run.
        if (fired && !options.to_the_end && road.Stretch() != fired_stretch) break;
    }
    if (report.outcome != Outcome::kBad && report.outcome != Outcome::kCleanFailure) {
        // Not fired means kNotReached; fired with a retry means kRetrySucceeded; fired with no
        // failure means kAbsorbed.
        report.outcome = !fired   ? Outcome::kNotReached
                         : failed ? Outcome::kRetrySucceeded
                                  : Outcome::kAbsorbed;
    }
    w.ClearFaults();
    const std::string unusable = UsableAfter(w, &road);
    report.usable_after = unusable.empty();
    std::string leak;
    const sim::EcallResult destroyed = w.rig.enclave.DeviceDestroy();
    if (!destroyed.ok()) leak = "destroy: " + Ecall(destroyed);
    // A host that failed to free the record keeps it: its own loss.
    const size_t host_kept = p.after_failed_copy && fired ? 1 : 0;
    if (w.rig.host.LiveAllocations() != host_kept) {
        leak = std::to_string(w.rig.host.LiveAllocations()) + " host allocations left";
    }
    // live_blocks is the parent's count taken when the World was built; the child must end with no
    // more than that plus what the host kept.
    if (untrusted_live_blocks() != live_blocks + host_kept) {
        leak = std::to_string(untrusted_live_blocks()) + " host-window blocks live, " +
               std::to_string(live_blocks) + " before";
    }
#ifdef YV_SWEEP_LEAK_CHECK
    if (__lsan_do_recoverable_leak_check() != 0) leak = "LeakSanitizer found leaks (above)";
#endif
    std::string problem;
    // Each later check overwrites problem, so only the last failing check is reported: a secret in
    // freed memory, then frames left in the driver, then leaks, then unusability.
    if (!unusable.empty()) problem = "not usable after the fault: " + unusable;
    if (!leak.empty()) problem = "leak: " + leak;
    // Driver frames are only checked when destroy succeeded, since they are cleared by destroying
    // the device.
    if (destroyed.ok() && !DriverFramesWiped()) problem = "a finger frame left in the sensor driver after destroy";
    if (free_scan::Findings() != 0) problem = "secret in freed memory: " + free_scan::FirstFinding();
    // A run already marked BAD keeps its own problem; any other outcome becomes BAD, with the
    // clean-up problem placed first.
    if (!problem.empty() && report.outcome != Outcome::kBad) {
        report.outcome = Outcome::kBad;
        report.problem = problem + (report.problem.empty() ? "" : "; " + report.problem);
    }
    return report;
}

/* ---- The parent: forks, waits, collects ------------------------------------------ */

struct Child {
    // The read end of the child's report pipe, closed by ReapOne.
    pid_t pid = 0;
    int fd = -1;
    Planned planned;
    std::string step;
    std::string output;
};

// Keeps at most options.jobs children alive and turns each child's exit and report line into a
// RunResult.
class Children {
public:
    Children(const Options& options, SweepReport* report) : options_(options), report_(report) {}

    void Start(World& w, const Road& road, const Planned& p, size_t live_blocks) {
        while (running_.size() >= std::max<uint32_t>(options_.jobs, 1)) ReapOne();
        int fds[2];
        if (pipe(fds) != 0) {
            report_->problems.push_back("pipe failed");
            return;
        }
        // Flushing first keeps buffered output from being written twice, once by each process.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) {
            report_->problems.push_back("fork failed");
            close(fds[0]);
            close(fds[1]);
            return;
        }
        // The child holds a copy of the whole process at this step, rig and road included, so its
        // faulted run never reaches the parent's road.
        if (pid == 0) {
            close(fds[0]);
            // A child that takes longer than child_seconds is killed by SIGALRM, which Collect
            // reports as a hang.
            alarm(options_.child_seconds);
            // Findings inherited from the parent are cleared so the child reports only its own.
            free_scan::ClearFindings();
            const ChildReport r = RunFaulted(w, road, p, options_, live_blocks);
            const std::string line = Encode(r);
            const ssize_t written = write(fds[1], line.data(), line.size());
            // _exit skips the destructors of the inherited state. A short write exits with 3,
            // which the parent treats as a bad run.
            _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 3);
        }
        // The parent closes its write end so that the read in ReapOne sees end of file once the
        // child exits.
        close(fds[1]);
        running_.push_back({pid, fds[0], p, road.Name(), ""});
    }

    void Drain() {
        while (!running_.empty()) ReapOne();
    }

private:
    void ReapOne() {
        // Read whichever child speaks first; a child's record is one line,
        // written just before it exits.
        std::vector<pollfd> fds;
        for (const Child& c : running_) fds.push_back({c.fd, POLLIN, 0});
        // Waits with no timeout; the child's alarm bounds how long this can block.
        if (poll(fds.data(), fds.size(), -1) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            // Copied out before it is erased from running_.
            Child child = running_[i];
            running_.erase(running_.begin() + static_cast<long>(i));
            char buffer[4096];
            ssize_t n;
            // Reads until end of file, which comes once the child has exited and the pipe's last
            // write end is closed.
            while ((n = read(child.fd, buffer, sizeof buffer)) > 0)
                child.output.append(buffer, static_cast<size_t>(n));
            close(child.fd);
            int status = 0;
            // Reaps the child so no zombie stays behind, and gives Collect its exit status.
            waitpid(child.pid, &status, 0);
            Collect(child, status);
            return;
        }
    }

    // A child killed by a signal, exiting non-zero, or writing a line Decode rejects is BAD;
    // otherwise its own report is taken.
    void Collect(const Child& child, int status) {
        RunResult run;
        run.kind = child.planned.kind;
        run.k = child.planned.k;
        run.step = child.step;
        ChildReport r;
        if (WIFSIGNALED(status)) {
            run.outcome = Outcome::kBad;
            run.problem = WTERMSIG(status) == SIGALRM ? "hang (no answer in time)"
                                                      : "died of signal " + std::to_string(WTERMSIG(status));
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Decode(child.output, &r)) {
            run.outcome = Outcome::kBad;
            run.problem = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        } else {
            run.outcome = r.outcome;
            run.usable_after = r.usable_after;
            // The step where the fault fired replaces the step where the child was started, when
            // the child reported one.
            if (!r.step.empty()) run.step = r.step;
            run.failed_step = r.failed_step;
            run.problem = r.problem;
        }
        report_->runs.push_back(run);
    }

    const Options& options_;
    SweepReport* report_;
    std::vector<Child> running_;
};

// The second pass checks that it follows the census step for step, so each planned fault is forked
// before the step it was counted in.
bool SameSteps(const Road& road, const CensusStep& s) { return road.Name() == s.name; }

}  // namespace

/* ---- Public ------------------------------------------------------------------- */

std::string FaultKind::Name() const {
    if (!bridge) {
        // Indexed by ocall number, so the list must keep the same order and count as the ocall
        // numbering.
        static const char* const kOcalls[] = {"PrintString", "UsbWrite",    "UsbRead", "SetData",
                                              "GetData",     "CopyToHost",  "(6)",     "HostAlloc",
                                              "HostFree",    "GetTickCount"};
        return std::string("ocall ") + std::to_string(ocall) + " " + kOcalls[ocall] +
               (ocall_fault == sim::OcallFault::kTransition ? " / transition" : " / host failure");
    }
    switch (bridge_fault) {
    case sim::BridgeFault::kFailWrite: return "bridge failed bulk write";
    case sim::BridgeFault::kFailRead: return "bridge failed bulk read";
    case sim::BridgeFault::kFailControl: return "bridge failed control packet";
    case sim::BridgeFault::kShortRead: return "bridge short read";
    case sim::BridgeFault::kOverReport: return "bridge over-reported read";
    case sim::BridgeFault::kSplitRead: return "bridge split read";
    case sim::BridgeFault::kBadMagic: return "bridge reply bad magic";
    case sim::BridgeFault::kStatusZero: return "bridge reply status 0";
    case sim::BridgeFault::kNoReply: return "bridge no reply";
    case sim::BridgeFault::kCorruptRecord: return "bridge corrupted record";
    case sim::BridgeFault::kTruncateRecord: return "bridge truncated record";
    case sim::BridgeFault::kCloseNotify: return "bridge close_notify";
    }
    return "?";
}

std::vector<FaultKind> OcallKinds() {
    std::vector<FaultKind> kinds;
    // Each ocall except the reserved one, under both fault kinds: 2 × (OCALL_COUNT − 1) kinds.
    for (sim::OcallFault fault : {sim::OcallFault::kTransition, sim::OcallFault::kHostFailure}) {
        for (uint32_t i = 0; i < OCALL_COUNT; ++i) {
            if (i == OCALL_RESERVED) continue;
            FaultKind k;
            k.ocall = i;
            k.ocall_fault = fault;
            kinds.push_back(k);
        }
    }
    return kinds;
}

std::vector<FaultKind> BridgeKinds() {
    std::vector<FaultKind> kinds;
    for (sim::BridgeFault f :
         {sim::BridgeFault::kFailWrite, sim::BridgeFault::kFailRead, sim::BridgeFault::kFailControl,
          sim::BridgeFault::kShortRead, sim::BridgeFault::kOverReport, sim::BridgeFault::kSplitRead,
          sim::BridgeFault::kBadMagic, sim::BridgeFault::kStatusZero, sim::BridgeFault::kNoReply,
          sim::BridgeFault::kCorruptRecord, sim::BridgeFault::kTruncateRecord,
          sim::BridgeFault::kCloseNotify}) {
        FaultKind k;
        k.bridge = true;
        k.bridge_fault = f;
        kinds.push_back(k);
    }
    return kinds;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::kNotReached: return "not reached";
    case Outcome::kAbsorbed: return "absorbed";
    case Outcome::kRetrySucceeded: return "retry succeeded";
    case Outcome::kCleanFailure: return "clean failure";
    case Outcome::kBad: return "BAD";
    }
    return "?";
}

Options OptionsFromEnvironment() {
    Options o;
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    };
    // Only "full" turns on every-chance planning; any other value keeps sampling.
    o.every_k = env("YV_FAULT_SWEEP") == "full";
    o.to_the_end = env("YV_FAULT_SWEEP_TO_END") == "1";
    if (!env("YV_FAULT_SWEEP_PER_KIND").empty())
        o.per_kind = static_cast<uint32_t>(std::atoi(env("YV_FAULT_SWEEP_PER_KIND").c_str()));
    if (!env("YV_FAULT_SWEEP_JOBS").empty())
        o.jobs = static_cast<uint32_t>(std::atoi(env("YV_FAULT_SWEEP_JOBS").c_str()));
    // A job count of 0, from the variable or from a non-number, is raised to 1.
    if (o.jobs == 0) o.jobs = 1;
    o.verbose = env("YV_FAULT_SWEEP_VERBOSE") == "1";
    std::istringstream only(env("YV_FAULT_SWEEP_ONLY"));
    // A comma-separated list of substrings; empty parts are skipped, so an empty variable selects
    // every kind.
    for (std::string part; std::getline(only, part, ',');) {
        if (!part.empty()) o.only.push_back(part);
    }
    return o;
}

std::string SweepReport::Table() const {
    struct Row {
        uint32_t runs = 0, not_reached = 0, absorbed = 0, retried = 0, clean = 0, bad = 0, usable = 0;
    };
    std::vector<std::string> order;
    std::map<std::string, Row> rows;
    std::map<std::string, uint64_t> road;
    // Rows are ordered by the chance list. Kinds that ran but have no chance entry are added after
    // them, and their chances column shows 0.
    for (const auto& c : chances) {
        order.push_back(c.first);
        // Makes a zero row, so kinds with no runs still appear.
        rows[c.first];
        road[c.first] = c.second;
    }
    for (const RunResult& r : runs) {
        const std::string name = r.kind.Name();
        if (rows.find(name) == rows.end()) order.push_back(name);
        Row& row = rows[name];
        ++row.runs;
        switch (r.outcome) {
        case Outcome::kNotReached: ++row.not_reached; break;
        case Outcome::kAbsorbed: ++row.absorbed; break;
        case Outcome::kRetrySucceeded: ++row.retried; break;
        case Outcome::kCleanFailure: ++row.clean; break;
        case Outcome::kBad: ++row.bad; break;
        }
        if (r.usable_after) ++row.usable;
    }
    std::ostringstream out;
    char line[256];
    std::snprintf(line, sizeof line, "| %-42s | %7s | %5s | %8s | %8s | %7s | %7s | %6s | %4s |\n",
                  "injection point", "chances", "runs", "absorbed", "retry ok", "failure", "unreach",
                  "usable", "bad");
    out << line;
    // The dash run is 44 wide: the 42-wide name column plus its two spaces.
    out << "|" << std::string(44, '-')
        << "|--------:|------:|---------:|---------:|--------:|--------:|-------:|-----:|\n";
    for (const std::string& name : order) {
        const Row& r = rows[name];
        std::snprintf(line, sizeof line, "| %-42s | %7llu | %5u | %8u | %8u | %7u | %7u | %6u | %4u |\n",
                      name.c_str(), static_cast<unsigned long long>(road[name]), r.runs, r.absorbed,
                      r.retried, r.clean, r.not_reached, r.usable, r.bad);
        out << line;
    }
    std::snprintf(line, sizeof line, "%zu runs in %.1f s\n", runs.size(), seconds);
    out << line;
    return out.str();
}

// One line per run, in the order the children were reaped.
std::string SweepReport::Runs() const {
    std::ostringstream out;
    for (const RunResult& r : runs) {
        out << r.kind.Name() << ", k = " << r.k << " (" << r.step << "): " << OutcomeName(r.outcome)
            << (r.usable_after ? ", usable after" : ", NOT usable after");
        if (!r.failed_step.empty()) out << "; first failure: " << r.failed_step;
        if (!r.problem.empty()) out << "; " << r.problem;
        out << "\n";
    }
    return out.str();
}

SweepReport RunSweep(const std::vector<FaultKind>& all_kinds, const Options& options) {
    SweepReport report;
    std::vector<FaultKind> kinds;
    for (const FaultKind& kind : all_kinds) {
        // With no filter every kind is kept; otherwise a kind is kept when its name contains any
        // one of the parts.
        bool wanted = options.only.empty();
        for (const std::string& part : options.only) wanted |= kind.Name().find(part) != std::string::npos;
        if (wanted) kinds.push_back(kind);
    }
    const auto start = std::chrono::steady_clock::now();
    // Without provisioned settings no pass runs and the report holds only this problem.
    if (!provisioned_settings_load()) {
        report.problems.push_back("no provisioned settings");
        return report;
    }
    Golden g;
    g.finger = sim::fingers::MakeMasterFinger(kFingerSeed);
    // The value that a correct VerifyFinish must return for this key, identifier and identity.
    g.auth_value = sim::ExpectedAuthValue(g.auth_key, g.secure_id, g.identity);

    // Starts the scan from an empty watch list, then watches the long-lived secrets through both
    // passes.
    free_scan::ForgetAll();
    free_scan::ClearFindings();
    free_scan::Watch("the authentication key", g.auth_key.data(), g.auth_key.size());
    free_scan::Watch("the secure identifier", g.secure_id.data(), g.secure_id.size());
    const provisioned_settings& keys = provisioned();
    free_scan::Watch("the TLS pre-shared key", keys.tls_psk, sizeof keys.tls_psk);
    free_scan::Arm(true);

    std::vector<CensusStep> steps;
    std::string problem;
    if (!CensusPass(&g, &steps, &problem)) {
        report.problems.push_back(problem);
        free_scan::Arm(false);
        return report;
    }
    // The unsealed template, in windows spread over it; the clear keypoint
    // descriptors within it; and the captured image. The census gives them,
    // so the scan rests while the test makes them (and releases its own copy
    // of the template).
    free_scan::Arm(false);
    // Four windows of kMaxPattern bytes, each centred in a quarter of the template: for a
    // 4000-byte template they start at 500, 1500, 2500 and 3500.
    if (g.template_text.size() >= 4 * free_scan::kMaxPattern) {
        const size_t step = g.template_text.size() / 4;
        for (size_t at = step / 2; at + free_scan::kMaxPattern <= g.template_text.size(); at += step) {
            free_scan::Watch("the unsealed template", g.template_text.data() + at, free_scan::kMaxPattern);
        }
    }
    const std::vector<Bytes> descriptors = TemplateDescriptors(g.template_text);
    for (const Bytes& d : descriptors) free_scan::Watch("a template descriptor", d.data(), d.size());
    const std::vector<Bytes> windows = ImageWindows(g.image);
    for (const Bytes& w : windows) free_scan::Watch("the captured image", w.data(), w.size());
    free_scan::Arm(true);
    if (descriptors.empty()) report.problems.push_back("no keypoint descriptor in the committed template");
    if (windows.empty()) report.problems.push_back("no finger window in the captured image");
    if (free_scan::Findings() != 0)
        report.problems.push_back("fault-free road: secret in freed memory: " + free_scan::FirstFinding());
    // A scan that saw no freed block would make every clean result meaningless, so it is reported.
    if (free_scan::Scanned() == 0) report.problems.push_back("the freed-memory scan saw no block");

    for (const FaultKind& kind : kinds) {
        const size_t c = CounterOf(kind);
        // Chances per kind over the whole road: the counter at the end of the last step minus its
        // value before the first.
        report.chances.push_back({kind.Name(), steps.back().after.value[c] - steps.front().before.value[c]});
    }
    const std::vector<Planned> plan = Plan(kinds, steps, options);
    // Planned faults grouped by census step, so the second pass forks each group just before
    // running that step.
    std::map<size_t, std::vector<const Planned*>> by_step;
    for (const Planned& p : plan) by_step[p.step].push_back(&p);

    {
        World w(&g);
        // Counted after the World is built, since each child compares its own end count against
        // this value.
        const size_t live_blocks = untrusted_live_blocks();
        Children children(options, &report);
        Road road;
        for (size_t s = 0; !road.Done(); ++s) {
            // If the road runs past the census or names a different step, the plan's step indices
            // no longer fit, so the pass stops.
            if (s >= steps.size() || !SameSteps(road, steps[s])) {
                report.problems.push_back("the road went another way at step " + std::to_string(s) + " (" +
                                          road.Name() + ")");
                break;
            }
            // Children fork before the parent takes the step, so each starts from the road state
            // the census counted its offsets from.
            for (const Planned* p : by_step[s]) children.Start(w, road, *p, live_blocks);
            const std::string name = road.Name();
            if (road.Step(w.rig, g) != Answer::kOk) {
                report.problems.push_back("fault-free road, second pass: " + name + ": " + road.detail);
                break;
            }
        }
        // Every child is reaped before the World is destroyed and before the parent's own clean-up
        // checks run.
        children.Drain();
        if (w.rig.host.LiveAllocations() != 0)
            report.problems.push_back("fault-free road: host allocations left");
        if (!DriverFramesWiped())
            report.problems.push_back("fault-free road: a finger frame left in the sensor driver after destroy");
    }
    free_scan::Arm(false);
    // The last check covers the fault-free pass's own frees, including those made while the World
    // was destroyed.
    if (free_scan::Findings() != 0)
        report.problems.push_back("fault-free road: secret in freed memory: " + free_scan::FirstFinding());
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

}  // namespace sweep
