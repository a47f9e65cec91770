// File digests for the FTP checksum commands: SHA-256, SHA-512, SHA-1 and
// MD5 from the TLS library's EVP digests, CRC-32 from zlib. A digest is fed
// in pieces and gives its value as lower-case hexadecimal text.
//
// Thread safety: a digest record belongs to one thread; records are
// independent.
#ifndef ZELD_LIBSSL_SSL_DIGEST_H
#define ZELD_LIBSSL_SSL_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

enum class ssl_digest_alg : uint8_t { sha256, sha512, sha1, md5, crc32 };

// The algorithm's name as FTP writes it ("SHA-256", ..., "CRC32").
[[nodiscard]] const char* ssl_digest_name(ssl_digest_alg alg);
// The algorithm of a name (case-insensitive); false when there is none.
[[nodiscard]] bool ssl_digest_find(std::string_view name, ssl_digest_alg* out);

// Largest hexadecimal text of a digest, with its terminating NUL.
constexpr size_t SSL_DIGEST_HEX_SIZE = 129;

struct evp_md_ctx_st;

// One running digest. Neither copied nor moved; the library state is freed with it.
class ssl_digest {
public:
    ssl_digest() = default;
    ssl_digest(const ssl_digest&) = delete;
    ssl_digest& operator=(const ssl_digest&) = delete;
    ~ssl_digest();

    // Starts a digest of alg (a running one is dropped). False when the
    // library cannot give it (logged).
    [[nodiscard]] bool start(ssl_digest_alg alg);
    // Adds bytes. False on a library failure.
    [[nodiscard]] bool update(std::span<const char> bytes);
    // Ends the digest and writes its hexadecimal text (NUL-terminated) into
    // hex. False on a library failure or a buffer that is too small.
    [[nodiscard]] bool finish(std::span<char> hex);

private:
    void drop();
    ssl_digest_alg alg_ = ssl_digest_alg::sha256;
    evp_md_ctx_st* md_ = nullptr;  // the EVP state (all but CRC-32)
    unsigned long crc_ = 0;        // the CRC-32 state
    bool on_ = false;
};

#endif  // ZELD_LIBSSL_SSL_DIGEST_H
