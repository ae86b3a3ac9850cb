/*
 * Generates a fresh set of provisioning key material and writes it as two text records, one for
 * the enclave and one for the outside parties. provisioning_generate draws every value into one
 * map keyed by field name. The values are random byte fields, a PSK identity with no zero byte, a
 * printable payload key, two P-256 key pairs, and a signing HMAC key and message redrawn, up to 16
 * times, until their HMAC is a valid private scalar. Key identifiers are SHA-256 digests of public
 * keys. write_record then emits, for each role, the fields its table lists, in table order and as
 * lowercase hex, so a value named in both tables appears in both records. Every map value is wiped
 * before returning, whether or not generation succeeded.
 */
#include "tools/provision/provisioning_generator.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/provisioned_settings.h"
#include "platform/provisioning_record.h"
#include "sim/outside_settings.h"
#include "sim/system_random.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool random_bytes(size_t n, Bytes* out) {
    out->assign(n, 0);
    // The vector is sized first, so SystemRandom fills exactly n bytes in place. Any nonzero
    // return counts as failure.
    return sim::SystemRandom(nullptr, out->data(), n) == 0;
}

/* Raw bytes without a NUL: the identity of the TLS pre-shared key, which TLS
 * tools take on their command line. */
bool random_identity(size_t n, Bytes* out) {
    if (!random_bytes(n, out)) return false;
    // Maps each byte into 1 .. 255 so no byte is zero. For example, 0 becomes 1, 254 becomes 255
    // and 255 becomes 1.
    for (uint8_t& b : *out) b = static_cast<uint8_t>(1 + b % 255);
    return true;
}

/* Printable text of n characters (a key that the exchange uses as text). */
bool random_text(size_t n, Bytes* out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (!random_bytes(n, out)) return false;
    // sizeof counts the terminating NUL, so the modulus is 62. A drawn byte of 200 gives 200 % 62
    // = 14, which is 'O'.
    for (uint8_t& c : *out) c = static_cast<uint8_t>(kAlphabet[c % (sizeof kAlphabet - 1)]);
    return true;
}

Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    // The final 0 selects SHA-256 rather than SHA-224, giving 32 bytes.
    mbedtls_sha256_ret(data.data(), data.size(), digest.data(), 0);
    return digest;
}

bool hmac_sha256(const Bytes& key, const Bytes& message, Bytes* mac) {
    mac->assign(32, 0);
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(),
                           message.data(), message.size(), mac->data()) == 0;
}

/* Public key x || y (big-endian) of the private scalar d (big-endian); false
 * when d is not a valid scalar of P-256. */
bool public_of(const Bytes& d_bytes, Bytes* public_key) {
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    public_key->assign(64, 0);
    int ret = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    if (ret == 0) ret = mbedtls_mpi_read_binary(&d, d_bytes.data(), d_bytes.size());
    // This rejects scalars outside 1 .. n − 1 of the curve order, so key_pair and the signing loop
    // can redraw.
    if (ret == 0) ret = mbedtls_ecp_check_privkey(&group, &d);
    // The random generator is passed so mbedtls can randomise the multiplication internally. The
    // public point Q = d·G does not depend on it.
    if (ret == 0) ret = mbedtls_ecp_mul(&group, &q, &d, &group.G, sim::SystemRandom, nullptr);
    // X and Y are each written as 32 big-endian bytes, zero-padded on the left, filling the
    // 64-byte buffer.
    if (ret == 0) ret = mbedtls_mpi_write_binary(&q.X, public_key->data(), 32);
    if (ret == 0) ret = mbedtls_mpi_write_binary(&q.Y, public_key->data() + 32, 32);
    // The structures are freed on every path, because each step runs only while ret is still 0.
    mbedtls_ecp_group_free(&group);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    return ret == 0;
}

bool key_pair(Bytes* private_key, Bytes* public_key) {
    // A random 32-byte value is rarely outside the valid range, so 16 draws failing almost always
    // points to the random source.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!random_bytes(32, private_key)) return false;
        if (public_of(*private_key, public_key)) return true;
    }
    return false;
}

std::string to_hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

/* Writes the record of one role: its fields in table order, each from the
 * value map (every field must have a value). */
bool write_record(const char* role, const provisioning_field* fields, size_t count,
                  const std::map<std::string, Bytes>& values, const char* whose, bool test_only,
                  std::string* out) {
    *out = "# Provisioning record of the YV9XX enclave: ";
    *out += whose;
    *out += "\n";
    if (test_only) {
        *out +=
            "# TEST ONLY: generated for the tests, the simulator and the demo. These keys\n"
            "# are published with the source; never provision a real device with them.\n";
    } else {
        *out += "# Secret: keep it with the signing material of the enclave build.\n";
    }
    *out += "role ";
    *out += role;
    *out += "\n";
    for (size_t i = 0; i < count; ++i) {
        auto value = values.find(fields[i].name);
        // A missing field or one with the wrong size fails the whole record. *out may then hold a
        // partial record, which the caller discards by returning false.
        if (value == values.end() || value->second.size() != fields[i].size) return false;
        *out += fields[i].name;
        *out += ' ';
        *out += to_hex(value->second);
        *out += '\n';
    }
    return true;
}

}  // namespace

bool provisioning_generate(bool test_only, provisioning_pair* pair) {
    std::map<std::string, Bytes> v;
    // v[name] creates the entry on first use, so every drawn value lives in the map and is wiped
    // at the end.
    auto random_field = [&v](const char* name, size_t size) { return random_bytes(size, &v[name]); };

    // The && chain stops at the first failed draw. Any later fields are then never created, and
    // write_record rejects the record.
    bool ok = random_field("tls.psk", 64) && random_identity(16, &v["tls.psk_identity"]) &&
              random_field("algorithm.feature_key", 32) &&
              random_field("algorithm.template_key", 32) &&
              random_field("algorithm.decision_data_key", 24) &&
              random_field("algorithm.checksum_seed", 16) &&
              random_field("verify.auth_fixed_value", 4) && random_field("dump.header_key", 16) &&
              random_field("dump.key_material_key", 32) && random_field("dump.fixed_iv", 16) &&
              random_field("exchange.sn_base_key_id", 32) &&
              random_field("exchange.device_id_hmac_key", 23) &&
              random_field("exchange.check_value_hmac_key", 19) &&
              random_field("exchange.wrapping_hmac_key", 26) &&
              random_field("exchange.request_encryption_hmac_key", 23) &&
              random_field("exchange.request_encryption_hmac_message", 32) &&
              random_field("exchange.accept_decryption_hmac_key", 21) &&
              random_field("exchange.accept_decryption_hmac_message", 32) &&
              random_text(11, &v["exchange.payload_hmac_key"]);

    /* The dump-authorisation key pairs; the second one's identifier is the
     * digest of its public key. */
    ok = ok && key_pair(&v["dump_auth.private_key_1"], &v["dump_auth.public_key_1"]) &&
         key_pair(&v["dump_auth.private_key_2"], &v["dump_auth.public_key_2"]);
    if (ok) v["dump_auth.key_2_id"] = sha256(v["dump_auth.public_key_2"]);

    /* The request-signing private key is HMAC-SHA256(key, message), computed
     * by the enclave; draw key and message until that is a valid scalar. */
    bool signing = false;
    // Each attempt overwrites the previous key and message in the map, so the values recorded are
    // always the pair whose HMAC was accepted.
    for (int attempt = 0; ok && !signing && attempt < 16; ++attempt) {
        Bytes d;
        ok = random_field("exchange.signing_hmac_key", 21) &&
             random_field("exchange.signing_hmac_message", 32) &&
             hmac_sha256(v["exchange.signing_hmac_key"], v["exchange.signing_hmac_message"], &d);
        signing = ok && public_of(d, &v["exchange.request_signing_public_key"]);
        // The derived private scalar is never stored in the map; only its public key is. It is
        // wiped on each attempt.
        mbedtls_platform_zeroize(d.data(), d.size());
    }
    // This is false when all 16 draws gave invalid scalars, even though every draw itself
    // succeeded.
    ok = ok && signing;
    if (ok) v["exchange.request_signing_key_id"] = sha256(v["exchange.request_signing_public_key"]);

    size_t enclave_count = 0;
    size_t outside_count = 0;
    const provisioning_field* enclave_fields = provisioned_settings_fields(&enclave_count);
    const provisioning_field* outside_fields = outside_settings_fields(&outside_count);
    ok = ok &&
         write_record(kEnclaveProvisioningRole, enclave_fields, enclave_count, v,
                      "the enclave's built-in key material", test_only, &pair->enclave) &&
         write_record(kOutsideProvisioningRole, outside_fields, outside_count, v,
                      "the outside parties' keys (bridge firmware, dump tool)", test_only,
                      &pair->outside);
    // The records now hold hex copies of the values. Only the binary values in the map are wiped
    // here.
    for (auto& entry : v) mbedtls_platform_zeroize(entry.second.data(), entry.second.size());
    return ok;
}
