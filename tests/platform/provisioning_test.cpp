// The provisioning pair: the record format, the committed test pair, the
// generator, and the rule that no key is written into the code.
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/provisioned_settings.h"
#include "platform/provisioning_record.h"
#include "sim/outside_settings.h"
#include "tests/support/test_support.h"
#include "tools/provision/provisioning_generator.h"

namespace {

using test::Bytes;
using test::ToHex;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies a fixed-size array into Bytes, so EXPECT_EQ compares and prints the contents rather than
// array addresses.
template <size_t N>
Bytes B(const uint8_t (&a)[N]) {
    return Bytes(a, a + N);
}

// The last argument 0 selects SHA-256 rather than SHA-224.
Bytes Sha256(const Bytes& data) {
    Bytes out(32);
    mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
    return out;
}

// x || y of d·G, computed here with mbed TLS.
Bytes PublicOf(const Bytes& d_bytes) {
    // The public point of a private scalar on secp256r1: X and Y are written as 32 big-endian
    // bytes each, padded with leading zeros, giving 64 bytes with X first.
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    mbedtls_mpi_read_binary(&d, d_bytes.data(), d_bytes.size());
    Bytes out(64);
    EXPECT_EQ(mbedtls_ecp_mul(&group, &q, &d, &group.G, nullptr, nullptr), 0);
    mbedtls_mpi_write_binary(&q.X, out.data(), 32);
    mbedtls_mpi_write_binary(&q.Y, out.data() + 32, 32);
    mbedtls_ecp_group_free(&group);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    return out;
}

// Everything the two halves of a pair must agree on.
void ExpectConsistentPair(const provisioned_settings& e, const outside_settings& o) {
    // Both halves' copies of a shared key must match byte for byte, and each public key given to
    // the enclave must be the one derived from the private key the outside half holds.
    EXPECT_EQ(B(e.tls_psk), B(o.tls_psk));
    EXPECT_EQ(B(e.tls_psk_identity), B(o.tls_psk_identity));
    EXPECT_EQ(B(e.dump_auth_public_key_1), PublicOf(B(o.dump_auth_private_key_1)));
    EXPECT_EQ(B(e.dump_auth_public_key_2), PublicOf(B(o.dump_auth_private_key_2)));
    EXPECT_EQ(B(e.dump_auth_public_key_1), B(o.dump_auth_public_key_1));
    EXPECT_EQ(B(e.dump_auth_public_key_2), B(o.dump_auth_public_key_2));
    // Key 2 is named by the SHA-256 of its 64-byte public key.
    EXPECT_EQ(B(e.dump_auth_key_2_id), Sha256(B(e.dump_auth_public_key_2)));
    EXPECT_EQ(B(e.dump_auth_key_2_id), B(o.dump_auth_key_2_id));
    // The enclave half holds no request signing scalar; it derives it as HMAC-SHA256 of
    // signing_hmac_message under signing_hmac_key, and that scalar's public point must be the one
    // the outside half holds.
    Bytes signing(32);
    ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), e.signing_hmac_key,
                              sizeof e.signing_hmac_key, e.signing_hmac_message,
                              sizeof e.signing_hmac_message, signing.data()),
              0);
    EXPECT_EQ(PublicOf(signing), B(o.request_signing_public_key));
    EXPECT_EQ(B(e.request_signing_key_id), Sha256(B(o.request_signing_public_key)));
    EXPECT_EQ(B(e.request_signing_key_id), B(o.request_signing_key_id));
    EXPECT_EQ(B(e.request_encryption_hmac_key), B(o.request_encryption_hmac_key));
    EXPECT_EQ(B(e.request_encryption_hmac_message), B(o.request_encryption_hmac_message));
    EXPECT_EQ(B(e.accept_decryption_hmac_key), B(o.accept_decryption_hmac_key));
    EXPECT_EQ(B(e.accept_decryption_hmac_message), B(o.accept_decryption_hmac_message));
    EXPECT_EQ(B(e.dump_header_key), B(o.dump_header_key));
    EXPECT_EQ(B(e.dump_key_material_key), B(o.dump_key_material_key));
    EXPECT_EQ(B(e.dump_fixed_iv), B(o.dump_fixed_iv));
    EXPECT_EQ(B(e.payload_hmac_key), B(o.payload_hmac_key));
    // Every byte of the payload key is a letter or a digit.
    for (uint8_t c : e.payload_hmac_key) EXPECT_TRUE(std::isalnum(c)) << "payload key is text";
    for (uint8_t b : e.tls_psk_identity) EXPECT_NE(b, 0) << "identity without a NUL";
}

// Summing each table's field sizes to the struct's size catches a setting left out of a table or
// given the wrong size, since either changes the total.
TEST(Provisioning, FieldTablesCoverEverySettingWithItsSize) {
    size_t count = 0;
    const provisioning_field* fields = provisioned_settings_fields(&count);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += fields[i].size;
    EXPECT_EQ(total, sizeof(provisioned_settings));
    fields = outside_settings_fields(&count);
    total = 0;
    for (size_t i = 0; i < count; ++i) total += fields[i].size;
    EXPECT_EQ(total, sizeof(outside_settings));
    // These four sizes pin the record format, as each record value must have exactly its field's
    // size in hex.
    EXPECT_EQ(sizeof provisioned_settings::tls_psk, 64u);
    EXPECT_EQ(sizeof provisioned_settings::tls_psk_identity, 16u);
    EXPECT_EQ(sizeof provisioned_settings::decision_data_key, 24u);
    EXPECT_EQ(sizeof provisioned_settings::payload_hmac_key, 11u);
}

TEST(Provisioning, CompiledInTestPairLoadsAndMatches) {
    // Both halves of the compiled-in pair must load before their values are compared.
    ASSERT_TRUE(provisioned_settings_load());
    ASSERT_TRUE(outside_settings_load());
    ExpectConsistentPair(provisioned(), outside_provisioned());
    const std::string text = ReadFile(YV_PROVISIONING_ENCLAVE_FILE);
    EXPECT_NE(text.find("TEST ONLY"), std::string::npos);
}

TEST(Provisioning, GeneratorWritesAFreshConsistentPair) {
    provisioning_pair first, second;
    // false asks for a real pair and true for a test-only one, which carries the "TEST ONLY"
    // marker in its enclave text.
    ASSERT_TRUE(provisioning_generate(false, &first));
    ASSERT_TRUE(provisioning_generate(true, &second));
    EXPECT_EQ(first.enclave.find("TEST ONLY"), std::string::npos);
    EXPECT_NE(second.enclave.find("TEST ONLY"), std::string::npos);
    provisioned_settings e1, e2;
    outside_settings o1;
    ASSERT_TRUE(provisioned_settings_parse(first.enclave.data(), first.enclave.size(), &e1));
    ASSERT_TRUE(provisioned_settings_parse(second.enclave.data(), second.enclave.size(), &e2));
    ASSERT_TRUE(outside_settings_parse(first.outside.data(), first.outside.size(), &o1));
    ExpectConsistentPair(e1, o1);
    // Two generations give different keys, so each pair is drawn afresh, not copied from a fixed
    // one.
    EXPECT_NE(B(e1.tls_psk), B(e2.tls_psk));
    EXPECT_NE(B(e1.dump_auth_public_key_1), B(e2.dump_auth_public_key_1));
    // The halves are not interchangeable.
    outside_settings wrong;
    // Enclave text fails to parse as the outside half.
    EXPECT_FALSE(outside_settings_parse(first.enclave.data(), first.enclave.size(), &wrong));
}

// A two-field format to test the reader's rules on.
struct Tiny {
    // Five bytes with no padding between the two arrays of bytes.
    uint8_t a[2];
    uint8_t b[3];
};
// Name, offset in Tiny and size in bytes of each field.
const provisioning_field kTiny[] = {{"a", offsetof(Tiny, a), 2}, {"b", offsetof(Tiny, b), 3}};

bool ParseTiny(const std::string& text, Tiny* out) {
    // Filling with 0x77 first shows whether a refused parse clears the output: without clearing,
    // the bytes would stay 0x77.
    std::memset(out, 0x77, sizeof *out);
    // "enclave" is the role the record must state, and 2 is the number of entries in kTiny.
    return provisioning_parse(text.data(), text.size(), "enclave", kTiny, 2,
                              reinterpret_cast<uint8_t*>(out), sizeof *out);
}

TEST(ProvisioningRecord, AcceptsExactlyTheDescribedRecord) {
    Tiny t;
    // Comment and blank lines, a CRLF ending, spaces around a line, mixed-case hex and a last line
    // without a newline are all accepted.
    ASSERT_TRUE(ParseTiny("# comment\n\nrole enclave\r\n  a 0A0b \nb 010203", &t));
    EXPECT_EQ(ToHex(t.a, 2), "0a0b");
    EXPECT_EQ(ToHex(t.b, 3), "010203");
    struct Case {
        const char* why;
        const char* text;
    } refused[] = {
        {"no role", "a 0a0b\nb 010203\n"},
        {"other role", "role outside\na 0a0b\nb 010203\n"},
        {"role twice", "role enclave\nrole enclave\na 0a0b\nb 010203\n"},
        {"missing field", "role enclave\na 0a0b\n"},
        {"duplicate field", "role enclave\na 0a0b\na 0a0b\nb 010203\n"},
        {"short value", "role enclave\na 0a\nb 010203\n"},
        {"long value", "role enclave\na 0a0b0c\nb 010203\n"},
        {"odd digits", "role enclave\na 0a0\nb 010203\n"},
        {"not hex", "role enclave\na 0x0b\nb 010203\n"},
        {"unknown name", "role enclave\na 0a0b\nb 010203\nc 00\n"},
        {"value split", "role enclave\na 0a 0b\nb 010203\n"},
        {"empty", ""},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(ParseTiny(c.text, &t)) << c.why;
        // Every refusal leaves all five bytes zero, ten hex digits.
        EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(&t), sizeof t), "0000000000") << c.why;
    }
}

// No built-in key is written into the code: none of the provisioned values
// (as hex, in either case) appears in any source file.
TEST(Provisioning, NoProvisionedValueAppearsInTheSources) {
    std::vector<std::string> needles;
    size_t count = 0;
    const provisioning_field* fields = provisioned_settings_fields(&count);
    // The loaded enclave settings seen as raw bytes, so each field is read through its offset in
    // the table.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&provisioned());
    for (size_t i = 0; i < count; ++i) {
        if (fields[i].size < 8) continue;  // too short to tell from chance
        needles.push_back(ToHex(bytes + fields[i].offset, 8));
    }
    namespace fs = std::filesystem;
    size_t scanned = 0;
    for (const char* folder : {"enclave", "UMDF", "bridge", "algorithm", "security", "platform",
                               "sim", "tools", "tests"}) {
        const fs::path root = fs::path(YV_SOURCE_DIR) / folder;
        // A folder not in this source tree is skipped.
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string ext = entry.path().extension().string();
            // Only .cpp and .h files are searched.
            if (ext != ".cpp" && ext != ".h") continue;
            std::string text = ReadFile(entry.path().string());
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const std::string& needle : needles) {
                EXPECT_EQ(text.find(needle), std::string::npos) << entry.path();
            }
            ++scanned;
        }
    }
    // At least eleven files must have been read, so a wrong source folder, where every folder is
    // skipped, fails instead of passing with nothing searched.
    EXPECT_GT(scanned, 10u);
}

}  // namespace
