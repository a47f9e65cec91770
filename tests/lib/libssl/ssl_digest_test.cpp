// The file digests against published test vectors, fed whole and in pieces.
#include "libssl/ssl_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "libpal/hash/crc.h"
#include <string_view>

namespace {

// Feeds the data in steps of the given size, the last one shorter if need be, and returns the hex
// text. Empty data never reaches update, so it tests finish straight after start. Expectations are
// used because the fatal assertions of GoogleTest need a function that returns void.
std::string digest(ssl_digest_alg alg, std::string_view data, size_t piece) {
    ssl_digest d;
    EXPECT_TRUE(d.start(alg));
    for (size_t off = 0; off < data.size(); off += piece)
        EXPECT_TRUE(d.update({data.data() + off, std::min(piece, data.size() - off)}));
    char hex[SSL_DIGEST_HEX_SIZE];
    EXPECT_TRUE(d.finish(hex));
    return hex;
}

TEST(SslDigest, KnownVectorsWholeAndInPieces) {
    struct row {
        ssl_digest_alg alg;
        std::string_view data;
        const char* hex;
    };
    const row rows[] = {
        {ssl_digest_alg::crc32, "123456789", "cbf43926"},
        {ssl_digest_alg::crc32, "", "00000000"},
        {ssl_digest_alg::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {ssl_digest_alg::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ssl_digest_alg::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {ssl_digest_alg::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {ssl_digest_alg::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
         "0e2a9ac94fa54ca49f"},
    };
    for (const row& r : rows) {
        // One megabyte is more than any row holds, so this is a single update; the next line feeds
        // the same data byte by byte and must arrive at the same digest.
        EXPECT_EQ(digest(r.alg, r.data, 1 << 20), r.hex) << ssl_digest_name(r.alg) << " [" << r.data << "]";
        EXPECT_EQ(digest(r.alg, r.data, 1), r.hex) << ssl_digest_name(r.alg) << " in pieces";
    }
}

// zlib's CRC-32 (the checksum commands) and the platform's own short-input
// one (packets, tags) are the same function.
TEST(SslDigest, Crc32AgreesWithThePlatformCrc) {
    std::mt19937 rng(7);
    // With pieces of 4096, 65537 bytes make sixteen full updates and one of a single byte, while
    // the lengths up to 1000 go in at once.
    for (size_t len : {size_t{1}, size_t{3}, size_t{64}, size_t{1000}, size_t{65537}}) {
        std::string data(len, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        char want[16];
        // The zero padding keeps eight digits for small values, as the digest text does.
        snprintf(want, sizeof want, "%08x", crc32_update(0, data.data(), data.size()));
        EXPECT_EQ(digest(ssl_digest_alg::crc32, data, 4096), want) << len;
    }
}

TEST(SslDigest, NamesAndReuse) {
    ssl_digest_alg a{};
    ASSERT_TRUE(ssl_digest_find("sha-512", &a));
    EXPECT_EQ(a, ssl_digest_alg::sha512);
    ASSERT_TRUE(ssl_digest_find("CRC32", &a));
    EXPECT_EQ(a, ssl_digest_alg::crc32);
    EXPECT_STREQ(ssl_digest_name(ssl_digest_alg::sha1), "SHA-1");
    // Case is ignored but nothing else is: a missing dash, a trailing blank or an empty name finds
    // nothing.
    for (const char* bad : {"SHA256", "SHA-3", "", "MD5 "}) EXPECT_FALSE(ssl_digest_find(bad, &a)) << bad;

    ssl_digest d;
    char hex[SSL_DIGEST_HEX_SIZE];
    EXPECT_FALSE(d.update({"x", 1}));  // not started
    ASSERT_TRUE(d.start(ssl_digest_alg::md5));
    ASSERT_TRUE(d.update({"junk", 4}));
    // a new start drops what was fed before
    ASSERT_TRUE(d.start(ssl_digest_alg::md5));
    ASSERT_TRUE(d.update({"abc", 3}));
    // Too small for the 32 digits of an MD5. The test starts again after the refusal and does not
    // go on with the old state.
    char small[8];
    EXPECT_FALSE(d.finish(small));
    ASSERT_TRUE(d.start(ssl_digest_alg::md5));
    ASSERT_TRUE(d.update({"abc", 3}));
    ASSERT_TRUE(d.finish(hex));
    EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
    // A finished digest gives its result once; another start is needed before further use.
    EXPECT_FALSE(d.finish(hex));  // finished
}

}  // namespace
