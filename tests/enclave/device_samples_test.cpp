// Samples, enrolment and verification from inside the device: the state
// machine's guards, the accept rules and the quality check, the size
// protocol of every operation that fills host memory, the authentication
// value against mbed TLS, and blobs that fail before they are unsealed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "algorithm/n5api_state.h"
#include "enclave/enclave_interface.h"
#include "platform/provisioned_settings.h"
#include "platform/sgx_key.h"
#include "platform/sgx_random.h"
#include "platform/untrusted_memory.h"
#include "security/crypto_helpers.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/enclave/device_test_support.h"

namespace {

using namespace device_test;

using test::HmacSha256;
using test::Sha256;

Bytes Seal(const Bytes& mac_text, const Bytes& text) {
    uint32_t size = sealed_data_size(static_cast<uint32_t>(mac_text.size()), static_cast<uint32_t>(text.size()));
    Bytes sealed(size);
    EXPECT_TRUE(seal_data(mac_text.data(), static_cast<uint32_t>(mac_text.size()), text.data(),
                          static_cast<uint32_t>(text.size()), sealed.data(), &size));
    return sealed;
}

// The inverse of Seal, with room to spare: 256 bytes for the MAC text, well past the 68-byte
// identity limit tested below, and as many text bytes as the blob itself has. unseal_data writes
// the real lengths back through mac_length and text_length, and both buffers are trimmed to them.
// On failure the buffers keep those oversized lengths and the caller gets false.
bool Unseal(const Bytes& sealed, Bytes* mac_text, Bytes* text) {
    mac_text->assign(256, 0);
    text->assign(sealed.size(), 0);
    uint32_t mac_length = 256;
    uint32_t text_length = static_cast<uint32_t>(text->size());
    if (!unseal_data(sealed.data(), static_cast<uint32_t>(sealed.size()), mac_text->data(), &mac_length,
                     text->data(), &text_length)) {
        return false;
    }
    mac_text->resize(mac_length);
    text->resize(text_length);
    return true;
}

// Gives deterministic, seed-dependent bytes, seed + 13·i modulo 256. For example, Pattern(4, 3)
// gives 3, 16, 29, 42. Different seeds keep the identity, key and template inputs apart, so a
// mix-up shows in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// Host memory the enclave writes to.
class HostBlock {
public:
    // The memory comes from untrusted_alloc, as host memory would, and every byte is set to 0xEE.
    // untouched() can then tell whether the enclave wrote anything.
    explicit HostBlock(size_t size) : data_(static_cast<uint8_t*>(untrusted_alloc(size))), size_(size) {
        std::memset(data_, 0xEE, size);
    }
    ~HostBlock() { untrusted_free(data_); }
    // The block's address as a uint64_t, the form in which the device's operations take host
    // destinations.
    uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }
    Bytes bytes(size_t n) const { return Bytes(data_, data_ + n); }
    // Scans the whole block, not just the bytes a result would need. A stray write past the
    // expected length therefore counts as a touch as well.
    bool untouched() const {
        for (size_t i = 0; i < size_; ++i) {
            if (data_[i] != 0xEE) return false;
        }
        return true;
    }

private:
    uint8_t* data_;
    size_t size_;
};

class DeviceSamples : public DeviceFixture {
protected:
    // Every test here runs against provisioned settings: the authentication value test reads
    // provisioned().auth_fixed_value. If loading fails, the ASSERT ends the test before any device
    // is made.
    void SetUp() override { ASSERT_TRUE(provisioned_settings_load()); }
};

// ---- the state machine ----

struct GuardedOperation {
    const char* name;
    // Zero means no sample is placed. Otherwise it is the kind the operation's sample guard wants,
    // so that guard passes and only the state guard is exercised.
    uint32_t sample_kind;           // what the pending sample must be
    // The states from 0 to 4 where the operation must get past the state guard. Every other state
    // in that range must be refused with a log line.
    std::set<uint32_t> states;      // where the state guard lets it through
    // Captures the test's locals by reference, so the out-parameters and junk inputs stay alive
    // across all the calls.
    std::function<BOOL(OpenDevice&)> call;
};

TEST_F(DeviceSamples, EveryOperationRefusesTheStatesItIsNotMadeFor) {
    // The 600 bytes of 0x33 act both as a placed sample and as a blob for the check and sample
    // calls. Those calls can only fail after the guard, so just the guard's log line decides each
    // case.
    static const Bytes junk(600, 0x33);
    static const Bytes identity = {'i', 'd'};
    uint32_t out = 0;
    uint32_t size = 0;
    const GuardedOperation operations[] = {
        {"SGXEnrollBegin", 0, {0}, [&](OpenDevice& d) { return d.SGXEnrollBegin(0, nullptr); }},
        {"SGXEnrollUpdate", 2, {3}, [&](OpenDevice& d) { return d.SGXEnrollUpdate(&out); }},
        {"SGXEnrollCheck", 0, {4}, [&](OpenDevice& d) { return d.SGXEnrollCheck(junk.data(), 600, &out); }},
        {"SGXEnrollCommit", 0, {4},
         [&](OpenDevice& d) { return d.SGXEnrollCommit(identity.data(), 2, 0, &size); }},
        {"SGXEnrollDiscard", 0, {3, 4}, [&](OpenDevice& d) { return d.SGXEnrollDiscard(); }},
        {"SGXVerifyBegin", 1, {0}, [&](OpenDevice& d) { return d.SGXVerifyBegin(nullptr, 0, nullptr, 0); }},
        {"SGXVerifySample", 1, {1, 2}, [&](OpenDevice& d) { return d.SGXVerifySample(junk.data(), 600, &out); }},
        // Only a matched verification may finish: no value without a match.
        {"SGXVerifyFinish", 0, {2}, [&](OpenDevice& d) { return d.SGXVerifyFinish(0, 0, nullptr); }},
        {"SGXVerifyDiscard", 0, {1, 2}, [&](OpenDevice& d) { return d.SGXVerifyDiscard(); }},
    };
    // 9 operations times 5 states gives 45 fresh, initialised devices. The state is forced
    // directly, so no earlier step can influence a guard.
    for (const GuardedOperation& op : operations) {
        for (uint32_t state = 0; state <= 4; ++state) {
            SCOPED_TRACE(std::string(op.name) + " in state " + std::to_string(state));
            OpenDevice& device = MakeInitialised();
            device.m_state = state;
            if (op.sample_kind != 0) device.PlaceSample(op.sample_kind, junk.data(), 100);
            // The traces are opened just before the call, so the logged lines come from this
            // operation alone.
            OpenTraces();
            const BOOL answer = op.call(device);
            // A verification that had matched starts over at 1 before the
            // guard of the next sample.
            const bool allowed = op.states.count(state) != 0;
            // LoggedContaining is used because the refusal line goes on to carry the state number
            // after the underscore.
            const std::string refusal = std::string("CSGXDeviceImp::") + op.name + " invalid state_";
            if (allowed) {
                EXPECT_FALSE(LoggedContaining(refusal));
            } else {
                EXPECT_EQ(answer, FALSE);
                EXPECT_TRUE(LoggedContaining(refusal)) << (host_.LogLines().empty() ? "" : host_.LogLines()[0]);
                // A refused operation must leave the forced state exactly as it was.
                EXPECT_EQ(device.m_state, state);
            }
            // An allowed SGXEnrollBegin opens an enrolment context. It is discarded through the
            // device before the device is destroyed.
            if (device.m_pEnrollContext != nullptr) device.SGXEnrollDiscard();
            device_.reset();
        }
    }
}

// The sample guard runs first. Its log line names the sample kind that is present: 0 when none is,
// 2 for an enrolment sample.
TEST_F(DeviceSamples, SampleGuardsComeBeforeStateGuards) {
    OpenDevice& device = MakeInitialised();
    OpenTraces();
    uint32_t out = 0;
    device.m_state = STATE_ENROLLING;
    EXPECT_EQ(device.SGXEnrollUpdate(&out), FALSE);
    EXPECT_TRUE(Logged("CSGXDeviceImp::SGXEnrollUpdate invalid sample_0"));
    device.m_state = STATE_IDLE;
    device.PlaceSample(SAMPLE_ENROLL);
    EXPECT_EQ(device.SGXVerifyBegin(nullptr, 0, nullptr, 0), FALSE);
    EXPECT_TRUE(Logged("CSGXDeviceImp::SGXVerifyBegin invalid sample_2"));
    // STATE_VERIFY_MATCHED is a state the verify-sample guard would let through. The refusal here
    // therefore comes from the enrolment sample alone, and the state stays as it was.
    device.m_state = STATE_VERIFY_MATCHED;
    EXPECT_EQ(device.SGXVerifySample(nullptr, 0, &out), FALSE);
    EXPECT_TRUE(Logged("CSGXDeviceImp::SGXVerifySample invalid sample_2"));
    EXPECT_EQ(device.m_state, STATE_VERIFY_MATCHED);
}

TEST_F(DeviceSamples, ClearingTheSampleEndsAnEnrolmentAndFreesItsContext) {
    OpenDevice& device = MakeInitialised();
    ASSERT_EQ(device.SGXEnrollBegin(0, nullptr), TRUE);
    ASSERT_NE(device.m_pEnrollContext, nullptr);
    EXPECT_EQ(n5_state, ALGO_STATE_ENROLLING);
    // Argument 2 matches the enrolment sample's kind as the log lines above number it. Clearing
    // closes the enrolment: the context is freed, the device returns to idle, and the algorithm
    // returns to ready.
    ASSERT_EQ(device.SGXClearData(2), TRUE);
    EXPECT_EQ(device.m_pEnrollContext, nullptr);
    EXPECT_EQ(device.m_state, STATE_IDLE);
    EXPECT_EQ(n5_state, ALGO_STATE_READY);
}

TEST_F(DeviceSamples, FinalisingDuringAnOpenVerificationEndsItAndHandsNothingOver) {
    // Both open verification states are run, before and after a match, each on its own fresh
    // device.
    for (const uint32_t state : {STATE_VERIFYING, STATE_VERIFY_MATCHED}) {
        SCOPED_TRACE(state);
        OpenDevice& device = MakeInitialised();
        device.PlaceSample(SAMPLE_VERIFY, Pattern(100, 3).data(), 100);
        ASSERT_EQ(device.SGXVerifyBegin(Pattern(32, 4).data(), 32, nullptr, 0), TRUE);
        // The authentication key goes in after the begin, so a finish would have had a key and a
        // value to produce.
        device.m_authKey.CopyFrom(Pattern(16, 5).data(), 16);
        device.m_state = state;
        device.m_identity.CopyFrom(Pattern(6, 6).data(), 6);
        device.m_template.CopyFrom(Pattern(700, 7).data(), 700);  // an updated template
        // The copy-to-host ocalls are counted before finalising, so the check below proves nothing
        // at all was handed to the host.
        const uint64_t copies = host_.CallCount(OCALL_COPY_TO_HOST);
        ASSERT_EQ(device.SGXFinalizeDevice(), TRUE);
        EXPECT_EQ(device.m_state, STATE_IDLE);
        EXPECT_EQ(device.m_sampleKind, SAMPLE_NONE);
        EXPECT_EQ(device.m_sample.length(), 0u);
        EXPECT_EQ(device.m_identity.length(), 0u);
        EXPECT_EQ(device.m_template.length(), 0u);
        EXPECT_EQ(device.m_secureId.data(), nullptr);
        EXPECT_EQ(device.m_authKey.data(), nullptr);
        EXPECT_EQ(device.m_initialized, FALSE);
        EXPECT_EQ(host_.CallCount(OCALL_COPY_TO_HOST), copies);
        device_.reset();
    }
}

// ---- accepting images ----

TEST_F(DeviceSamples, AcceptFollowsPurposeAndState) {
    // One real finger impression serves every case, so only the purpose and the state vary.
    const sim::GrayImage finger = sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(3001), 0);
    struct Case {
        uint32_t purpose;
        uint32_t state;
        bool refused;
        uint32_t kind_after;
    };
    // Worked through the table: a plain image is accepted in any state and leaves no sample. A
    // verify image is kept as a sample only from idle. An enroll image is kept from idle or from
    // enrolling. Refusals still drop the image.
    const Case cases[] = {
        {PURPOSE_PLAIN, STATE_IDLE, false, SAMPLE_NONE},
        {PURPOSE_PLAIN, STATE_VERIFYING, false, SAMPLE_NONE},
        {PURPOSE_PLAIN, STATE_ENROLL_COMPLETE, false, SAMPLE_NONE},
        {PURPOSE_VERIFY, STATE_IDLE, false, SAMPLE_VERIFY},
        {PURPOSE_VERIFY, STATE_VERIFY_MATCHED, true, SAMPLE_NONE},
        {PURPOSE_VERIFY, STATE_ENROLLING, true, SAMPLE_NONE},
        {PURPOSE_ENROLL, STATE_IDLE, false, SAMPLE_ENROLL},
        {PURPOSE_ENROLL, STATE_ENROLLING, false, SAMPLE_ENROLL},
        {PURPOSE_ENROLL, STATE_VERIFYING, true, SAMPLE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("purpose " + std::to_string(c.purpose) + " state " + std::to_string(c.state));
        OpenDevice& device = MakeInitialised();
        device.PlaceImage(finger.pixels.data(), c.purpose);
        device.m_state = c.state;
        OpenTraces();
        // The 77 sentinel shows that a refused accept never writes its result.
        uint32_t result = 77;
        uint32_t reserved = 0;
        const BOOL answer = device.SGXAccept(&reserved, &result);
        if (c.refused) {
            EXPECT_EQ(answer, FALSE);
            EXPECT_TRUE(Logged("CSGXDeviceImp::SGXAccept invalid state_" + std::to_string(c.state)));
            EXPECT_EQ(device.m_purpose, c.purpose);  // kept, but the image is gone
            EXPECT_EQ(device.m_image.length(), 0u);
            EXPECT_EQ(result, 77u);
        } else {
            EXPECT_EQ(answer, TRUE);
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(device.m_purpose, PURPOSE_NONE);
            EXPECT_EQ(device.m_image.length(), 0u);
        }
        EXPECT_EQ(device.m_sampleKind, c.kind_after);
        // An enrolment sample holds the accepted pixels exactly, all 3990 bytes of the frame.
        if (c.kind_after == SAMPLE_ENROLL) {
            EXPECT_EQ(Bytes(device.m_sample.data(), device.m_sample.data() + 3990), finger.pixels);
        }
        device.m_state = STATE_IDLE;
        device_.reset();
    }
}

TEST_F(DeviceSamples, AcceptNeedsAnImageAndReportsAnUninitialisedAlgorithm) {
    OpenDevice& device = Make();
    uint32_t result = 77;
    // With a null reserved pointer and no image placed, the accept is refused and the result is
    // left alone.
    EXPECT_EQ(device.SGXAccept(nullptr, &result), FALSE);  // no image
    EXPECT_EQ(result, 77u);
    // Not initialised: the algorithm answers that it is not, and the image
    // is consumed like any other.
    device.PlaceImage(Bytes(3990, 0x80).data(), PURPOSE_VERIFY);
    uint32_t reserved = 0;
    // The accept answers TRUE even here. The algorithm's error arrives as a negative value stored
    // in the unsigned result, which is why it is compared as int32_t.
    EXPECT_EQ(device.SGXAccept(&reserved, &result), TRUE);
    EXPECT_EQ(static_cast<int32_t>(result), ALGO_ERR_STATE);
    EXPECT_EQ(device.m_purpose, PURPOSE_NONE);
    EXPECT_EQ(device.m_image.length(), 0u);
    EXPECT_EQ(device.m_sampleKind, SAMPLE_NONE);
}

TEST_F(DeviceSamples, TheQualityCheckRefusesImagesOfAnotherClass) {
    const auto touch = [](uint64_t seed, uint32_t n) {
        return sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(seed), n).pixels;
    };
    struct Case {
        Bytes image;
        uint32_t mask;
        uint32_t result;
        uint32_t kind;
    };
    // The mask has one bit per purpose. Impression 1 of finger 3002, class 4, is refused only when
    // the verify bit is set. With just the enroll bit set it is never classified and becomes a
    // verify sample. Impression 0 of finger 3001, class 3, passes the check.
    const Case cases[] = {
        {touch(3002, 1), 1u << PURPOSE_VERIFY, ACCEPT_QUALITY_REFUSED, SAMPLE_NONE},  // class 4
        {touch(3002, 1), 1u << PURPOSE_ENROLL, 0, SAMPLE_VERIFY},                     // not checked
        {touch(3001, 0), 1u << PURPOSE_VERIFY, 0, SAMPLE_VERIFY},                     // class 3
    };
    for (const Case& c : cases) {
        OpenDevice& device = MakeInitialised();
        device.m_qualityCheck = c.mask;
        device.PlaceImage(c.image.data(), PURPOSE_VERIFY);
        OpenTraces();
        uint32_t result = 77;
        uint32_t reserved = 0;
        ASSERT_EQ(device.SGXAccept(&reserved, &result), TRUE);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(device.m_sampleKind, c.kind);
        // The classifier's log line appears exactly when the mask covers the image's purpose,
        // verify here.
        EXPECT_EQ(LoggedContaining("count_image_type_identifier() = "), c.mask == 1u << PURPOSE_VERIFY);
        device_.reset();
    }
}

// ---- the size protocol ----

// A commit ends the enrolment whatever the size field says: the host sizes
// its buffer beforehand. Only a template that could not be delivered keeps
// the enrolment open.
TEST_F(DeviceSamples, CommitEndsTheEnrolmentAndHandsOverTheTemplateOnlyIntoRoomEnoughForIt) {
    const Bytes record = Pattern(1000, 1);
    const Bytes identity = {'a', 'b', 'c'};
    // 560 bytes of sealing overhead, plus the 3-byte identity as MAC text, plus the 1000-byte
    // template, gives 1563 bytes.
    const uint32_t need = 560 + 3 + 1000;
    enum Fault { kNone, kCopyFails, kSealFails };
    struct Case {
        const char* name;
        bool with_size;
        uint32_t size_in;
        bool with_address;
        bool with_template;
        Fault fault;
        BOOL answer;
        uint32_t size_out;
        uint32_t state_after;
        bool delivered;
    };
    // Traced through: a size of 1562 is one byte short, so the answer is still TRUE, the size
    // comes back 0, nothing is written and the enrolment ends. With address 0 the size comes back
    // 1563. Only a failed copy or a failed seal returns FALSE and keeps STATE_ENROLL_COMPLETE.
    const Case cases[] = {
        {"no size field", false, 0, true, true, kNone, TRUE, 0, STATE_IDLE, false},
        {"size query", true, 0, false, true, kNone, TRUE, need, STATE_IDLE, false},
        {"one byte short", true, need - 1, true, true, kNone, TRUE, 0, STATE_IDLE, false},
        {"no template", true, need, true, false, kNone, TRUE, 0, STATE_IDLE, false},
        {"copy to host fails", true, need, true, true, kCopyFails, FALSE, 0, STATE_ENROLL_COMPLETE, false},
        {"sealing fails", true, need, true, true, kSealFails, FALSE, 0, STATE_ENROLL_COMPLETE, false},
        {"exactly enough", true, need, true, true, kNone, TRUE, need, STATE_IDLE, true},
        {"more than enough", true, need + 50, true, true, kNone, TRUE, need, STATE_IDLE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDevice& device = MakeInitialised();
        device.m_state = STATE_ENROLL_COMPLETE;
        if (c.with_template) device.m_template.CopyFrom(record.data(), 1000);
        // The block is 64 bytes larger than needed. The "more than enough" case then fits, and
        // untouched() catches any write when nothing should arrive.
        HostBlock host(need + 64);
        // Ocall 5 is made to fail at the call numbered by its current count, i.e. the next one. In
        // this case that is the copy of the sealed blob to the host.
        if (c.fault == kCopyFails) host_.FailOcall(5, sim::OcallFault::kTransition, host_.CallCount(5));
        if (c.fault == kSealFails) sgx_sim_rand_fail(1);  // no key id for the seal
        OpenTraces();
        uint32_t size = c.size_in;
        const BOOL answer = device.SGXEnrollCommit(identity.data(), 3, c.with_address ? host.address() : 0,
                                                   c.with_size ? &size : nullptr);
        // The system random source is restored right away, so later cases and tests seal normally.
        sgx_sim_rand_use_system();
        EXPECT_EQ(answer, c.answer);
        if (c.with_size) {
            EXPECT_EQ(size, c.size_out);
        }
        EXPECT_EQ(device.m_state, c.state_after);
        // The seal-failure log line must appear for the sealing fault and for no other case.
        EXPECT_EQ(Logged("CSGXDeviceImp::SGXEnrollCommit Packedt failed"), c.fault == kSealFails);
        if (c.delivered) {
            Bytes mac_text, text;
            ASSERT_TRUE(Unseal(host.bytes(need), &mac_text, &text));
            EXPECT_EQ(mac_text, identity);
            EXPECT_EQ(text, record);
        } else if (c.fault != kCopyFails) {
            EXPECT_TRUE(host.untouched());
        }
        // An open enrolment keeps its template for another try.
        EXPECT_EQ(device.m_template.length(), c.state_after == STATE_ENROLL_COMPLETE ? 1000u : 0u);
        host_.ClearFaults();
        device_.reset();
    }
    // After a size query the enrolment is over: a second commit is refused.
    OpenDevice& device = MakeInitialised();
    device.m_state = STATE_ENROLL_COMPLETE;
    device.m_template.CopyFrom(record.data(), 1000);
    uint32_t size = 0;
    ASSERT_EQ(device.SGXEnrollCommit(identity.data(), 3, 0, &size), TRUE);
    EXPECT_EQ(size, need);
    HostBlock host(need);
    size = need;
    EXPECT_EQ(device.SGXEnrollCommit(identity.data(), 3, host.address(), &size), FALSE);
    EXPECT_TRUE(host.untouched());
}

TEST_F(DeviceSamples, CommitRefusesIdentitiesThatCouldNotBeUnsealedAndSecureIdentifiers) {
    OpenDevice& device = MakeInitialised();
    device.m_state = STATE_ENROLL_COMPLETE;
    device.m_template.CopyFrom(Pattern(100, 2).data(), 100);
    HostBlock host(4096);
    uint32_t size = 4096;
    const Bytes longest(68, 'x');
    const Bytes too_long(69, 'x');
    // A 69-byte identity, a zero length and a null pointer are each refused without leaving
    // STATE_ENROLL_COMPLETE. 68 bytes is the longest identity accepted.
    EXPECT_EQ(device.SGXEnrollCommit(too_long.data(), 69, host.address(), &size), FALSE);
    EXPECT_EQ(device.SGXEnrollCommit(too_long.data(), 0, host.address(), &size), FALSE);
    EXPECT_EQ(device.SGXEnrollCommit(nullptr, 5, host.address(), &size), FALSE);
    EXPECT_EQ(device.m_state, STATE_ENROLL_COMPLETE);
    // When a secure identifier is present, the commit answers E_NOTIMPL even for a valid 68-byte
    // identity, and the host block stays untouched.
    device.m_secureId.CopyFrom(Pattern(32, 3).data(), 32);
    EXPECT_EQ(device.SGXEnrollCommit(longest.data(), 68, host.address(), &size), FALSE);
    EXPECT_EQ(device.m_lastHr.load(), E_NOTIMPL);
    EXPECT_TRUE(host.untouched());
    device.m_secureId.Release();
    ASSERT_EQ(device.SGXEnrollCommit(longest.data(), 68, host.address(), &size), TRUE);
    Bytes mac_text, text;
    // On success the size holds the real sealed length, so exactly those bytes are unsealed.
    ASSERT_TRUE(Unseal(host.bytes(size), &mac_text, &text));
    EXPECT_EQ(mac_text, longest);
}

// A finish ends the verification with its value whatever the size field
// says about the updated template; only a template that could not be
// delivered keeps the verification open.
TEST_F(DeviceSamples, FinishWritesTheValueAndHandsOverAnUpdatedTemplateOnlyIntoRoomEnoughForIt) {
    const Bytes updated = Pattern(700, 4);
    const Bytes identity = {'u', '1'};
    const Bytes key = Pattern(16, 8);
    // 560 bytes of overhead, plus the 2-byte identity, plus the 700-byte updated template, gives
    // 1262 bytes.
    const uint32_t need = 560 + 2 + 700;
    struct Case {
        const char* name;
        bool with_size;
        uint32_t size_in;
        bool with_address;
        bool with_value;
        bool copy_fails;
        BOOL answer;
        uint32_t size_out;
        bool finished;
        bool delivered;
    };
    // In the "no value address" case the size stays at the 1262 it came in with. The refusal
    // happens before any size is computed or written.
    const Case cases[] = {
        {"no size field", false, 0, true, true, false, TRUE, 0, true, false},
        {"size query", true, 0, false, true, false, TRUE, need, true, false},
        {"one byte short", true, need - 1, true, true, false, TRUE, 0, true, false},
        {"copy to host fails", true, need, true, true, true, FALSE, 0, false, false},
        // A key and nowhere to write its value: refused before anything happens.
        {"no value address", true, need, true, false, false, FALSE, need, false, false},
        {"exactly enough", true, need, true, true, false, TRUE, need, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDevice& device = MakeInitialised();
        device.m_state = STATE_VERIFY_MATCHED;
        device.PlaceSample(SAMPLE_VERIFY);
        device.m_identity.CopyFrom(identity.data(), 2);
        device.m_template.CopyFrom(updated.data(), 700);
        device.m_authKey.CopyFrom(key.data(), 16);
        // 32 bytes receive the authentication value, the size of a SHA-256 digest or HMAC-SHA256
        // tag.
        HostBlock value(32);
        HostBlock sealed(need);
        if (c.copy_fails) host_.FailOcall(5, sim::OcallFault::kTransition, host_.CallCount(5));
        uint32_t size = c.size_in;
        EXPECT_EQ(device.SGXVerifyFinish(c.with_value ? value.address() : 0, c.with_address ? sealed.address() : 0,
                                         c.with_size ? &size : nullptr),
                  c.answer);
        if (c.with_size) {
            EXPECT_EQ(size, c.size_out);
        }
        EXPECT_EQ(device.m_state, c.finished ? STATE_IDLE : STATE_VERIFY_MATCHED);
        EXPECT_EQ(value.untouched(), !c.finished);  // the value comes with the end, never without it
        if (c.delivered) {
            Bytes mac_text, text;
            ASSERT_TRUE(Unseal(sealed.bytes(need), &mac_text, &text));
            EXPECT_EQ(mac_text, identity);
            EXPECT_EQ(text, updated);
        } else if (!c.copy_fails) {
            EXPECT_TRUE(sealed.untouched());
        }
        host_.ClearFaults();
        device_.reset();
    }
    // Without an updated template the size is 0 and no room is needed.
    OpenDevice& device = MakeInitialised();
    device.m_state = STATE_VERIFY_MATCHED;
    device.m_identity.CopyFrom(identity.data(), 2);
    HostBlock value(32);
    uint32_t size = 99;
    EXPECT_EQ(device.SGXVerifyFinish(value.address(), 0, &size), TRUE);
    EXPECT_EQ(size, 0u);
}

TEST_F(DeviceSamples, BindKeySealsTheKeyForTheHostOnly) {
    OpenDevice& device = Make();
    const Bytes key = Pattern(16, 9);
    // With empty MAC text the sealed key needs 560 + 16 = 576 bytes.
    const uint32_t need = 560 + 16;
    uint32_t size = 0;
    EXPECT_EQ(device.SGXVerifyBindKey(key.data(), 16, 0, &size), TRUE);
    EXPECT_EQ(size, need);
    HostBlock host(need);
    // A size one byte short is refused, and the size is corrected to 576 before the host block is
    // touched.
    size = need - 1;
    EXPECT_EQ(device.SGXVerifyBindKey(key.data(), 16, host.address(), &size), FALSE);
    EXPECT_EQ(size, need);
    EXPECT_TRUE(host.untouched());
    EXPECT_EQ(device.SGXVerifyBindKey(nullptr, 16, host.address(), &size), FALSE);
    // A failing copy to the host is refused too, and the key's work buffer is still released.
    host_.FailOcall(5, sim::OcallFault::kTransition, host_.CallCount(5));
    EXPECT_EQ(device.SGXVerifyBindKey(key.data(), 16, host.address(), &size), FALSE);
    EXPECT_EQ(device.m_authKey.data(), nullptr);
    size = need;
    ASSERT_EQ(device.SGXVerifyBindKey(key.data(), 16, host.address(), &size), TRUE);
    EXPECT_EQ(size, need);
    EXPECT_EQ(device.m_authKey.data(), nullptr);  // its work buffer is released
    Bytes mac_text, text;
    ASSERT_TRUE(Unseal(host.bytes(need), &mac_text, &text));
    // The key is sealed with no MAC text, so unsealing yields an empty MAC text and the key as the
    // text.
    EXPECT_TRUE(mac_text.empty());
    EXPECT_EQ(text, key);
}

TEST_F(DeviceSamples, EnrollBeginHandsOutASecureIdentifierWhenThereIsRoom) {
    {
        OpenDevice& device = MakeInitialised();
        HostBlock host(32);
        // 16 bytes cannot hold the 32-byte secure identifier. The begin is refused, reports 32,
        // and leaves the device idle.
        uint32_t size = 16;
        EXPECT_EQ(device.SGXEnrollBegin(host.address(), &size), FALSE);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(device.m_state, STATE_IDLE);
        EXPECT_TRUE(host.untouched());
        size = 32;
        ASSERT_EQ(device.SGXEnrollBegin(host.address(), &size), TRUE);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(device.m_state, STATE_ENROLLING);
        EXPECT_EQ(host.bytes(32), Bytes(device.m_secureId.data(), device.m_secureId.data() + 32));
        // The identifier written to the host must be the same 32 bytes the device keeps, and not
        // all zeros.
        EXPECT_NE(host.bytes(32), Bytes(32, 0));
        ASSERT_EQ(device.SGXEnrollDiscard(), TRUE);
        EXPECT_EQ(device.m_secureId.data(), nullptr);
        device_.reset();
    }
    OpenDevice& device = MakeInitialised();
    HostBlock host(32);
    uint32_t size = 32;
    // When the identifier cannot be copied out, the begin rolls back completely: no identifier, no
    // enrolment context, still idle.
    host_.FailOcall(5, sim::OcallFault::kTransition, host_.CallCount(5));
    EXPECT_EQ(device.SGXEnrollBegin(host.address(), &size), FALSE);
    EXPECT_EQ(device.m_secureId.data(), nullptr);
    EXPECT_EQ(device.m_pEnrollContext, nullptr);
    EXPECT_EQ(device.m_state, STATE_IDLE);
}

// ---- the authentication value ----

TEST_F(DeviceSamples, AuthenticationValueMatchesAnIndependentComputation) {
    const Bytes identity = {'t', 'e', 'm', 'p', 'l', 'a', 't', 'e', '-', '7'};
    const Bytes key = Pattern(20, 5);
    const Bytes secure_id = Pattern(32, 6);
    // Fixed provisioned bytes go into the middle of every hashed message.
    const auto& fixed = provisioned().auth_fixed_value;
    const Bytes h1 = Sha256(identity);
    // h2 = SHA-256(prefix ‖ fixed ‖ h1), where the prefix is the secure identifier or nothing, and
    // h1 = SHA-256(identity).
    auto h2 = [&](const Bytes& prefix) {
        Bytes message = prefix;
        message.insert(message.end(), fixed, fixed + sizeof(fixed));
        message.insert(message.end(), h1.begin(), h1.end());
        return Sha256(message);
    };
    struct Case {
        const char* name;
        Bytes key;
        Bytes secure_id;
        Bytes expected;
    };
    // A key alone gives HMAC-SHA256(key, h2 with an empty prefix). A key and an identifier give
    // HMAC-SHA256(key, h2 over the identifier). With neither, the value is h1 itself.
    const Case cases[] = {
        {"key alone", key, {}, HmacSha256(key, h2({}))},
        {"key and identifier", key, secure_id, HmacSha256(key, h2(secure_id))},
        {"neither", {}, {}, h1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDevice& device = MakeInitialised();
        device.m_state = STATE_VERIFY_MATCHED;
        device.m_identity.CopyFrom(identity.data(), static_cast<uint32_t>(identity.size()));
        // The 20-byte key shows the key is not held to the 16 bytes used elsewhere.
        if (!c.key.empty()) device.m_authKey.CopyFrom(c.key.data(), static_cast<uint32_t>(c.key.size()));
        if (!c.secure_id.empty()) device.m_secureId.CopyFrom(c.secure_id.data(), 32);
        HostBlock value(32);
        ASSERT_EQ(device.SGXVerifyFinish(value.address(), 0, nullptr), TRUE);
        EXPECT_EQ(value.bytes(32), c.expected);
        EXPECT_EQ(device.m_state, STATE_IDLE);
        // The key buffer is released once the value is written.
        EXPECT_EQ(device.m_authKey.data(), nullptr);
        device_.reset();
    }
}

TEST_F(DeviceSamples, NoValueWithoutAMatchOrWithAnIdentifierButNoKey) {
    const Bytes identity = {'x'};
    OpenDevice& device = MakeInitialised();
    OpenTraces();
    device.m_identity.CopyFrom(identity.data(), 1);
    HostBlock value(32);
    // In STATE_VERIFYING no template has matched, so a finish is refused and the state stays the
    // same.
    device.m_state = STATE_VERIFYING;  // the last template did not match
    EXPECT_EQ(device.SGXVerifyFinish(value.address(), 0, nullptr), FALSE);
    EXPECT_EQ(device.m_state, STATE_VERIFYING);
    device.m_state = STATE_VERIFY_MATCHED;
    // An identifier with no key cannot produce a value. The finish answers E_NOTIMPL, logs the
    // failure and keeps the match open.
    device.m_secureId.CopyFrom(Pattern(32, 1).data(), 32);
    EXPECT_EQ(device.SGXVerifyFinish(value.address(), 0, nullptr), FALSE);
    EXPECT_EQ(device.m_lastHr.load(), E_NOTIMPL);
    EXPECT_TRUE(Logged("CSGXDeviceImp::SGXVerifyFinish generate Authenication failed."));
    EXPECT_EQ(device.m_state, STATE_VERIFY_MATCHED);
    // A key without a value address has nowhere to put the value.
    device.m_authKey.CopyFrom(Pattern(16, 2).data(), 16);
    // A key with address 0 has nowhere to put the value, so the finish is refused and the match
    // stays open.
    EXPECT_EQ(device.SGXVerifyFinish(0, 0, nullptr), FALSE);
    EXPECT_EQ(device.m_state, STATE_VERIFY_MATCHED);
    EXPECT_TRUE(value.untouched());
    EXPECT_EQ(device.SGXVerifyDiscard(), TRUE);
}

// ---- blobs from the host ----

TEST_F(DeviceSamples, BlobsThatFailThePreTestOrTheUnsealAreUnsealFailures) {
    const Bytes good = Seal({'i', 'd'}, Pattern(300, 7));
    // The longer and shorter copies differ from the good blob by one byte at the end, so the
    // length no longer agrees with the header.
    Bytes longer = good;
    longer.push_back(0);
    const Bytes shorter(good.begin(), good.end() - 1);
    // This blob seals correctly, but its 69-byte identity is beyond the 68-byte limit, so it must
    // still fail.
    const Bytes identity_too_long = Seal(Bytes(69, 'L'), Pattern(300, 7));
    // Flipping one bit of the signer measurement makes a blob sealed under another signer. The
    // enclave's own signer is restored before any device runs.
    sgx_sim_identity self = sgx_sim_self_identity();
    uint8_t other_signer[32];
    std::memcpy(other_signer, self.mr_signer, 32);
    other_signer[0] ^= 1;
    sgx_sim_set_signer(other_signer);
    const Bytes foreign = Seal({'i', 'd'}, Pattern(300, 7));
    sgx_sim_set_signer(self.mr_signer);

    struct Case {
        const char* name;
        const uint8_t* blob;
        uint32_t length;
    };
    // 559 bytes is one byte short of the 560-byte overhead, so that blob cannot even hold a
    // header. The null blob comes with a nonzero length.
    const Case cases[] = {
        {"absent with a length", nullptr, 860},
        {"one byte longer than its header says", longer.data(), static_cast<uint32_t>(longer.size())},
        {"one byte shorter", shorter.data(), static_cast<uint32_t>(shorter.size())},
        {"shorter than a header", good.data(), 559},
        {"identity beyond 68 bytes", identity_too_long.data(), static_cast<uint32_t>(identity_too_long.size())},
        {"sealed by another signer", foreign.data(), static_cast<uint32_t>(foreign.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDevice& device = MakeInitialised();
        device.PlaceSample(SAMPLE_VERIFY);
        device.m_state = STATE_VERIFY_MATCHED;
        device.m_template.CopyFrom(Pattern(50, 1).data(), 50);
        OpenTraces();
        uint32_t result = 77;
        // Every case fails as an unseal failure with a log line, and the result is never written.
        EXPECT_EQ(device.SGXVerifySample(c.blob, c.length, &result), FALSE);
        EXPECT_TRUE(Logged("CSGXDeviceImp::SGXVerifySample Unpacket failed"));
        EXPECT_EQ(result, 77u);
        EXPECT_EQ(device.m_state, STATE_VERIFYING);  // an earlier match is forgotten
        EXPECT_EQ(device.m_identity.length(), 0u);
        EXPECT_EQ(device.m_scratch.length(), 0u);
        EXPECT_EQ(device.m_template.length(), 0u);
        // The same blob offered to the enrolment check fails the same way.
        device.m_state = STATE_ENROLL_COMPLETE;
        EXPECT_EQ(device.SGXEnrollCheck(c.blob, c.length, &result), FALSE);
        EXPECT_TRUE(Logged("CSGXDeviceImp::SGXEnrollCheck Unpacket failed"));
        device.m_state = STATE_IDLE;
        device.PlaceSample(SAMPLE_VERIFY);
        EXPECT_EQ(device.SGXVerifyBegin(nullptr, 0, c.blob, c.length), FALSE);  // as a sealed key
        EXPECT_EQ(device.m_state, STATE_IDLE);
        device_.reset();
    }
    // The good blob unseals; a damaged record inside it is the algorithm's
    // to refuse, and the verification goes on.
    OpenDevice& device = MakeInitialised();
    device.PlaceSample(SAMPLE_VERIFY, Pattern(100, 3).data(), 100);
    device.m_state = STATE_VERIFYING;
    uint32_t result = 77;
    ASSERT_EQ(device.SGXVerifySample(good.data(), static_cast<uint32_t>(good.size()), &result), TRUE);
    EXPECT_LT(static_cast<int32_t>(result), 0);
    EXPECT_EQ(device.m_state, STATE_VERIFYING);
    EXPECT_EQ(device.m_scratch.length(), 0u);
}

}  // namespace
