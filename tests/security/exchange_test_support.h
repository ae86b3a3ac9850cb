// Shared material of the key-exchange, dump-record and image-log tests: the
// dump tool with the test provisioning pair, RSA host keys made once, and
// the SNBase key computed by a route of its own.
#ifndef YV_TESTS_SECURITY_EXCHANGE_TEST_SUPPORT_H
#define YV_TESTS_SECURITY_EXCHANGE_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "tools/dump/exchange.h"
#include "tools/dump/host_key.h"

namespace test {

using Bytes = std::vector<uint8_t>;

// The tool's keys: the outside half of the test pair.
const dump_tool::ToolKeys& ToolKeys();

// RSA key pairs of the host tool, generated once per process.
const dump_tool::HostKey& HostKey2048();
const dump_tool::HostKey& HostKey1536();
// The smallest size the enclave admits.
const dump_tool::HostKey& HostKey1408();

// SNBase of the simulated platform as it stands: the seal key from a key
// request built here, then the SP 800-108 step with mbed TLS's HMAC.
Bytes IndependentSnBase();

// A request from the enclave code, as the tool reads it.
dump_tool::Request FreshRequest();

// An accept container for a request, signed with key 1 or 2.
Bytes AcceptFor(const dump_tool::Request& request, int signer,
                const dump_tool::HostKey& key = HostKey2048());

// RSA-OAEP (SHA-256, empty label) of `length` bytes for the key's public
// half, done here with mbed TLS as the host wraps a record's key material;
// `output` takes the key's size in bytes and may overlap the input.
bool OaepWrapFor(const dump_tool::HostKey& key, const uint8_t* input, uint32_t length, uint8_t* output);

// The enclave's record writer's image record ("GetImage") of a
// width × height image, for HostKey2048.
Bytes ImageRecordFor2048(const Bytes& pixels, uint32_t width, uint32_t height);

}  // namespace test

#endif
