// The AES-GCM of the fast record layer against the TLS library's own GCM:
// every length class of the block loops (eight blocks, single blocks, a
// tail), both key sizes, in place and not, and forgeries refused.
#include "libssl/ssl_gcm.h"

#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <random>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The generators have fixed seeds in these tests, so a failing case comes back with the same
// bytes.
bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// The library's answer: cipher text and tag.
void reference_seal(const bytes& key, const bytes& iv, const bytes& aad, const bytes& in, bytes* out, bytes* tag) {
    // The results go out through pointers because the fatal assertions used here need a function
    // that returns void.
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    ASSERT_EQ(mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key.data(), static_cast<unsigned>(key.size() * 8)), 0);
    // Both buffers must have their full size before the library writes through their data
    // pointers.
    out->assign(in.size(), 0);
    tag->assign(GCM_TAG_LEN, 0);
    ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, in.size(), iv.data(), iv.size(), aad.data(),
                                        aad.size(), in.data(), out->data(), GCM_TAG_LEN, tag->data()),
              0);
    mbedtls_gcm_free(&g);
}

class Gcm : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The key test at the end does not use this
    // fixture and so runs on any processor.
    void SetUp() override {
        if (!gcm_hw()) GTEST_SKIP() << "no AES-NI/PCLMULQDQ on this processor";
    }
};

TEST_F(Gcm, MatchesTheLibraryForEveryLengthClassAndBothKeySizes) {
    std::mt19937 rng(7);
    // A block is 16 bytes, so 128 is one round of the eight-block loop. 112 is seven single
    // blocks, 127 is seven and a tail of 15, 129 and 143 leave tails of 1 and 15 after a full
    // round, and 16384 + 29 ends with one single block and 13 bytes. The additional data is varied
    // in the same way: none, less than a block, exactly one, and two with one byte over.
    const size_t lens[] = {0, 1, 15, 16, 17, 112, 127, 128, 129, 143, 255, 256, 1000, 16384, 16384 + 29};
    const size_t aad_lens[] = {0, 13, 16, 33};
    for (size_t klen : {16u, 32u}) {
        for (size_t len : lens) {
            for (size_t alen : aad_lens) {
                // Names the combination in a failure message; 2 key sizes, 15 lengths and 4 sizes
                // of additional data make 120.
                SCOPED_TRACE(testing::Message() << "key " << klen << " len " << len << " aad " << alen);
                bytes key = random_bytes(rng, klen), iv = random_bytes(rng, GCM_IV_LEN);
                bytes aad = random_bytes(rng, alen), plain = random_bytes(rng, len);
                bytes want, want_tag;
                reference_seal(key, iv, aad, plain, &want, &want_tag);

                gcm_ctx ctx;
                ASSERT_TRUE(gcm_init(&ctx, key));
                bytes got(len), tag(GCM_TAG_LEN);
                // The nonce and the tag are spans of fixed extent. A vector's size is not known at
                // compile time, so these spans are built explicitly from pointer and length.
                gcm_seal(&ctx, std::span<const unsigned char, GCM_IV_LEN>(iv.data(), GCM_IV_LEN), aad, plain,
                         got.data(), std::span<unsigned char, GCM_TAG_LEN>(tag.data(), GCM_TAG_LEN));
                EXPECT_EQ(got, want);
                EXPECT_EQ(tag, want_tag);

                // opened in place, it gives the plain text back
                bytes buf = want;
                // Starts from the library's cipher text and tag, not from our own, so an error
                // made alike in sealing and opening cannot hide.
                EXPECT_TRUE(gcm_open(&ctx, std::span<const unsigned char, GCM_IV_LEN>(iv.data(), GCM_IV_LEN), aad,
                                     buf, buf.data(),
                                     std::span<const unsigned char, GCM_TAG_LEN>(want_tag.data(), GCM_TAG_LEN)));
                EXPECT_EQ(buf, plain);

                // sealed in place too
                buf = plain;
                gcm_seal(&ctx, std::span<const unsigned char, GCM_IV_LEN>(iv.data(), GCM_IV_LEN), aad, buf,
                         buf.data(), std::span<unsigned char, GCM_TAG_LEN>(tag.data(), GCM_TAG_LEN));
                EXPECT_EQ(buf, want);
                gcm_wipe(&ctx);
            }
        }
    }
}

TEST_F(Gcm, KnownAnswerOfThePublishedTestVector) {
    // the test case 4 published with GCM (AES-128, 60 bytes, 20 bytes of
    // additional data)
    auto hex = [](const char* s) {
        // Takes two digits at a time; the loop ends at the terminator or at a single digit left
        // over.
        bytes b;
        for (; s[0] && s[1]; s += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(s, 2), nullptr, 16)));
        return b;
    };
    bytes key = hex("feffe9928665731c6d6a8f9467308308");
    bytes iv = hex("cafebabefacedbaddecaf888");
    bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    bytes plain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    bytes cipher = hex(
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
        "973d58e091");
    bytes want_tag = hex("5bc94fbc3221a5db94fae95ae7121a47");
    // The 60 bytes are three blocks and a tail of 12, so this vector does not enter the
    // eight-block loop; the 20 bytes of additional data are one block and 4 bytes.
    gcm_ctx ctx;
    ASSERT_TRUE(gcm_init(&ctx, key));
    bytes got(plain.size()), tag(GCM_TAG_LEN);
    gcm_seal(&ctx, std::span<const unsigned char, GCM_IV_LEN>(iv.data(), GCM_IV_LEN), aad, plain, got.data(),
             std::span<unsigned char, GCM_TAG_LEN>(tag.data(), GCM_TAG_LEN));
    EXPECT_EQ(got, cipher);
    EXPECT_EQ(tag, want_tag);
}

TEST_F(Gcm, ForgeriesAreRefusedAndLeaveNoPlainText) {
    std::mt19937 rng(11);
    bytes key = random_bytes(rng, 16), iv = random_bytes(rng, GCM_IV_LEN);
    bytes aad = random_bytes(rng, 13), plain = random_bytes(rng, 300);
    bytes cipher, tag;
    reference_seal(key, iv, aad, plain, &cipher, &tag);
    gcm_ctx ctx;
    ASSERT_TRUE(gcm_init(&ctx, key));
    // one flipped bit in the cipher text (eight-block part and tail), the
    // additional data, the tag or the nonce
    struct change {
        const char* what;
        bytes* b;
        // The 300 bytes split into two rounds of 128, two single blocks and a tail of 12. Offset 0
        // therefore lies in the first round and offset 299 in the tail.
        size_t at;
    } changes[] = {{"cipher text, first block", &cipher, 0},
                   {"cipher text, tail", &cipher, 299},
                   {"additional data", &aad, 12},
                   {"tag", &tag, 15},
                   {"nonce", &iv, 0}};
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        (*c.b)[c.at] ^= 0x01;
        // Filled with a non-zero pattern so that the zeros expected below can only come from
        // gcm_open clearing the output after the tag did not match. The flipped bit is restored at
        // the end of each round, so every case has exactly one change.
        bytes out(cipher.size(), 0xAA);
        EXPECT_FALSE(gcm_open(&ctx, std::span<const unsigned char, GCM_IV_LEN>(iv.data(), GCM_IV_LEN), aad, cipher,
                              out.data(), std::span<const unsigned char, GCM_TAG_LEN>(tag.data(), GCM_TAG_LEN)));
        EXPECT_EQ(out, bytes(cipher.size(), 0));
        (*c.b)[c.at] ^= 0x01;
    }
    // With every bit restored the same input opens, which shows that the refusals came from the
    // changes and not from the set-up.
    bytes out(cipher.size());
    EXPECT_TRUE(gcm_open(&ctx, std::span<const unsigned char, GCM_IV_LEN>(iv.data(), GCM_IV_LEN), aad, cipher,
                         out.data(), std::span<const unsigned char, GCM_TAG_LEN>(tag.data(), GCM_TAG_LEN)));
    EXPECT_EQ(out, plain);
}

TEST(GcmKey, OnlySixteenOrThirtyTwoByteKeys) {
    gcm_ctx ctx;
    // 24 bytes is a valid AES key length, but this implementation does not take it.
    bytes k24(24, 1);
    EXPECT_FALSE(gcm_init(&ctx, k24));
    EXPECT_FALSE(gcm_init(nullptr, bytes(16, 1)));
}

}  // namespace
