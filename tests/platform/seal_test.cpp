// Sealing with the platform's blob layout and the simulated key derivation.
#include "platform/sgx_tseal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sgx_key.h"

namespace {

using Blob = std::vector<uint8_t>;

// Three bytes of MAC text and ten of text give a sealed size of 560 + 3 + 10 = 573.
const uint8_t kMac[] = {'a', 'b', 'c'};
const uint8_t kText[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Sizes the buffer with sgx_calc_sealed_data_size, so the seal call gets exactly the size it
// checks for; any other size is refused.
Blob Seal(const uint8_t* mac, uint32_t mac_length, const uint8_t* text, uint32_t text_length) {
    Blob blob(sgx_calc_sealed_data_size(mac_length, text_length));
    EXPECT_EQ(sgx_seal_data(mac_length, mac, text_length, text, static_cast<uint32_t>(blob.size()),
                            reinterpret_cast<sgx_sealed_data_t*>(blob.data())),
              SGX_SUCCESS);
    return blob;
}

sgx_status_t Unseal(const Blob& blob, Blob* mac, Blob* text) {
    // Both outputs start as 64 zeros and are cut to the reported lengths only on success, so after
    // a failure a test can see whether anything was written.
    mac->assign(64, 0);
    text->assign(64, 0);
    // The lengths go in as capacities and come back as the lengths unsealed.
    uint32_t mac_length = 64;
    uint32_t text_length = 64;
    const sgx_status_t status =
        sgx_unseal_data(reinterpret_cast<const sgx_sealed_data_t*>(blob.data()), mac->data(),
                        &mac_length, text->data(), &text_length);
    if (status == SGX_SUCCESS) {
        mac->resize(mac_length);
        text->resize(text_length);
    }
    return status;
}

uint32_t U32At(const Blob& blob, size_t offset) {
    uint32_t v;
    // memcpy avoids an unaligned read; the field is read in host byte order.
    std::memcpy(&v, blob.data() + offset, 4);
    return v;
}

class Sealing : public ::testing::Test {
protected:
    // Tests that change the signer or the platform secret are undone here, so later tests seal
    // under the default identity.
    void TearDown() override { sgx_sim_reset_identity(); }
};

TEST_F(Sealing, BlobLayout) {
    const Blob blob = Seal(kMac, 3, kText, 10);
    // A fixed part of 560 bytes, then the encrypted text at 560 to 569 and the MAC text at 570 to
    // 572.
    ASSERT_EQ(blob.size(), 573u);
    EXPECT_EQ(U32At(blob, 512), 10u);  // encrypted-text length
    EXPECT_EQ(U32At(blob, 528), 13u);  // payload size
    EXPECT_EQ(std::memcmp(blob.data() + 570, "abc", 3), 0);  // MAC text in the clear
    // The text is not stored in the clear.
    EXPECT_NE(std::memcmp(blob.data() + 560, kText, 10), 0);
    // Key request: seal key, signer policy, the default masks.
    sgx_key_request_t request;
    // The key request sits at offset 0; memcpy copies it out rather than aliasing the byte buffer.
    std::memcpy(&request, blob.data(), sizeof request);
    EXPECT_EQ(request.key_name, SGX_KEYSELECT_SEAL);
    EXPECT_EQ(request.key_policy, SGX_KEYPOLICY_MRSIGNER);
    EXPECT_EQ(request.attribute_mask.flags, 0xFF0000000000000Bull);
    EXPECT_EQ(request.misc_mask, 0xF0000000u);
    EXPECT_EQ(sgx_get_encrypt_txt_len(reinterpret_cast<const sgx_sealed_data_t*>(blob.data())), 10u);
    EXPECT_EQ(sgx_get_add_mac_txt_len(reinterpret_cast<const sgx_sealed_data_t*>(blob.data())), 3u);
}

TEST_F(Sealing, RoundTripAndAFreshKeyIdEveryTime) {
    const Blob a = Seal(kMac, 3, kText, 10);
    const Blob b = Seal(kMac, 3, kText, 10);
    // The 32-byte key id at offset 40 is fresh for each seal, so two seals of the same input
    // differ there.
    EXPECT_NE(std::memcmp(a.data() + 40, b.data() + 40, 32), 0);  // key ids differ
    Blob mac, text;
    ASSERT_EQ(Unseal(a, &mac, &text), SGX_SUCCESS);
    EXPECT_EQ(mac, Blob(kMac, kMac + 3));
    EXPECT_EQ(text, Blob(kText, kText + 10));
    // Without MAC text.
    const Blob plain = Seal(nullptr, 0, kText, 10);
    // 560 + 0 + 10.
    EXPECT_EQ(plain.size(), 570u);
    uint32_t text_length = 10;
    uint8_t out[10];
    // With no MAC text in the blob, null MAC outputs are accepted.
    EXPECT_EQ(sgx_unseal_data(reinterpret_cast<const sgx_sealed_data_t*>(plain.data()), nullptr,
                              nullptr, out, &text_length),
              SGX_SUCCESS);
    EXPECT_EQ(std::memcmp(out, kText, 10), 0);
}

TEST_F(Sealing, EveryTamperedByteFailsWithMacMismatch) {
    const Blob blob = Seal(kMac, 3, kText, 10);
    // Flips the lowest bit of each byte in turn; every change must fail authentication and leave
    // the text output all zeros.
    for (size_t i = 0; i < blob.size(); ++i) {
        // The two size fields are covered below: a larger size would let the
        // platform read past this blob, which callers exclude by testing the
        // blob's length first.
        if (i >= 512 && i < 516) continue;
        if (i >= 528 && i < 532) continue;
        Blob tampered = blob;
        tampered[i] ^= 0x01;
        Blob mac, text;
        EXPECT_EQ(Unseal(tampered, &mac, &text), SGX_ERROR_MAC_MISMATCH) << "byte " << i;
        EXPECT_EQ(text, Blob(64, 0)) << "byte " << i;
    }
}

TEST_F(Sealing, ShiftedSizeFieldsFailWithMacMismatch) {
    const Blob blob = Seal(kMac, 3, kText, 10);
    struct Case {
        size_t offset;
        uint32_t value;
    } cases[] = {{512, 11}, {512, 9}, {512, 0}, {528, 12}, {528, 10}};
    for (const Case& c : cases) {
        Blob tampered = blob;
        std::memcpy(tampered.data() + c.offset, &c.value, 4);
        Blob mac, text;
        EXPECT_EQ(Unseal(tampered, &mac, &text), SGX_ERROR_MAC_MISMATCH)
            << c.offset << "=" << c.value;
    }
    Blob contradiction = blob;
    const uint32_t text_beyond_payload = 14;
    std::memcpy(contradiction.data() + 512, &text_beyond_payload, 4);
    Blob mac, text;
    // A text length of 14 exceeds the payload of 13, so the blob contradicts itself and is refused
    // as a parameter error rather than a MAC mismatch.
    EXPECT_EQ(Unseal(contradiction, &mac, &text), SGX_ERROR_INVALID_PARAMETER);
}

TEST_F(Sealing, AnotherMachineOrSignerCannotOpenTheBlob) {
    const Blob blob = Seal(kMac, 3, kText, 10);
    Blob mac, text;
    uint8_t other[32];
    std::memset(other, 0x5A, sizeof other);
    // Under the signer policy a different signer derives a different seal key, so the MAC fails.
    sgx_sim_set_signer(other);
    EXPECT_EQ(Unseal(blob, &mac, &text), SGX_ERROR_MAC_MISMATCH);
    sgx_sim_reset_identity();  // same signer again, but a new platform secret
    EXPECT_EQ(Unseal(blob, &mac, &text), SGX_ERROR_MAC_MISMATCH);
}

TEST_F(Sealing, OutputsTooSmallAreRefusedBeforeDecrypting) {
    const Blob blob = Seal(kMac, 3, kText, 10);
    uint8_t mac[3];
    uint8_t text[10];
    uint32_t mac_length = 3;
    uint32_t text_length = 9;
    const auto* sealed = reinterpret_cast<const sgx_sealed_data_t*>(blob.data());
    // A text capacity of 9 is one short of the 10 sealed bytes.
    EXPECT_EQ(sgx_unseal_data(sealed, mac, &mac_length, text, &text_length),
              SGX_ERROR_INVALID_PARAMETER);
    mac_length = 2;
    text_length = 10;
    // A MAC capacity of 2 is one short of the 3 MAC bytes.
    EXPECT_EQ(sgx_unseal_data(sealed, mac, &mac_length, text, &text_length),
              SGX_ERROR_INVALID_PARAMETER);
    // Null MAC outputs are refused when the blob holds MAC text.
    EXPECT_EQ(sgx_unseal_data(sealed, nullptr, nullptr, text, &text_length),
              SGX_ERROR_INVALID_PARAMETER);
}

TEST_F(Sealing, SealRefusesBadSizesAndEmptyText) {
    Blob blob(573);
    auto* sealed = reinterpret_cast<sgx_sealed_data_t*>(blob.data());
    // The sealed size must match exactly: 572 and 574 are both refused.
    EXPECT_EQ(sgx_seal_data(3, kMac, 10, kText, 572, sealed), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sgx_seal_data(3, kMac, 10, kText, 574, sealed), SGX_ERROR_INVALID_PARAMETER);
    // A nonzero MAC length needs a MAC pointer.
    EXPECT_EQ(sgx_seal_data(3, nullptr, 10, kText, 573, sealed), SGX_ERROR_INVALID_PARAMETER);
    // Empty text is refused even with the matching size of 560.
    EXPECT_EQ(sgx_seal_data(0, nullptr, 0, kText, 560, sealed), SGX_ERROR_INVALID_PARAMETER);
}

TEST(SealedSize, OverflowAnswersAllOnes) {
    // 0x3C000 is 245760; adding 68 MAC bytes and the 560-byte fixed part gives 246388.
    EXPECT_EQ(sgx_calc_sealed_data_size(68, 0x3C000), 246388u);
    // Exactly UINT32_MAX is reached without overflow and has the same value as the overflow
    // answer.
    EXPECT_EQ(sgx_calc_sealed_data_size(0, UINT32_MAX - 560), UINT32_MAX);
    // One byte more overflows 32 bits and answers all ones.
    EXPECT_EQ(sgx_calc_sealed_data_size(1, UINT32_MAX - 560), UINT32_MAX);
    EXPECT_EQ(sgx_calc_sealed_data_size(UINT32_MAX, 1), UINT32_MAX);
    // UINT32_MAX - 1 is the largest size that differs from the overflow answer.
    EXPECT_EQ(sgx_calc_sealed_data_size(0, UINT32_MAX - 561), UINT32_MAX - 1);
}

TEST(KeyDerivation, SameRequestSameKeyAndEveryFieldCounts) {
    sgx_key_request_t request = {};
    request.key_name = SGX_KEYSELECT_SEAL;
    request.key_policy = SGX_KEYPOLICY_MRSIGNER;
    request.attribute_mask.flags = 0xFFFFFFFFFFFFFF48ull;
    request.attribute_mask.xfrm = 0xFFFFFFFFFFFFFFF8ull;
    std::memset(request.key_id, 0x11, sizeof request.key_id);
    sgx_key_128bit_t a, b;
    ASSERT_EQ(sgx_get_key(&request, &a), SGX_SUCCESS);
    ASSERT_EQ(sgx_get_key(&request, &b), SGX_SUCCESS);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    // Flipping one bit of the key id changes the key, so the id takes part in the derivation.
    request.key_id[31] ^= 1;
    ASSERT_EQ(sgx_get_key(&request, &b), SGX_SUCCESS);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
}

TEST(KeyDerivation, RefusedRequests) {
    sgx_key_request_t request = {};
    // Each case below corrects the field the previous case broke, so each status answers for one
    // bad field.
    request.key_name = 3;
    sgx_key_128bit_t key;
    EXPECT_EQ(sgx_get_key(&request, &key), SGX_ERROR_INVALID_KEYNAME);
    request.key_name = SGX_KEYSELECT_SEAL;
    request.key_policy = 0x10;
    EXPECT_EQ(sgx_get_key(&request, &key), SGX_ERROR_INVALID_PARAMETER);
    request.key_policy = SGX_KEYPOLICY_MRSIGNER;
    // One above the enclave's own SVN is refused.
    request.isv_svn = static_cast<uint16_t>(sgx_sim_self_identity().isv_svn + 1);
    EXPECT_EQ(sgx_get_key(&request, &key), SGX_ERROR_INVALID_ISVSVN);
    request.isv_svn = 0;
    // isv_svn goes back to 0 first, so only the CPU SVN of all 0xFF bytes is at fault.
    std::memset(request.cpu_svn, 0xFF, sizeof request.cpu_svn);
    EXPECT_EQ(sgx_get_key(&request, &key), SGX_ERROR_INVALID_CPUSVN);
    EXPECT_EQ(sgx_get_key(nullptr, &key), SGX_ERROR_INVALID_PARAMETER);
}

}  // namespace
