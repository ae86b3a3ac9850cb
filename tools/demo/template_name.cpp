/*
 * Reads the name a sealed blob carries, the bytes after its enciphered text, once the header's two
 * sizes are checked against the blob's length. It also makes a name printable by escaping every
 * byte outside printable ASCII, and the backslash, as \xNN.
 */
#include "tools/demo/template_name.h"

#include <cstdio>

#include "platform/sgx_tseal.h"
#include "tools/dump/tool_crypto.h"

namespace demo {

std::string SealedName(const cli::Bytes& sealed) {
    if (sealed.size() < SGX_SEALED_HEADER_SIZE) return {};
    // The payload is the enciphered text, then the MAC text.
    const uint64_t text = dump_tool::LoadLe32(&sealed[SGX_SEALED_TEXT_LENGTH_OFFSET]);
    const uint64_t payload = dump_tool::LoadLe32(&sealed[SGX_SEALED_PAYLOAD_SIZE_OFFSET]);
    // A blob whose MAC text is empty also gives an empty string, the same as a blob that fails
    // these checks.
    if (text > payload || SGX_SEALED_HEADER_SIZE + payload != sealed.size()) return {};
    return std::string(sealed.begin() + SGX_SEALED_HEADER_SIZE + text, sealed.end());
}

std::string ShownName(const std::string& name) {
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7F;
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= kFirstPrintable && byte < kDelete && c != '\\') {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace demo
