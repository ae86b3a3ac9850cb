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
    // where only the tool's operator can read it.
    bool Load(const std::string& path, std::string* error);
    bool Save(const std::string& path, std::string* error) const;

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
