/*
 * Converts hex text to bytes and back, and computes SHA-256 and HMAC-SHA-256 through mbed TLS, so
 * tests can check the enclave's digests by a second route; no function keeps state.
 */
#include "tests/support/test_support.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <stdexcept>

namespace test {

Bytes Hex(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != '\n') digits += c;
    }
    // Digits are taken in pairs, high nibble first; an unpaired last digit is dropped, so "a1 b"
    // gives the single byte 0xa1.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(digit(digits[i]) << 4 | digit(digits[i + 1])));
    }
    return out;
}

std::string ToHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // The high four bits pick the first character: 0x3f gives "3f".
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

Bytes Sha256(const Bytes& data) {
    Bytes digest(32);
    // The final 0 asks for SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(data.data(), data.size(), digest.data(), 0);
    return digest;
}

Bytes HmacSha256(const Bytes& key, const Bytes& data) {
    Bytes mac(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), data.data(),
                    data.size(), mac.data());
    return mac;
}

}  // namespace test
