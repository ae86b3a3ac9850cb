/*
 * Maps each setting name in the built-in record to the byte offset and length of its member in
 * provisioned_settings, and hands that table to the shared record parser. provisioned() loads on
 * first use through provisioned_settings_load, whose function-local static parses the compiled-in
 * record into g_settings at most once. On a failed parse provisioning_parse zeroes the whole
 * struct, so readers see either every setting or none.
 */
#include "platform/provisioned_settings.h"

#include <cstddef>

#include "platform/provisioning_record.h"

/* The record compiled in by the build (generated from the provisioning file). */
extern const unsigned char yv_enclave_provisioning_record[];
extern const size_t yv_enclave_provisioning_record_size;

const char kEnclaveProvisioningRole[] = "enclave";

namespace {

// offsetof gives where the member starts and sizeof how long it is: "tls.psk" fills the 64 bytes
// of tls_psk and so needs exactly 128 hex digits.
#define FIELD(name, member) \
    { name, offsetof(provisioned_settings, member), sizeof(provisioned_settings::member) }

// The parser demands every name listed here, so a row added to this table makes each existing
// record fail until it carries that setting.
const provisioning_field kFields[] = {
    FIELD("tls.psk", tls_psk),
    FIELD("tls.psk_identity", tls_psk_identity),
    FIELD("algorithm.feature_key", record_feature_key),
    FIELD("algorithm.template_key", record_template_key),
    FIELD("algorithm.decision_data_key", decision_data_key),
    FIELD("algorithm.checksum_seed", record_checksum_seed),
    FIELD("verify.auth_fixed_value", auth_fixed_value),
    FIELD("dump.header_key", dump_header_key),
    FIELD("dump.key_material_key", dump_key_material_key),
    FIELD("dump.fixed_iv", dump_fixed_iv),
    FIELD("exchange.sn_base_key_id", sn_base_key_id),
    FIELD("exchange.device_id_hmac_key", device_id_hmac_key),
    FIELD("exchange.check_value_hmac_key", check_value_hmac_key),
    FIELD("exchange.wrapping_hmac_key", wrapping_hmac_key),
    FIELD("exchange.signing_hmac_key", signing_hmac_key),
    FIELD("exchange.signing_hmac_message", signing_hmac_message),
    FIELD("exchange.request_signing_key_id", request_signing_key_id),
    FIELD("exchange.request_encryption_hmac_key", request_encryption_hmac_key),
    FIELD("exchange.request_encryption_hmac_message", request_encryption_hmac_message),
    FIELD("exchange.accept_decryption_hmac_key", accept_decryption_hmac_key),
    FIELD("exchange.accept_decryption_hmac_message", accept_decryption_hmac_message),
    FIELD("exchange.payload_hmac_key", payload_hmac_key),
    FIELD("dump_auth.public_key_1", dump_auth_public_key_1),
    FIELD("dump_auth.public_key_2", dump_auth_public_key_2),
    FIELD("dump_auth.key_2_id", dump_auth_key_2_id),
};

#undef FIELD

// Zero at start as a namespace-scope object, and zeroed again on a failed parse.
provisioned_settings g_settings;

}  // namespace

bool provisioned_settings_parse(const char* text, size_t length, provisioned_settings* out) {
    return provisioning_parse(text, length, kEnclaveProvisioningRole, kFields,
                              sizeof kFields / sizeof kFields[0], reinterpret_cast<uint8_t*>(out),
                              sizeof *out);
}

bool provisioned_settings_load() {
    /* Parsed once, by the first caller, while any other waits: the language's
     * guarded initialisation, which the trusted runtime supports. */
    static const bool loaded = provisioned_settings_parse(
        reinterpret_cast<const char*>(yv_enclave_provisioning_record),
        yv_enclave_provisioning_record_size, &g_settings);
    // A failed first parse is remembered as well: later calls return false without parsing again.
    return loaded;
}

const provisioned_settings& provisioned() {
    // The result is ignored here, so after a failed load callers get the all-zero settings; only
    // provisioned_settings_load reports the failure.
    provisioned_settings_load();
    return g_settings;
}

const provisioning_field* provisioned_settings_fields(size_t* count) {
    *count = sizeof kFields / sizeof kFields[0];
    return kFields;
}
