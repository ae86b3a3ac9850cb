// The algorithm's records as they come out of an unsealed blob: the 'D'
// wrapper, 'G' feature records (the verify sample), 'E' enrol templates and
// the 64-byte decision data, fed to the library through the adapter the
// device calls. Records in the clear are wrapped by the library's own
// record cipher (and a template's checksum set when the input asks), so
// that the readers behind the cipher see the input's bytes.
//
// Input: the mode, then
//   wrapper:   the cipher mode and the bytes of a 'D' record;
//   probe:     a clear 'G' record, verified against the material's template;
//   template:  whether to set the checksum, then a clear 'E' record, loaded
//              for verification of the material's probe, unpacked, and
//              checked for duplicates against the material's template;
//   decision:  the decision data as stored (any bytes);
//   fields:    decision fields and template order, enciphered by the
//              library, then loaded.
// Every decision-data mode ends with a verification of the material's pair.
#include <cstring>

#include "algorithm/algo_adapter.h"
#include "algorithm/feature_record.h"
#include "algorithm/n5api_state.h"
#include "algorithm/record_format.h"
#include "algorithm/record_types.h"
#include "algorithm/sealed_record.h"
#include "enclave/sgx_device_imp.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

enum Mode : uint8_t { kWrapper, kProbe, kTemplate, kDecision, kFields, kModes };

constexpr uint32_t kSensorType = 7;

/* Wraps a clear record with the record cipher; empty when it is refused. */
Bytes Wrap(const Bytes& clear, int32_t mode) {
    Bytes buffer(clear.size() + SEALED_HEAD_SIZE + RECORD_BUFFER_SLACK);
    if (!clear.empty()) std::memcpy(buffer.data(), clear.data(), clear.size());
    uint32_t size = static_cast<uint32_t>(clear.size());
    if (n5api_encrypt_feature(buffer.data(), &size, mode) != 0) return {};
    buffer.resize(size);
    return buffer;
}

/* The clear record inside a wrapped one (for the seeds). */
Bytes Unwrap(const Bytes& wrapped, int32_t mode) {
    Bytes buffer = wrapped;
    uint32_t size = static_cast<uint32_t>(buffer.size());
    if (n5api_decrypt_feature(buffer.data(), &size, mode) != 0) fuzz::Fail("material does not unwrap");
    buffer.resize(size);
    return buffer;
}

void SetChecksum(Bytes* record) {
    if (record->size() < TEMPLATE_HEADER_SIZE) return;
    uint8_t state[CHECKSUM_STATE_SIZE];
    template_checksum(record->data() + TEMPLATE_HEADER_SIZE,
                      static_cast<uint32_t>(record->size() - TEMPLATE_HEADER_SIZE), state);
    for (uint32_t j = 0; j < TEMPLATE_CHECKSUM_SIZE; ++j) {
        (*record)[TEMPLATE_CHECKSUM_OFFSET + j] = static_cast<uint8_t>(state[j] ^ state[j + TEMPLATE_CHECKSUM_SIZE]);
    }
}

void Initialise(uint8_t* decision_data, uint32_t length) {
    n5api_library_reset();
    (void)algo_initialization_by_sensor(decision_data, length, kSensorType);
}

/* One verification of a probe against one template, as SGXVerifySample
 * runs it. */
void Verify(const Bytes& sealed_template, const Bytes& probe, int32_t slot) {
    static Bytes output(DEVICE_TEMPLATE_CAPACITY);
    const uint8_t* templates[1] = {sealed_template.data()};
    const uint32_t sizes[1] = {static_cast<uint32_t>(sealed_template.size())};
    const verify_init_request loaded = {templates, sizes, 1};
    (void)algo_verify_init(&loaded);
    verify_request request = {};
    request.feature = probe.data();
    request.feature_size = static_cast<uint32_t>(probe.size());
    request.output = output.data();
    request.matched_slot = -1;
    request.slot_to_try = slot;
    (void)algo_verify(&request);
    if (request.updated != 0) FUZZ_CHECK(request.output_size <= DEVICE_TEMPLATE_CAPACITY);
    (void)algo_verify_uninit();
}

void Run(fuzz::Reader& in) {
    const fuzz::Material& m = fuzz::SharedMaterial();
    const auto mode = static_cast<Mode>(in.U8() % kModes);
    uint8_t decision[DECISION_DATA_SIZE] = {};
    switch (mode) {
    case kWrapper: {
        Initialise(nullptr, 0);
        const int32_t cipher = in.U8() & 1;
        const Bytes wrapped = in.Rest();
        Bytes buffer = wrapped;
        uint32_t size = static_cast<uint32_t>(buffer.size());
        if (n5api_decrypt_feature(buffer.empty() ? nullptr : buffer.data(), &size, cipher) == 0) {
            FUZZ_CHECK(size <= wrapped.size());
        }
        enroll_template* enrolled = nullptr;
        uint8_t counter = 0;
        (void)n5_unpack_enroll_template(&enrolled, wrapped.data(), static_cast<uint32_t>(wrapped.size()), &counter);
        template_free(enrolled);
        feature_record* record = nullptr;
        (void)n5_unpack_verify_template(&record, wrapped.data(), static_cast<uint32_t>(wrapped.size()));
        feature_free(record);
        break;
    }
    case kProbe: {
        Initialise(nullptr, 0);
        const Bytes probe = Wrap(in.Rest(), SEAL_FEATURE);
        if (probe.empty()) break;
        Verify(m.enroll_template, probe, 0);
        break;
    }
    case kTemplate: {
        Initialise(nullptr, 0);
        const bool checksum = (in.U8() & 1) != 0;
        Bytes clear = in.Rest();
        if (checksum) SetChecksum(&clear);
        const Bytes wrapped = Wrap(clear, SEAL_TEMPLATE);
        if (wrapped.empty()) break;
        enroll_template* enrolled = nullptr;
        uint8_t counter = 0;
        (void)n5_unpack_enroll_template(&enrolled, wrapped.data(), static_cast<uint32_t>(wrapped.size()), &counter);
        template_free(enrolled);
        Verify(wrapped, m.verify_sample, SLOT_ANY);
        (void)algo_enroll_duplicate_check(wrapped.data(), m.enroll_template.data(), static_cast<int32_t>(wrapped.size()),
                                          static_cast<int32_t>(m.enroll_template.size()), nullptr);
        (void)algo_enroll_duplicate_check(m.enroll_template.data(), wrapped.data(),
                                          static_cast<int32_t>(m.enroll_template.size()),
                                          static_cast<int32_t>(wrapped.size()), nullptr);
        break;
    }
    case kDecision: {
        Bytes stored = in.Rest();
        Initialise(stored.empty() ? nullptr : stored.data(), static_cast<uint32_t>(stored.size()));
        Verify(m.enroll_template, m.verify_sample, SLOT_ANY);
        break;
    }
    case kFields:
    case kModes: {
        Initialise(nullptr, 0);
        n5_decision.match_threshold = in.U16();
        n5_decision.reserved = in.U16();
        n5_decision.consecutive_match = in.U16();
        n5_decision.matched_last = in.U16();
        n5_decision.update_threshold = in.U16();
        for (uint32_t& slot : n5_template_order) slot = in.U32();
        (void)n5_encrypt_decision_data(decision, sizeof decision);
        Initialise(decision, sizeof decision);
        Verify(m.enroll_template, m.verify_sample, SLOT_ANY);
        break;
    }
    }
    algo_uninitialization(decision, sizeof decision);
}

std::vector<Bytes> Seeds() {
    const fuzz::Material& m = fuzz::SharedMaterial();
    Initialise(nullptr, 0);
    const Bytes clear_probe = Unwrap(m.verify_sample, SEAL_FEATURE);
    const Bytes clear_template = Unwrap(m.enroll_template, SEAL_TEMPLATE);
    uint8_t decision[DECISION_DATA_SIZE] = {};
    algo_uninitialization(decision, sizeof decision);
    std::vector<Bytes> seeds;
    seeds.push_back(fuzz::Writer().U8(kWrapper).U8(0).Put(m.verify_sample).bytes());
    seeds.push_back(fuzz::Writer().U8(kWrapper).U8(1).Put(m.enroll_template).bytes());
    seeds.push_back(fuzz::Writer().U8(kProbe).Put(clear_probe).bytes());
    seeds.push_back(fuzz::Writer().U8(kTemplate).U8(1).Put(clear_template).bytes());
    seeds.push_back(fuzz::Writer().U8(kTemplate).U8(0).Put(clear_template).bytes());
    /* One sub-template alone: the template header and the probe's record. */
    Bytes single(clear_template.begin(), clear_template.begin() + TEMPLATE_HEADER_SIZE);
    single[2] = 1;
    single[3] = 0;
    single.insert(single.end(), clear_probe.begin(), clear_probe.end());
    seeds.push_back(fuzz::Writer().U8(kTemplate).U8(1).Put(single).bytes());
    seeds.push_back(fuzz::Writer().U8(kDecision).Put(Bytes(decision, decision + sizeof decision)).bytes());
    seeds.push_back(fuzz::Writer().U8(kFields).U16(60).U16(0).U16(1).U16(1).U16(80).U32(0).U32(1).U32(2).U32(3).U32(4).bytes());
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnsureEnclave();
    (void)fuzz::SharedMaterial();
    return fuzz::Initialise(Seeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Run(in);
    return 0;
}
