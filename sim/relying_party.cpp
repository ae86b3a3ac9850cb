/*
 * Computes on the relying party's own side the authentication value it expects from the device.
 * The identity is hashed and appended after the secure id and the provisioned fixed value, that
 * message is hashed again, and the digest is keyed with HMAC-SHA-256.
 */
#include "sim/relying_party.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "sim/outside_settings.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kDigestSize = 32;

Bytes Sha256(const Bytes& data) {
    Bytes digest(kDigestSize);
    // The final argument 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(data.data(), data.size(), digest.data(), 0);
    return digest;
}

}  // namespace

Bytes ExpectedAuthValue(const Bytes& key, const Bytes& secure_id, const Bytes& identity) {
    const auto& fixed = outside_provisioned().auth_fixed_value;
    Bytes message = secure_id;
    // The message is secure_id || fixed || h1; sizeof on the array reference takes the whole
    // provisioned value.
    message.insert(message.end(), fixed, fixed + sizeof fixed);
    const Bytes h1 = Sha256(identity);
    message.insert(message.end(), h1.begin(), h1.end());
    const Bytes h2 = Sha256(message);
    Bytes value(kDigestSize);
    // The HMAC covers the 32-byte digest h2, not the message itself.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), h2.data(), h2.size(),
                    value.data());
    return value;
}

}  // namespace sim
