// The dump tool's RSA key pair: the enclave wraps every dump record's key
// material for its public half, which the tool brings in through the key
// exchange; only the private half reads the records.
#ifndef YV_TOOLS_DUMP_HOST_KEY_H
#define YV_TOOLS_DUMP_HOST_KEY_H

#include <mbedtls/rsa.h>

#include <cstdint>
#include <string>

#include "tools/dump/tool_crypto.h"

namespace dump_tool {

// The largest key file read. Save writes at most 3,151 bytes: its comment
// line (58), then "n " and "d " with 1,024 hexadecimal digits each at
// kMaxHostKeyBits (4096), "p " and "q " with 512, "e 010001", each ended
// by a newline. Four times that leaves room for the comments a person adds
// and is still read in an instant.
constexpr uint64_t kMaxKeyFileBytes = 4 * 3151;

class HostKey {
public:
    HostKey();
    ~HostKey();
    HostKey(const HostKey&) = delete;
    HostKey& operator=(const HostKey&) = delete;

    // A fresh key pair; the public exponent is 65537.
    bool Generate(uint32_t bits, std::string* error);

    // A key file: one number a line, "n", "e", "d", "p", "q" followed by the
    // value in hexadecimal, big-endian. It holds the private key: keep it
    // where only the tool's operator can read it. Save makes a new file for
    // its owner alone, never over one that exists.
    bool Load(const std::string& path, std::string* error);
    bool Save(const std::string& path, std::string* error) const;
    // A key file's bytes, read already; `path` names it in the messages.
    bool Parse(const Bytes& file, const std::string& path, std::string* error);

    uint32_t Bits() const;
    Bytes Modulus() const;   // big-endian, Bits() / 8 bytes
    Bytes Exponent() const;  // big-endian, no leading zero bytes

    // RSA-OAEP with SHA-256 and an empty label, as the enclave wraps.
    bool OaepDecrypt(const Bytes& input, Bytes* output) const;

private:
    mutable mbedtls_rsa_context rsa_;
};

}  // namespace dump_tool

#endif
