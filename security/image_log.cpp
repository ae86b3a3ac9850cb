/*
 * Answers one dump-authorisation command that the host leaves under the check key at device
 * initialisation, and provides the functions and callbacks the dump hooks use once dumps are on.
 * Init reads the check value, takes its first four bytes as a little-endian command, and passes
 * the rest to one of three handlers. One writes a fresh request container, one verifies an accept
 * container and stores it sealed, and one verifies a stored certificate again before reading the
 * flags. All of them share image_log_state, where VerifyAccept leaves the host tool's RSA key and
 * key tag. DumpImage then wraps records with that key through EncryptKeyCallback and stores them
 * through WriteFileCallback.
 */
#include "security/image_log.h"

#include <cstdlib>
#include <cstring>

#include "enclave/host_calls.h"
#include "enclave/trace.h"
#include "platform/secure_wipe.h"
#include "security/byte_order.h"
#include "security/crypto_helpers.h"
#include "security/image_dump_record.h"
#include "security/key_exchange.h"
#include "security/secure_container.h"

using namespace win32;

namespace {

// Sizes in bytes of the little-endian u32 values: the command that heads the check value, the
// stored result and the flags value.
constexpr uint32_t kCommandSize = 4;
constexpr uint32_t kResultSize = 4;
constexpr uint32_t kFlagsSize = 4;

/* Every line of the exchange carries the name of CImageLog::Init, whichever
 * step writes it. */
constexpr char kInitFunction[] = "CImageLog::Init";
#define INIT_TRACE(level, ...) TRACE_LINE_AS(kInitFunction, (level), TRACE_FLAG_SGX, __VA_ARGS__)

/* A named value of the device; false when the ocall or the host fails. The
 * host reports the length it holds, which may exceed the buffer. */
bool GetNamedData(const char16_t* name, uint8_t* value, uint32_t capacity, uint32_t* length) {
    BOOL answer = FALSE;
    uint32_t reported = 0;
    const sgx_status_t status = ocall_GetData(&answer, image_log_state.device_handle, name, value,
                                              capacity, &reported);
    if (status != SGX_SUCCESS || !answer) return false;
    // The length is optional; CheckCertificate passes null because it reads a fixed four-byte
    // value and needs no length.
    if (length != nullptr) *length = reported;
    return true;
}

/* The exchange does not look at the outcome of its writes. */
void SetNamedData(const char16_t* name, const uint8_t* value, uint32_t length) {
    BOOL answer = FALSE;
    ocall_SetData(&answer, image_log_state.device_handle, name, value, length, nullptr);
}

void PushResult(uint32_t result) {
    INIT_TRACE(TRACE_LEVEL_INFORMATION, "PushResult %d", static_cast<int>(result));
    uint8_t value[kResultSize];
    // Stored little-endian, the same byte order Init and CheckCertificate use when they read
    // values from the host.
    store_le32(value, result);
    SetNamedData(DUMP_KEY_RESULT, value, sizeof value);
}

/* Command 0: a request container for the host tool. No result is stored. */
void PushRequest() {
    uint8_t* request = nullptr;
    uint32_t size = 0;
    // On success CreateRequest hands over a heap buffer that this function frees after storing it.
    // On failure nothing is stored, neither a request nor a result.
    const uint32_t result = CreateRequest(&request, &size, nullptr);
    if (result != ERROR_SUCCESS) {
        INIT_TRACE(TRACE_LEVEL_ERROR, "CreateRequest failed, err = %d", static_cast<int>(result));
        return;
    }
    INIT_TRACE(TRACE_LEVEL_INFORMATION, "PushRequest %d bytes", static_cast<int>(size));
    SetNamedData(DUMP_KEY_REQUEST, request, size);
    std::free(request);
}

/* Command 2: an accept container. It is sealed as received first, since
 * VerifyAccept deciphers it in place; only a verified one is kept. */
void AcceptCertificate(uint8_t* accept, uint32_t length) {
    uint32_t result = ERROR_SUCCESS;
    // A size of UINT32_MAX is taken to mean that no sealed size exists for this length, and it is
    // answered like a failed allocation.
    uint32_t sealed_size = sealed_data_size(0, length);
    uint8_t* sealed = sealed_size != UINT32_MAX ? static_cast<uint8_t*>(std::malloc(sealed_size))
                                                : nullptr;
    if (sealed == nullptr) {
        INIT_TRACE(TRACE_LEVEL_ERROR, "ERROR_OUTOFMEMORY");
        PushResult(ERROR_OUTOFMEMORY);
        return;
    }
    if (!seal_data(nullptr, 0, accept, length, sealed, &sealed_size)) {
        INIT_TRACE(TRACE_LEVEL_ERROR, "PacketData ERROR_INVALID_FUNCTION");
        result = ERROR_INVALID_FUNCTION;
    } else {
        // On success VerifyAccept leaves the RSA key and key tag in image_log_state.accept, so
        // DumpImage can already wrap records, although the flags stay as they were until command
        // 3.
        result = VerifyAccept(accept, length, &image_log_state.accept);
        if (result != ERROR_SUCCESS) {
            INIT_TRACE(TRACE_LEVEL_ERROR, "VerifyAccept failed, err = %d",
                       static_cast<int>(result));
        } else {
            INIT_TRACE(TRACE_LEVEL_INFORMATION, "PushCertificate %d bytes",
                       static_cast<int>(sealed_size));
            // Only the sealed copy is stored, which is the form CheckCertificate expects, since it
            // unseals before verifying.
            SetNamedData(DUMP_KEY_CERTIFICATE, sealed, sealed_size);
        }
    }
    std::free(sealed);
    // Every path after the allocation stores exactly one result, so a failed seal or verification
    // also overwrites the host's previous result.
    PushResult(result);
}

/* Non-zero flags point the hooks at the image log's own functions. */
void SwitchDumpsOn() {
    ::IsDumpEnabled = image_log::IsDumpEnabled;
    ::DumpImage = image_log::DumpImage;
}

/* Command 3: a stored dump certificate, verified again, then the flags. The
 * blob passes the sealed-blob pre-test before anything of it is read. */
void CheckCertificate(const uint8_t* certificate, uint32_t length) {
    // A blob that fails the pre-test is answered with ERROR_INVALID_FUNCTION before any
    // allocation.
    if (!sealed_data_check(certificate, length)) {
        INIT_TRACE(TRACE_LEVEL_ERROR, "UnpacketData ERROR_INVALID_FUNCTION");
        PushResult(ERROR_INVALID_FUNCTION);
        return;
    }
    uint32_t result = ERROR_SUCCESS;
    // The sealed length serves as the capacity for the plaintext; unseal_data returns the actual
    // plaintext length in accept_length.
    uint32_t accept_length = length;
    auto* accept = static_cast<uint8_t*>(std::malloc(length));
    if (accept == nullptr) {
        INIT_TRACE(TRACE_LEVEL_ERROR, "ERROR_OUTOFMEMORY");
        PushResult(ERROR_OUTOFMEMORY);
        return;
    }
    if (!unseal_data(certificate, length, nullptr, nullptr, accept, &accept_length)) {
        INIT_TRACE(TRACE_LEVEL_ERROR, "UnpacketData ERROR_INVALID_FUNCTION");
        result = ERROR_INVALID_FUNCTION;
    } else {
        // The key is rebuilt from the stored certificate at each initialisation; the key held
        // before is freed only once the new one has been imported.
        result = VerifyAccept(accept, accept_length, &image_log_state.accept);
        if (result != ERROR_SUCCESS) {
            INIT_TRACE(TRACE_LEVEL_ERROR, "VerifyAccept failed, err = %d",
                       static_cast<int>(result));
        } else {
            /* The flags change only when the host gave them. */
            uint8_t value[kFlagsSize] = {0};
            // If the flags cannot be read, the command fails, but the key that VerifyAccept has
            // just imported is kept.
            const bool read = GetNamedData(DUMP_KEY_FLAGS, value, sizeof value, nullptr);
            if (!read) {
                result = ERROR_INVALID_FUNCTION;
            } else {
                image_log_state.dump_flags = load_le32(value);
                // Zero flags leave the hooks as they are; only Reset and the initial values point
                // them at the off functions.
                if (image_log_state.dump_flags != 0) SwitchDumpsOn();
            }
            INIT_TRACE(TRACE_LEVEL_INFORMATION, "PullFlag, result = %d", read ? TRUE : FALSE);
        }
    }
    // Wipes and frees the allocated length, not accept_length, so the whole buffer is cleared of
    // deciphered bytes.
    free_wiped(accept, length);
    PushResult(result);
}

}  // namespace

BOOL CImageLog::Init(uint64_t device_handle) {
    // Saved before anything else, because every named-data call uses this handle, including those
    // the dump writer makes later.
    image_log_state.device_handle = device_handle;
    INIT_TRACE(TRACE_LEVEL_VERBOSE, "begins");

    /* A value longer than the buffer is no command at all. */
    uint8_t check[DUMP_CHECK_MAX_SIZE];
    uint32_t n = 0;
    // A value shorter than a command is ignored too. For example, n = 4 with command 0 asks for a
    // request, while n = 4 with command 2 matches no branch.
    if (GetNamedData(DUMP_KEY_CHECK, check, sizeof check, &n) && n <= sizeof check &&
        n >= kCommandSize) {
        const uint32_t command = load_le32(check);
        uint8_t* payload = check + kCommandSize;
        const uint32_t payload_length = n - kCommandSize;
        // An unknown command, or a known one with the wrong payload shape, is skipped silently and
        // stores no result.
        if (payload_length == 0 && command == DUMP_COMMAND_REQUEST) {
            PushRequest();
        } else if (payload_length != 0 && command == DUMP_COMMAND_ACCEPT) {
            AcceptCertificate(payload, payload_length);
        } else if (payload_length != 0 && command == DUMP_COMMAND_CERTIFICATE) {
            CheckCertificate(payload, payload_length);
        }
    }

    INIT_TRACE(TRACE_LEVEL_VERBOSE, "ends");
    return TRUE;
}

namespace image_log {

// Any bit shared with the flags enables. For example, flags 0x30000000 answer 1 for
// DUMP_BOOT_IMAGE and 0 for DUMP_GET_IMAGE.
BOOL IsDumpEnabled(uint32_t mask) { return (image_log_state.dump_flags & mask) != 0 ? TRUE : FALSE; }

BOOL DumpImage(const char16_t* name, const uint8_t* pixels, uint32_t width, uint32_t height) {
    // With no key held, as after a reset, the call answers FALSE before any record is built, so
    // EncryptKeyCallback always runs with a descriptor.
    if (image_log_state.accept.descriptor == nullptr) return FALSE;
    // Both callbacks receive the whole state as their context; the key tag is written into the
    // record.
    const image_dump_callbacks callbacks = {EncryptKeyCallback, WriteFileCallback,
                                            image_log_state.accept.key_tag, &image_log_state};
    return image_dump_write_image(&callbacks, name, pixels, width, height);
}

}  // namespace image_log

BOOL EncryptKeyCallback(void* context, const uint8_t* input, uint32_t input_length,
                        uint8_t* output, uint32_t output_capacity, uint32_t* output_length) {
    const auto* state = static_cast<const image_log_state_t*>(context);
    if (state == nullptr) return FALSE;
    const accept_context& accept = state->accept;
    // The modulus size in bytes. A 2048-bit key gives 256, so at most 256 - 66 = 190 input bytes
    // fit. The sum is widened to 64 bits so a length near UINT32_MAX cannot wrap past the test.
    const uint32_t modulus_size = rsa_key_bits(accept.descriptor) / 8;
    if (modulus_size < uint64_t{input_length} + RSA_OAEP_SHA256_OVERHEAD) return FALSE;
    // A null output with zero capacity is a size query; every OAEP output is exactly one modulus
    // long.
    if (output == nullptr && output_capacity == 0) {
        if (output_length == nullptr) return FALSE;
        *output_length = modulus_size;
        return TRUE;
    }
    // rsa_oaep_encrypt signals success with 1; any other value becomes FALSE.
    return rsa_oaep_encrypt(accept.descriptor, accept.descriptor_size, input, input_length, output,
                            output_capacity, output_length) == 1 ? TRUE : FALSE;
}

BOOL WriteFileCallback(void* context, const char16_t* name, const uint8_t* data, uint32_t length) {
    const auto* state = static_cast<const image_log_state_t*>(context);
    if (state == nullptr || name == nullptr) return FALSE;
    /* "\e:DUMP:FILE:" and the name; a name that does not fit is refused. */
    char16_t key[DUMP_FILE_KEY_CHARS];
    // The prefix length counts characters without the terminator, and the name is copied character
    // by character because its length is not known in advance.
    constexpr uint32_t prefix = sizeof DUMP_KEY_FILE_PREFIX / sizeof(char16_t) - 1;
    std::memcpy(key, DUMP_KEY_FILE_PREFIX, prefix * sizeof(char16_t));
    uint32_t at = prefix;
    for (const char16_t* c = name; *c != 0; ++c) {
        // The at + 1 test keeps one slot for the terminator. With 256 slots, the last name
        // character may go at index 254 and the terminator at 255.
        if (at + 1 >= DUMP_FILE_KEY_CHARS) return FALSE;
        key[at++] = *c;
    }
    key[at] = 0;
    BOOL answer = FALSE;
    const sgx_status_t status =
        ocall_SetData(&answer, state->device_handle, key, data, length, nullptr);
    // Unlike SetNamedData, this write passes the ocall and host outcome back to the dump writer.
    return status == SGX_SUCCESS && answer ? TRUE : FALSE;
}
