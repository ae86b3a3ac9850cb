/*
 * The outside parties' half of the provisioning pair: what the bridge
 * firmware and the authorised dump tool hold to speak with the enclave (the
 * pre-shared key, the dump-authorisation private keys, the request-signing
 * public key, the container and dump-record keys) and what the relying party
 * holds to check authentication values. Compiled in from the
 * outside provisioning file that the build names, the partner of the
 * enclave's record.
 */
#ifndef YV_SIM_OUTSIDE_SETTINGS_H
#define YV_SIM_OUTSIDE_SETTINGS_H

#include <cstddef>
#include <cstdint>

struct outside_settings {
    uint8_t tls_psk[64];
    uint8_t tls_psk_identity[16];

    /* P-256 keys: private keys big-endian, public keys x || y big-endian. */
    uint8_t dump_auth_private_key_1[32];
    uint8_t dump_auth_public_key_1[64];
    uint8_t dump_auth_private_key_2[32];
    uint8_t dump_auth_public_key_2[64];
    uint8_t dump_auth_key_2_id[32];
    uint8_t request_signing_public_key[64];
    uint8_t request_signing_key_id[32];

    uint8_t request_encryption_hmac_key[23];
    uint8_t request_encryption_hmac_message[32];
    uint8_t accept_decryption_hmac_key[21];
    uint8_t accept_decryption_hmac_message[32];
    uint8_t payload_hmac_key[11];

    /* The relying party's copy of the value every authentication value
     * hashes in, to check the values a verification hands out. */
    uint8_t auth_fixed_value[4];

    uint8_t dump_header_key[16];
    uint8_t dump_key_material_key[32];
    uint8_t dump_fixed_iv[16];
};

/* The compiled-in record; all zero when it is malformed (see _load). */
bool outside_settings_load();
const outside_settings& outside_provisioned();

bool outside_settings_parse(const char* text, size_t length, outside_settings* out);
extern const char kOutsideProvisioningRole[];
const struct provisioning_field* outside_settings_fields(size_t* count);

#endif
