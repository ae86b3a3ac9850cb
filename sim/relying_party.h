// The relying party's side of a verification: the authentication value it
// expects from the device for a verification it asked for, computed on its
// own with mbed TLS and its half of the provisioning.
#ifndef YV_SIM_RELYING_PARTY_H
#define YV_SIM_RELYING_PARTY_H

#include <cstdint>
#include <vector>

namespace sim {

// HMAC-SHA-256 under `key` of SHA-256(secure id || the provisioned fixed
// value || SHA-256(identity)), for a match against the template of
// `identity` in a verification begun with `secure_id`.
std::vector<uint8_t> ExpectedAuthValue(const std::vector<uint8_t>& key, const std::vector<uint8_t>& secure_id,
                                       const std::vector<uint8_t>& identity);

}  // namespace sim

#endif
