/*
 * Checks the SHA-1, Base64, CRC and RC4 routines against fixed known answers, using hex() to turn
 * raw bytes into comparable text. Where a routine can work in steps, the same data is also fed in
 * pieces and must give the same result, which proves that state carries over between calls. The
 * Base64 tests also pin down the return values: a length on success, -1 on refusal. One test
 * chains SHA-1 into Base64, the form in which a password digest is stored as text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/hash/base64.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sha1.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    // Two digits and the terminating NUL that snprintf() writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(Sha1, KnownVectors) {
    struct row {
        std::string in;
        const char* digest;
    };
    const row rows[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    uint8_t d[SHA1_DIGEST_SIZE];
    for (const auto& r : rows) {
        sha1(r.in.data(), r.in.size(), d);
        // A failure prints the input's length, as one row is a million characters long.
        EXPECT_EQ(hex(d, sizeof d), r.digest) << r.in.size();
    }
    // fed in pieces that straddle block borders
    sha1_ctx c;
    sha1_init(&c);
    const std::string& s = rows[3].in;
    // SHA-1 works on 64-byte blocks. 7 bytes leave a partial block, 130 more make 137, which is
    // two full blocks and 9 bytes, and the rest has to be joined to those 9.
    sha1_update(&c, s.data(), 7);
    sha1_update(&c, s.data() + 7, 130);
    sha1_update(&c, s.data() + 137, s.size() - 137);
    sha1_final(&c, d);
    EXPECT_EQ(hex(d, sizeof d), rows[3].digest);
}

TEST(Base64, EncodeDecodeVectors) {
    const char* rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                             {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    char out[64];
    uint8_t back[64];
    for (const auto& r : rows) {
        int n = base64_encode(r[0], std::strlen(r[0]), out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(std::strlen(r[1])));
        EXPECT_STREQ(out, r[1]);
        int m = base64_decode(r[1], back, sizeof back);
        // Must stop the test on a mismatch: a negative m would become a huge length in the string
        // built below. The decoder returns a byte count, so the text is built from pointer and
        // length.
        ASSERT_EQ(m, static_cast<int>(std::strlen(r[0])));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), r[0]);
    }
    // One bad character refuses the whole text, although the group before it is valid.
    EXPECT_EQ(base64_decode("Zm9v!", back, sizeof back), -1);
    // The trailing line break is skipped: the 12 characters before it give 9 bytes.
    EXPECT_EQ(base64_decode("dXNlcjpwYXNz\r\n", back, sizeof back), 9);  // user:pass
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 9), "user:pass");
    EXPECT_EQ(base64_decode("Zm9vYmFy", back, 4), 4);  // cut at the buffer
    char tiny[4];
    EXPECT_EQ(base64_encode("foo", 3, tiny, sizeof tiny), -1);  // 4 characters + NUL do not fit
    // A refused encoding leaves an empty string, not a partial one.
    EXPECT_STREQ(tiny, "");
}

TEST(Sha1Base64, PasswordForm) {
    uint8_t d[SHA1_DIGEST_SIZE];
    sha1("password", 8, d);
    char b64[32];
    // 20 digest bytes fill 7 groups of 3, the last one padded, and 7 * 4 = 28 characters.
    ASSERT_EQ(base64_encode(d, sizeof d, b64, sizeof b64), 28);
    EXPECT_EQ(std::string("{SHA}") + b64, "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
}

TEST(Crc, CheckValues) {
    const char* s = "123456789";
    EXPECT_EQ(crc32(s, 9), 0xcbf43926u);
    // A finished checksum serves as the start value for the next piece, so "1234" followed by
    // "56789" equals the single call.
    EXPECT_EQ(crc32_update(crc32(s, 4), s + 4, 5), 0xcbf43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc16(s, 9), 0x29b1);
    EXPECT_EQ(crc8(s, 9), 0xf4);
}

// Published vectors: three short keys and the 16-byte key of RFC 6229 (key
// stream at offsets 0 and 1520, which also checks that state carries over
// between calls).
TEST(Rc4, KnownVectors) {
    struct row {
        std::string key, plain;
        const char* cipher;
    };
    const row rows[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const row& r : rows) {
        std::string buf = r.plain;
        rc4_crypt_once(r.key.data(), r.key.size(), buf.data(), buf.size());
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), r.cipher) << r.key;
        // RC4 combines the data with a key stream by XOR, so the same call decrypts, provided it
        // starts again from a fresh key state.
        rc4_crypt_once(r.key.data(), r.key.size(), buf.data(), buf.size());
        EXPECT_EQ(buf, r.plain);
    }

    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i + 1);
    rc4_ctx c;
    rc4_init(&c, key, sizeof key);
    // Encrypting zeros yields the key stream itself, which is what the vectors list.
    uint8_t head[16] = {};
    rc4_crypt(&c, head, 8);
    rc4_crypt(&c, head + 8, 8);
    EXPECT_EQ(hex(head, 16), "9ac7cc9a609d1ef7b2932899cde41b97");
    // 16 bytes are already used, and 16 + 1504 = 1520 brings the stream to the second listed
    // offset.
    uint8_t skip[1504] = {};
    rc4_crypt(&c, skip, sizeof skip);
    uint8_t at1520[16] = {};
    rc4_crypt(&c, at1520, sizeof at1520);
    EXPECT_EQ(hex(at1520, 16), "b40110c4190b5622a96116b0017ed297");
}

}  // namespace
