/*
 * Samples, enrolment and verification: accepting a captured image as a
 * pending sample, the enrolment that turns enrol samples into one sealed
 * template bound to the host's identity, and the verification that matches
 * a verify sample against sealed templates the host hands back and ends
 * with an authentication value.
 *
 *   state 0 idle --EnrollBegin--> 3 enrolling --EnrollUpdate answers 2--> 4
 *   3, 4 --EnrollCommit (delivered), EnrollDiscard--> 0
 *   0 --VerifyBegin--> 1 verifying --VerifySample matched--> 2 matched
 *   2 --next VerifySample--> 1 or 2
 *   2 --VerifyFinish--> 0;  1, 2 --VerifyDiscard--> 0
 *   ClearData bit 1 and finalisation end either from any state.
 */
#include "enclave/sgx_device_imp.h"

#include <cstring>

#include "enclave/host_calls.h"
#include "enclave/trace.h"
#include "algorithm/quality_classifier.h"
#include "platform/provisioned_settings.h"
#include "platform/secure_wipe.h"
#include "security/crypto_helpers.h"

namespace {

/* Enrolment settings: 16 counted touches; a redundant image still counts. */
constexpr uint32_t ENROLL_TOUCHES = 16;
constexpr uint32_t ENROLL_REDUNDANT_ACCEPT = 1;

constexpr uint32_t QUALITY_CHECK_BITS = 32;
constexpr uint32_t ALGO_SENSOR_TYPE = 7;

constexpr uint32_t CLEAR_IMAGE = 1;
constexpr uint32_t CLEAR_SAMPLE = 2;

#define TRACE_SGX_ERROR(...) TRACE_LINE(TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, __VA_ARGS__)

}  // namespace

/* ---- accepting an image ---- */

BOOL CSGXDeviceImp::SGXAccept(uint32_t* reserved, uint32_t* result) {
    DropStaleCapture();
    if (m_purpose == PURPOSE_NONE) return FALSE;
    const bool verifying = m_state == STATE_VERIFYING || m_state == STATE_VERIFY_MATCHED;
    const bool enrolling = m_state == STATE_ENROLLING || m_state == STATE_ENROLL_COMPLETE;
    if (m_purpose != PURPOSE_PLAIN && (verifying || (enrolling && m_purpose != PURPOSE_ENROLL))) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        m_image.Empty();
        return FALSE;
    }

    (void)(m_raw = m_image);
    uint32_t size = m_scratch.capacity();
    int32_t r = algo_extract_feature(m_raw.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT, m_scratch.data(),
                                     &size, reserved);
    m_scratch.set_length(size);
    if ((m_qualityCheck >> (m_purpose % QUALITY_CHECK_BITS) & 1) != 0 && r == 0) {
        (void)(m_raw = m_image);
        uint32_t amplitude = 0;
        uint32_t score = 0;
        const int32_t q = count_image_type_identifier(m_raw.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT,
                                                       &amplitude, &score, ALGO_SENSOR_TYPE);
        TRACE_LINE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SGX,
                   "%!FUNC! count_image_type_identifier() = %d, out_amp = %d, out_score = %d", q, amplitude,
                   score);
        if (q != QUALITY_CLASS_ACCEPTED) r = ACCEPT_QUALITY_REFUSED;
    }
    if (r == 0) {
        if (m_purpose == PURPOSE_VERIFY) {
            if ((m_sample = m_scratch) != nullptr) m_sampleKind = SAMPLE_VERIFY;
        } else if (m_purpose == PURPOSE_ENROLL) {
            if ((m_sample = m_image) != nullptr) m_sampleKind = SAMPLE_ENROLL;
        } else {
            m_sampleKind = SAMPLE_NONE;
        }
        m_sampleChannel = m_imageChannel;
    }
    *result = static_cast<uint32_t>(r);
    DropImage();
    m_raw.Empty();
    m_scratch.Empty();
    return TRUE;
}

BOOL CSGXDeviceImp::SGXClearData(uint32_t flags) {
    if ((flags & CLEAR_IMAGE) != 0 && m_purpose != PURPOSE_NONE) DropImage();
    if ((flags & CLEAR_SAMPLE) != 0) {
        if (m_sampleKind != SAMPLE_NONE) DropSample();
        if (m_state == STATE_VERIFYING || m_state == STATE_VERIFY_MATCHED) {
            SGXVerifyDiscard();
        } else if (m_state == STATE_ENROLLING || m_state == STATE_ENROLL_COMPLETE) {
            SGXEnrollDiscard();
        }
        m_state = STATE_IDLE;
    }
    return TRUE;
}

void CSGXDeviceImp::DropStaleCapture() {
    const uint64_t channel = ChannelGeneration();
    if (m_purpose != PURPOSE_NONE && m_imageChannel != channel) DropImage();
    if (m_sampleKind != SAMPLE_NONE && m_sampleChannel != channel) DropSample();
}

void CSGXDeviceImp::DropImage() {
    m_image.Empty();
    m_purpose = PURPOSE_NONE;
}

void CSGXDeviceImp::DropSample() {
    m_sample.Empty();
    m_sampleKind = SAMPLE_NONE;
}

/* ---- sealed blobs ---- */

bool CSGXDeviceImp::UnsealTemplate(const uint8_t* sealed, uint32_t length, std::string_view operation) {
    /* An absent blob, or one whose length disagrees with its header, is
     * refused before a byte of it is trusted. */
    if (sealed == nullptr || !sealed_data_check(sealed, length)) {
        TRACE_LINE_AS(operation, TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, "%!FUNC! Unpacket failed");
        return false;
    }
    uint32_t text_length = sealed_data_sizes(sealed, nullptr);
    /* Never below the full capacity: a small blob must not shrink what later
     * calls may write here. */
    if (!m_scratch.Resize(text_length, DeviceScratchCapacity(), TRUE)) {
        TRACE_LINE_AS(operation, TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, "%!FUNC! Resize for unpacked failed");
        return false;
    }
    m_scratch.set_length(text_length);
    uint32_t identity_length = m_identity.capacity();
    if (!unseal_data(sealed, length, m_identity.data(), &identity_length, m_scratch.data(), &text_length)) {
        TRACE_LINE_AS(operation, TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, "%!FUNC! Unpacket failed");
        m_identity.set_length(m_identity.capacity());
        m_identity.Empty();
        m_scratch.Empty();
        return false;
    }
    m_identity.set_length(identity_length);
    m_scratch.set_length(text_length);
    return true;
}

CSGXDeviceImp::Delivery CSGXDeviceImp::DeliverTemplate(const uint8_t* identity, uint32_t identity_length,
                                                        uint64_t address, uint32_t* size,
                                                        std::string_view operation) {
    const uint32_t capacity = *size;
    *size = 0;
    if (m_template.length() == 0) return Delivery::done;
    const uint32_t need = sealed_data_size(identity_length, m_template.length());
    if (address == 0 || capacity < need) {
        if (address == 0) *size = need;
        return Delivery::done;
    }
    uint32_t sealed_size = need;
    if (!m_scratch.Resize(need, DeviceScratchCapacity(), TRUE) ||
        !seal_data(identity, identity_length, m_template.data(), m_template.length(), m_scratch.data(),
                   &sealed_size)) {
        TRACE_LINE_AS(operation, TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, "%!FUNC! Packedt failed");
        m_scratch.Empty();
        return Delivery::not_sealed;
    }
    m_scratch.set_length(sealed_size);
    /* A copy that did not reach the host is a failure too: the template
     * would be gone with nothing to show for it. */
    const sgx_status_t copied = ocall_CopyToHost(address, m_scratch.data(), sealed_size);
    m_scratch.Empty();
    if (copied != SGX_SUCCESS) return Delivery::not_copied;
    *size = sealed_size;
    return Delivery::done;
}

/* ---- enrolment ---- */

BOOL CSGXDeviceImp::SGXEnrollBegin(uint64_t secure_id_address, uint32_t* size) {
    if (m_state != STATE_IDLE) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    if (secure_id_address != 0 && size != nullptr) {
        if (*size < DEVICE_SECURE_ID_SIZE) {
            *size = DEVICE_SECURE_ID_SIZE;
            return FALSE;
        }
        if (!m_secureId.Resize(DEVICE_SECURE_ID_SIZE, 0, FALSE)) return FALSE;
        m_secureId.set_length(DEVICE_SECURE_ID_SIZE);
        if (!generate_random(m_secureId.data(), DEVICE_SECURE_ID_SIZE) ||
            ocall_CopyToHost(secure_id_address, m_secureId.data(), DEVICE_SECURE_ID_SIZE) != SGX_SUCCESS) {
            m_secureId.Release();
            return FALSE;
        }
        *size = DEVICE_SECURE_ID_SIZE;
    }
    m_pEnrollContext = algo_enroll_init();
    if (m_pEnrollContext == nullptr) {
        m_secureId.Release();
        return FALSE;
    }
    (void)algo_set_enroll_context(m_pEnrollContext, KEY_TOUCHES, ENROLL_TOUCHES);
    (void)algo_set_enroll_context(m_pEnrollContext, KEY_REDUNDANT_ACCEPT, ENROLL_REDUNDANT_ACCEPT);
    m_state = STATE_ENROLLING;
    return TRUE;
}

BOOL CSGXDeviceImp::SGXEnrollUpdate(uint32_t* result) {
    DropStaleCapture();
    if (m_sampleKind != SAMPLE_ENROLL) {
        TRACE_SGX_ERROR("%!FUNC! invalid sample_%d", m_sampleKind);
        return FALSE;
    }
    if (m_state != STATE_ENROLLING) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    int32_t progress = 0;
    const int32_t r = algo_enroll(m_sample.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT, m_pEnrollContext,
                                  &progress);
    if (r == ENROLL_STEP_COMPLETE) {
        uint32_t size = 0;
        const uint8_t* sealed = algo_get_enroll_template(m_pEnrollContext, &size);
        if (sealed != nullptr) (void)m_template.CopyFrom(sealed, size);
        (void)algo_enroll_uninit(m_pEnrollContext);
        m_pEnrollContext = nullptr;
        m_state = STATE_ENROLL_COMPLETE;
    }
    *result = static_cast<uint32_t>(r);
    DropSample();
    return TRUE;
}

BOOL CSGXDeviceImp::SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result) {
    if (m_state != STATE_ENROLL_COMPLETE) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    if (!UnsealTemplate(sealed, length, TRACE_FUNCTION_NAME())) return FALSE;
    *result = static_cast<uint32_t>(algo_enroll_duplicate_check(
        m_scratch.data(), m_template.data(), static_cast<int32_t>(m_scratch.length()),
        static_cast<int32_t>(m_template.length()), nullptr));
    m_identity.Empty();
    m_scratch.Empty();
    return TRUE;
}

BOOL CSGXDeviceImp::SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed_address,
                                    uint32_t* size) {
    if (m_state != STATE_ENROLL_COMPLETE) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    /* A template made under a secure identifier is not handed out. */
    if (m_secureId.data() != nullptr) {
        m_lastHr = E_NOTIMPL;
        TRACE_SGX_ERROR("%!FUNC! generate SecureId fail");
        return FALSE;
    }
    /* An identity longer than the MAC text a template is unsealed with
     * would make a template that can never be read again. */
    if (identity == nullptr || length == 0 || length > DEVICE_IDENTITY_CAPACITY) {
        TRACE_SGX_ERROR("%!FUNC! invalid parameter");
        return FALSE;
    }
    /* After a copy the host called failed, only the identity it was sealed
     * under may commit again: the host may have kept that template. */
    if (m_commitIdentityLength != 0 &&
        (length != m_commitIdentityLength || std::memcmp(identity, m_commitIdentity, length) != 0)) {
        TRACE_SGX_ERROR("%!FUNC! invalid parameter");
        return FALSE;
    }
    /* Every other way ends the enrolment, a size query included: the host
     * sizes its buffer beforehand from the sensor information record. Only a
     * template that could not be delivered keeps it open. */
    const Delivery delivery = size == nullptr ? Delivery::done
                                              : DeliverTemplate(identity, length, sealed_address, size,
                                                                TRACE_FUNCTION_NAME());
    m_identity.Empty();
    if (delivery == Delivery::not_copied) {
        std::memcpy(m_commitIdentity, identity, length);
        m_commitIdentityLength = length;
    }
    if (delivery != Delivery::done) return FALSE;
    SGXEnrollDiscard();
    return TRUE;
}

BOOL CSGXDeviceImp::SGXEnrollDiscard() {
    if (m_state != STATE_ENROLLING && m_state != STATE_ENROLL_COMPLETE) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    if (m_sampleKind == SAMPLE_ENROLL) DropSample();
    m_secureId.Release();
    m_template.Empty();
    secure_wipe(m_commitIdentity, sizeof(m_commitIdentity));
    m_commitIdentityLength = 0;
    if (m_pEnrollContext != nullptr) {
        (void)algo_enroll_uninit(m_pEnrollContext);
        m_pEnrollContext = nullptr;
    }
    m_state = STATE_IDLE;
    return TRUE;
}

/* ---- verification ---- */

BOOL CSGXDeviceImp::SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed_address,
                                     uint32_t* size) {
    if (key == nullptr && length != 0) return FALSE;
    const uint32_t need = sealed_data_size(0, length);
    if (sealed_address == 0) {
        *size = need;
        return TRUE;
    }
    if (*size < need) {
        *size = need;
        return FALSE;
    }
    if (!m_authKey.Resize(need, 0, FALSE)) return FALSE;
    m_authKey.set_length(need);
    uint32_t sealed_size = need;
    if (!seal_data(nullptr, 0, key, length, m_authKey.data(), &sealed_size)) {
        m_authKey.Release();
        return FALSE;
    }
    const sgx_status_t copied = ocall_CopyToHost(sealed_address, m_authKey.data(), sealed_size);
    m_authKey.Release();
    if (copied != SGX_SUCCESS) return FALSE;
    *size = need;
    return TRUE;
}

BOOL CSGXDeviceImp::SGXVerifyBegin(const uint8_t* secure_id, uint32_t id_length, const uint8_t* sealed_key,
                                   uint32_t key_length) {
    DropStaleCapture();
    if (m_sampleKind != SAMPLE_VERIFY) {
        TRACE_SGX_ERROR("%!FUNC! invalid sample_%d", m_sampleKind);
        return FALSE;
    }
    if (m_state != STATE_IDLE) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    if (id_length != 0 && secure_id != nullptr && m_secureId.CopyFrom(secure_id, id_length) == nullptr) {
        return FALSE;
    }
    if (key_length != 0) {
        uint32_t unsealed = key_length;
        if (sealed_key == nullptr || !m_authKey.Resize(key_length, 0, FALSE) ||
            !unseal_data(sealed_key, key_length, nullptr, nullptr, m_authKey.data(), &unsealed)) {
            m_authKey.Release();
            m_secureId.Release();
            return FALSE;
        }
        m_authKey.set_length(unsealed);
    }
    m_state = STATE_VERIFYING;
    return TRUE;
}

BOOL CSGXDeviceImp::SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result) {
    DropStaleCapture();
    if (m_sampleKind != SAMPLE_VERIFY) {
        TRACE_SGX_ERROR("%!FUNC! invalid sample_%d", m_sampleKind);
        return FALSE;
    }
    if (m_state == STATE_VERIFY_MATCHED) m_state = STATE_VERIFYING;
    if (m_state != STATE_VERIFYING) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    /* An updated template from an earlier match belongs to that match. */
    m_template.Empty();
    if (!UnsealTemplate(sealed, length, TRACE_FUNCTION_NAME())) return FALSE;

    const uint8_t* templates[1] = {m_scratch.data()};
    const uint32_t sizes[1] = {m_scratch.length()};
    const verify_init_request loaded = {templates, sizes, 1};
    (void)algo_verify_init(&loaded);
    verify_request request = {};
    request.feature = m_sample.data();
    request.feature_size = m_sample.length();
    request.output = m_template.data();
    request.matched_slot = -1;
    request.slot_to_try = 0;
    const int32_t r = algo_verify(&request);
    if (r >= 0 && request.matched_slot >= 0) {
        m_state = STATE_VERIFY_MATCHED;
        if (request.updated != 0) m_template.set_length(request.output_size);
    }
    m_scratch.Empty();
    *result = static_cast<uint32_t>(r);
    (void)algo_verify_uninit();
    return TRUE;
}

bool CSGXDeviceImp::AuthenticationValue(uint8_t value[DEVICE_AUTH_VALUE_SIZE]) {
    uint8_t h1[SHA256_DIGEST_SIZE];
    if (!sha256_hash(m_identity.data(), m_identity.length(), h1)) return false;
    if (m_authKey.length() == 0) {
        std::memcpy(value, h1, DEVICE_AUTH_VALUE_SIZE);
        secure_wipe(h1, sizeof(h1));
        return true;
    }
    /* H2 = SHA-256(secure identifier, when there is one || fixed value || H1);
     * an empty piece is left out of the message. */
    const uint8_t* pieces[3] = {m_secureId.data(), provisioned().auth_fixed_value, h1};
    const uint32_t lengths[3] = {m_secureId.length(), sizeof(provisioned().auth_fixed_value), sizeof(h1)};
    uint8_t h2[SHA256_DIGEST_SIZE];
    const bool done = sha256_hash_pieces(pieces, lengths, 3, h2) &&
                      hmac_sha256(m_authKey.data(), m_authKey.length(), h2, sizeof(h2), value);
    secure_wipe(h1, sizeof(h1));
    secure_wipe(h2, sizeof(h2));
    return done;
}

BOOL CSGXDeviceImp::SGXVerifyFinish(uint64_t auth_value_address, uint64_t sealed_address, uint32_t* size) {
    /* No value vouches for a verification in which no template matched. */
    if (m_state != STATE_VERIFY_MATCHED) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    /* A finish that cannot write its value fails before it has any effect:
     * with a key, the value needs its address; a secure identifier needs a
     * key. */
    const bool keyed = m_authKey.length() != 0;
    if (keyed && auth_value_address == 0) return FALSE;
    if (!keyed && m_secureId.length() != 0) {
        m_lastHr = E_NOTIMPL;
        TRACE_SGX_ERROR("%!FUNC! generate Authenication failed.");
        return FALSE;
    }
    /* An updated template goes first; a size query or too little room hands
     * nothing over, and the verification still ends below. */
    if (size != nullptr && DeliverTemplate(m_identity.data(), m_identity.length(), sealed_address, size,
                                           TRACE_FUNCTION_NAME()) != Delivery::done) {
        return FALSE;
    }
    if (auth_value_address != 0) {
        uint8_t value[DEVICE_AUTH_VALUE_SIZE];
        const bool made = AuthenticationValue(value);
        if (made) {
            std::memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(auth_value_address)), value, sizeof(value));
        }
        secure_wipe(value, sizeof(value));
        if (!made) return FALSE;
    }
    SGXVerifyDiscard();
    return TRUE;
}

BOOL CSGXDeviceImp::SGXVerifyDiscard() {
    if (m_state != STATE_VERIFYING && m_state != STATE_VERIFY_MATCHED) {
        TRACE_SGX_ERROR("%!FUNC! invalid state_%d", m_state);
        return FALSE;
    }
    m_identity.Empty();
    m_template.Empty();
    m_secureId.Release();
    m_authKey.Release();
    DropSample();
    m_state = STATE_IDLE;
    return TRUE;
}
