/*
 * The enclave's built-in key material, provisioned with its build like the
 * values fixed when an enclave is signed. The record is compiled into the
 * enclave from the provisioning file the build names (by default the
 * test-only file in platform/provisioning/); it never comes from the host and
 * is never logged. Every size is fixed by the role of the setting.
 */
#ifndef YV_PLATFORM_PROVISIONED_SETTINGS_H
#define YV_PLATFORM_PROVISIONED_SETTINGS_H

#include <cstddef>
#include <cstdint>

struct provisioned_settings {
    /* TLS channel to the bridge: pre-shared key and identity, raw bytes. */
    uint8_t tls_psk[64];
    uint8_t tls_psk_identity[16];

    /* Algorithm record formats: feature-record key, template-record key,
     * decision-data key and the checksum seed. */
    uint8_t record_feature_key[32];
    uint8_t record_template_key[32];
    uint8_t decision_data_key[24];
    uint8_t record_checksum_seed[16];

    /* The fixed value hashed into every authentication value. */
    uint8_t auth_fixed_value[4];

    /* Encrypted image-dump records: header key, key-material key, fixed IV. */
    uint8_t dump_header_key[16];
    uint8_t dump_key_material_key[32];
    uint8_t dump_fixed_iv[16];

    /* Signer-bound key and device key exchange. */
    uint8_t sn_base_key_id[32];
    uint8_t device_id_hmac_key[23];
    uint8_t check_value_hmac_key[19];
    uint8_t wrapping_hmac_key[26];
    uint8_t signing_hmac_key[21];
    uint8_t signing_hmac_message[32];
    uint8_t request_signing_key_id[32];
    uint8_t request_encryption_hmac_key[23];
    uint8_t request_encryption_hmac_message[32];
    uint8_t accept_decryption_hmac_key[21];
    uint8_t accept_decryption_hmac_message[32];
    uint8_t payload_hmac_key[11];

    /* Dump-authorisation public keys (P-256, x || y big-endian) and the
     * signer identifier of the second (its SHA-256 digest). */
    uint8_t dump_auth_public_key_1[64];
    uint8_t dump_auth_public_key_2[64];
    uint8_t dump_auth_key_2_id[32];
};

/* Parses the built-in record, once; false when it is malformed, in which case
 * the enclave must not start (its initialisation fails). */
bool provisioned_settings_load();

/* The settings; all zero unless provisioned_settings_load() succeeded. */
const provisioned_settings& provisioned();

/* The record format of the enclave's settings, for the generator and tests:
 * parse a record given as text, and the table of its settings. */
bool provisioned_settings_parse(const char* text, size_t length, provisioned_settings* out);
extern const char kEnclaveProvisioningRole[];
const struct provisioning_field* provisioned_settings_fields(size_t* count);

#endif
