// File digests: EVP for the cryptographic ones, zlib's crc32 for CRC-32.
#include "libssl/ssl_digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <climits>
#include <cstdio>

#include "liblog/log2.h"

namespace {

// Turns bytes fed in pieces into hexadecimal text, with one table tying each algorithm to its FTP
// name and its EVP name. The order is start, any number of updates, then finish; outside a
// successfully started run on_ is false and update and finish return false. Within a run a null
// md_ means CRC-32, and both methods choose zlib or EVP by that pointer alone.
struct alg_row {
    ssl_digest_alg alg;
    const char* name;
    const char* evp;  // EVP name, or null for CRC-32
};
constexpr alg_row kAlgs[] = {
    {ssl_digest_alg::sha256, "SHA-256", "SHA256"}, {ssl_digest_alg::sha512, "SHA-512", "SHA512"},
    {ssl_digest_alg::sha1, "SHA-1", "SHA1"},       {ssl_digest_alg::md5, "MD5", "MD5"},
    {ssl_digest_alg::crc32, "CRC32", nullptr},
};

const alg_row& row_of(ssl_digest_alg alg) {
    for (const alg_row& r : kAlgs)
        if (r.alg == alg) return r;
    return kAlgs[0];
}

// Needs two digits per byte plus the NUL, so the 64 bytes of SHA-512 take 129 characters; a
// smaller buffer is left untouched.
bool hex_out(const unsigned char* v, size_t n, std::span<char> hex) {
    static const char digits[] = "0123456789abcdef";
    if (hex.size() < 2 * n + 1) return false;
    for (size_t i = 0; i < n; i++) {
        hex[2 * i] = digits[v[i] >> 4];
        hex[2 * i + 1] = digits[v[i] & 15];
    }
    hex[2 * n] = '\0';
    return true;
}

}  // namespace

const char* ssl_digest_name(ssl_digest_alg alg) { return row_of(alg).name; }

bool ssl_digest_find(std::string_view name, ssl_digest_alg* out) {
    for (const alg_row& r : kAlgs) {
        const std::string_view n = r.name;
        bool same = n.size() == name.size();
        for (size_t i = 0; same && i < n.size(); i++) {
            // Only the given name is folded, so names in the table must be upper case to match.
            const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
            same = c == n[i];
        }
        if (same) {
            *out = r.alg;
            return true;
        }
    }
    return false;
}

ssl_digest::~ssl_digest() { drop(); }

void ssl_digest::drop() {
    EVP_MD_CTX_free(md_);
    md_ = nullptr;
    on_ = false;
}

bool ssl_digest::start(ssl_digest_alg alg) {
    drop();
    alg_ = alg;
    const alg_row& r = row_of(alg);
    if (r.evp == nullptr) {
        crc_ = crc32(0L, Z_NULL, 0);
        on_ = true;
        return true;
    }
    EVP_MD* md = EVP_MD_fetch(nullptr, r.evp, nullptr);
    md_ = EVP_MD_CTX_new();
    const bool ok = md != nullptr && md_ != nullptr && EVP_DigestInit_ex(md_, md, nullptr) == 1;
    // An initialised context keeps its own reference to the algorithm, so the fetched one can go
    // on either path.
    EVP_MD_free(md);
    if (!ok) {
        ZL_LOG(LOG2_ERR, "ssl", "digest %s not available\n", r.name);
        drop();
        return false;
    }
    on_ = true;
    return true;
}

bool ssl_digest::update(std::span<const char> bytes) {
    if (!on_) return false;
    if (md_ == nullptr) {
        const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
        size_t left = bytes.size();
        // zlib's length is a uInt, so larger input goes in parts. Empty input skips the loop, as
        // crc32 on a null pointer would restart the sum.
        while (left > 0) {
            const uInt n = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
            crc_ = crc32(crc_, p, n);
            p += n;
            left -= n;
        }
        return true;
    }
    return EVP_DigestUpdate(md_, bytes.data(), bytes.size()) == 1;
}

bool ssl_digest::finish(std::span<char> hex) {
    if (!on_) return false;
    bool ok = false;
    if (md_ == nullptr) {
        // Most significant byte first: 0x0000000A becomes "0000000a".
        const unsigned char v[4] = {static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
                                    static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
        ok = hex_out(v, sizeof v, hex);
    } else {
        unsigned char v[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ok = EVP_DigestFinal_ex(md_, v, &n) == 1 && hex_out(v, n, hex);
    }
    // The run ends even when hex was too small; the value is then lost.
    drop();
    return ok;
}
