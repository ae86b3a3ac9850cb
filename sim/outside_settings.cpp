/*
 * Parses the compiled-in outside provisioning record into one shared outside_settings, using a
 * table that maps each record field name to a member's offset and size. outside_settings_load
 * parses once per process and remembers whether it succeeded. outside_provisioned loads first and
 * then returns the shared struct either way. outside_settings_parse applies the same table and
 * role to any text.
 */
#include "sim/outside_settings.h"

#include <mutex>

#include "platform/provisioning_record.h"

extern const unsigned char yv_outside_provisioning_record[];
extern const size_t yv_outside_provisioning_record_size;

const char kOutsideProvisioningRole[] = "outside";

namespace {

// Because offsetof and sizeof come from the struct itself, each entry stays tied to its member's
// real place and length when members move or change size.
#define FIELD(name, member) \
    { name, offsetof(outside_settings, member), sizeof(outside_settings::member) }

const provisioning_field kFields[] = {
    FIELD("tls.psk", tls_psk),
    FIELD("tls.psk_identity", tls_psk_identity),
    FIELD("dump_auth.private_key_1", dump_auth_private_key_1),
    FIELD("dump_auth.public_key_1", dump_auth_public_key_1),
    FIELD("dump_auth.private_key_2", dump_auth_private_key_2),
    FIELD("dump_auth.public_key_2", dump_auth_public_key_2),
    FIELD("dump_auth.key_2_id", dump_auth_key_2_id),
    FIELD("exchange.request_signing_public_key", request_signing_public_key),
    FIELD("exchange.request_signing_key_id", request_signing_key_id),
    FIELD("exchange.request_encryption_hmac_key", request_encryption_hmac_key),
    FIELD("exchange.request_encryption_hmac_message", request_encryption_hmac_message),
    FIELD("exchange.accept_decryption_hmac_key", accept_decryption_hmac_key),
    FIELD("exchange.accept_decryption_hmac_message", accept_decryption_hmac_message),
    FIELD("exchange.payload_hmac_key", payload_hmac_key),
    FIELD("verify.auth_fixed_value", auth_fixed_value),
    FIELD("dump.header_key", dump_header_key),
    FIELD("dump.key_material_key", dump_key_material_key),
    FIELD("dump.fixed_iv", dump_fixed_iv),
};

#undef FIELD

outside_settings g_settings;
bool g_loaded = false;
std::once_flag g_once;

}  // namespace

bool outside_settings_parse(const char* text, size_t length, outside_settings* out) {
    // The whole struct goes in as bytes, with its size, so the table's offsets index into it.
    return provisioning_parse(text, length, kOutsideProvisioningRole, kFields,
                              sizeof kFields / sizeof kFields[0], reinterpret_cast<uint8_t*>(out),
                              sizeof *out);
}

bool outside_settings_load() {
    // Concurrent first callers wait for this single parse; later calls only read g_loaded.
    std::call_once(g_once, []() {
        g_loaded = outside_settings_parse(
            reinterpret_cast<const char*>(yv_outside_provisioning_record),
            yv_outside_provisioning_record_size, &g_settings);
    });
    return g_loaded;
}

// The struct is returned even when loading failed, so callers that need to know must check
// outside_settings_load.
const outside_settings& outside_provisioned() {
    outside_settings_load();
    return g_settings;
}

const provisioning_field* outside_settings_fields(size_t* count) {
    *count = sizeof kFields / sizeof kFields[0];
    return kFields;
}
