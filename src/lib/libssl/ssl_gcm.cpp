// AES-GCM on AES-NI and PCLMULQDQ. The hash works on byte-reflected blocks:
// a 128x128-bit carry-less product is shifted left by one bit and reduced
// modulo x^128 + x^7 + x^2 + x + 1. Eight blocks are hashed with the powers
// H^8..H^1 and one reduction (the shift and the reduction are linear, so the
// unreduced products can be summed first).
#include "libssl/ssl_gcm.h"

#include <immintrin.h>
#include <mbedtls/platform_util.h>

#include <cstring>

// Seals and opens AES-GCM messages with x86 intrinsics. gcm_init checks the processor, expands the
// key and fills hpow with powers of the hash key; it must succeed before gcm_seal or gcm_open,
// which only read the context. Both run gcm_run: it hashes the additional data, takes the text
// through counter mode in 128-byte batches, then single blocks, then a partial one, and ends in
// final_tag. The running hash x stays byte-reversed, so blocks from memory pass through bswap128
// before they are mixed in.
#define ZL_GCM_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

namespace {

ZL_GCM_TARGET inline __m128i bswap128(__m128i x) {
    // _mm_set_epi8 lists its arguments from byte 15 down, so byte 15 takes source byte 0 and byte
    // 0 takes byte 15. The reversal is its own inverse.
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

ZL_GCM_TARGET inline __m128i xor128(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// k ^ k<<32 ^ k<<64 ^ k<<96: the running sum of a round key's words.
ZL_GCM_TARGET inline __m128i word_sums(__m128i k) {
    // For words a, b, c, d from the low end, the shifts leave a, a^b, a^b^c, a^b^c^d. Xoring one
    // transformed word into all four then equals AES's word-by-word chain.
    __m128i t = _mm_slli_si128(k, 4);
    k = xor128(k, t);
    t = _mm_slli_si128(t, 4);
    k = xor128(k, t);
    t = _mm_slli_si128(t, 4);
    return xor128(k, t);
}

// Rcon is a template argument because the key-assist instruction takes it as an immediate. Shuffle
// 0xff copies result word 3, the last key word rotated, substituted and xored with Rcon, into
// every lane.
template <int Rcon>
ZL_GCM_TARGET inline __m128i next_key128(__m128i k) {
    return xor128(word_sums(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff));
}

// The 256-bit schedule: a key from the one two steps back and the word
// transform of the previous one.
template <int Rcon>
ZL_GCM_TARGET inline __m128i next_key256a(__m128i two_back, __m128i prev) {
    return xor128(word_sums(two_back), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, Rcon), 0xff));
}
ZL_GCM_TARGET inline __m128i next_key256b(__m128i two_back, __m128i prev) {
    // 0xaa picks result word 2, the last key word substituted but neither rotated nor xored with
    // the constant, so the 0 has no effect.
    return xor128(word_sums(two_back), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, 0), 0xaa));
}

ZL_GCM_TARGET void expand128(const unsigned char* key, __m128i* rk) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = next_key128<0x01>(rk[0]);
    rk[2] = next_key128<0x02>(rk[1]);
    rk[3] = next_key128<0x04>(rk[2]);
    rk[4] = next_key128<0x08>(rk[3]);
    rk[5] = next_key128<0x10>(rk[4]);
    rk[6] = next_key128<0x20>(rk[5]);
    rk[7] = next_key128<0x40>(rk[6]);
    rk[8] = next_key128<0x80>(rk[7]);
    // The constants double in AES's byte field: 0x80 doubled is 0x100, which reduces by 0x11b to
    // 0x1b, and that doubled is 0x36.
    rk[9] = next_key128<0x1b>(rk[8]);
    rk[10] = next_key128<0x36>(rk[9]);
}

ZL_GCM_TARGET void expand256(const unsigned char* key, __m128i* rk) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    rk[2] = next_key256a<0x01>(rk[0], rk[1]);
    rk[3] = next_key256b(rk[1], rk[2]);
    rk[4] = next_key256a<0x02>(rk[2], rk[3]);
    rk[5] = next_key256b(rk[3], rk[4]);
    rk[6] = next_key256a<0x04>(rk[4], rk[5]);
    rk[7] = next_key256b(rk[5], rk[6]);
    rk[8] = next_key256a<0x08>(rk[6], rk[7]);
    rk[9] = next_key256b(rk[7], rk[8]);
    rk[10] = next_key256a<0x10>(rk[8], rk[9]);
    rk[11] = next_key256b(rk[9], rk[10]);
    rk[12] = next_key256a<0x20>(rk[10], rk[11]);
    rk[13] = next_key256b(rk[11], rk[12]);
    rk[14] = next_key256a<0x40>(rk[12], rk[13]);
}

ZL_GCM_TARGET inline __m128i aes_block(const __m128i* rk, int rounds, __m128i b) {
    b = xor128(b, rk[0]);
    for (int r = 1; r < rounds; r++) b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[rounds]);
}

// The counter block: the nonce and a big-endian 32-bit counter.
ZL_GCM_TARGET inline __m128i ctr_block(__m128i nonce, uint32_t c) {
    // Lane 3 is bytes 12 to 15 in memory; the swap stores counter 2 there as 00 00 00 02.
    return _mm_insert_epi32(nonce, static_cast<int>(__builtin_bswap32(c)), 3);
}

// Key stream of eight counters from `c` on.
ZL_GCM_TARGET inline void aes_ctr8(const __m128i* rk, int rounds, __m128i nonce, uint32_t c, __m128i* ks) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) ks[j] = xor128(ctr_block(nonce, c + static_cast<uint32_t>(j)), rk[0]);
    for (int r = 1; r < rounds; r++) {
        const __m128i k = rk[r];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) ks[j] = _mm_aesenc_si128(ks[j], k);
    }
    const __m128i last = rk[rounds];
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) ks[j] = _mm_aesenclast_si128(ks[j], last);
}

// An unreduced 256-bit product, its middle part not yet folded in.
struct wide {
    __m128i lo, mid, hi;
};

ZL_GCM_TARGET inline void mul_acc(wide& w, __m128i a, __m128i b) {
    w.lo = xor128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
    w.hi = xor128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
    w.mid = xor128(w.mid, xor128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

ZL_GCM_TARGET inline __m128i reduce(const wide& w) {
    __m128i lo = xor128(w.lo, _mm_slli_si128(w.mid, 8));
    __m128i hi = xor128(w.hi, _mm_srli_si128(w.mid, 8));
    // the reflected product is one bit short: shift all 256 bits left by one
    __m128i carry_lo = _mm_srli_epi32(lo, 31);
    // SSE has no bit shift across the whole register, so each 32-bit lane moves by one and its
    // lost top bit goes to the next: 0x80000000 in lane 0 becomes bit 0 of lane 1.
    __m128i carry_hi = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    // The top bit of lo moves into hi. It must be taken before carry_lo is shifted below, which
    // drops that lane. hi loses nothing at its top, as the product has at most 255 bits.
    __m128i across = _mm_srli_si128(carry_lo, 12);
    carry_hi = _mm_slli_si128(carry_hi, 4);
    carry_lo = _mm_slli_si128(carry_lo, 4);
    lo = _mm_or_si128(lo, carry_lo);
    hi = _mm_or_si128(_mm_or_si128(hi, carry_hi), across);
    // fold the low half into the high one
    __m128i a = xor128(xor128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    // The left shifts by 31, 30 and 25 hold the bits that the right shifts by 1, 2 and 7 push out
    // of a lane. The lowest word of a must enter lo before those shifts read it; the other three
    // are added afterwards.
    __m128i a_hi = _mm_srli_si128(a, 4);
    lo = xor128(lo, _mm_slli_si128(a, 12));
    __m128i b = xor128(xor128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    b = xor128(b, a_hi);
    return xor128(hi, xor128(lo, b));
}

ZL_GCM_TARGET inline __m128i gf_mul(__m128i a, __m128i b) {
    wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    mul_acc(w, a, b);
    return reduce(w);
}

// Hashes eight cipher-text blocks into x (hp: H^1..H^8).
ZL_GCM_TARGET inline __m128i ghash8(const __m128i* hp, __m128i x, const __m128i* c) {
    wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    // This unrolls the block-by-block hash: x joins the first block only, as both are multiplied
    // by H eight times. Block j meets hp[7 - j], so c[1] takes H^7 and c[7] takes H.
    mul_acc(w, xor128(x, bswap128(c[0])), hp[7]);
#pragma GCC unroll 7
    for (int j = 1; j < 8; j++) mul_acc(w, bswap128(c[j]), hp[7 - j]);
    return reduce(w);
}

// Hashes bytes padded with zeros to whole blocks.
ZL_GCM_TARGET __m128i ghash_bytes(__m128i h, __m128i x, const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        x = gf_mul(xor128(x, bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))), h);
    if (i < n) {
        alignas(16) unsigned char blk[16] = {};
        memcpy(blk, p + i, n - i);
        x = gf_mul(xor128(x, bswap128(_mm_load_si128(reinterpret_cast<const __m128i*>(blk)))), h);
    }
    return x;
}

ZL_GCM_TARGET __m128i load_nonce(const unsigned char* iv) {
    alignas(16) unsigned char blk[16] = {};
    memcpy(blk, iv, GCM_IV_LEN);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(blk));
}

// The tag: the hash over the lengths block, under the key stream of counter 1.
ZL_GCM_TARGET __m128i final_tag(const __m128i* rk, int rounds, __m128i h, __m128i nonce, __m128i x, size_t aad_len,
                                size_t len) {
    // Lengths count bits, so 20 bytes give 160. _mm_set_epi64x takes the high half first, which is
    // already the byte-reversed form of this block, so it needs no bswap128.
    __m128i lens = _mm_set_epi64x(static_cast<long long>(aad_len * 8), static_cast<long long>(len * 8));
    x = gf_mul(xor128(x, lens), h);
    return xor128(bswap128(x), aes_block(rk, rounds, ctr_block(nonce, 1)));
}

// The shared body of seal and open: counter mode from counter 2, hashing
// the cipher text (the output when sealing, the input when opening).
template <bool Seal>
ZL_GCM_TARGET __m128i gcm_run(const gcm_ctx* ctx, const unsigned char* iv, std::span<const unsigned char> aad,
                              const unsigned char* in, unsigned char* out, size_t len) {
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->rk);
    const auto* hp = reinterpret_cast<const __m128i*>(ctx->hpow);
    const int rounds = ctx->rounds;
    const __m128i h = hp[0];
    const __m128i nonce = load_nonce(iv);
    __m128i x = ghash_bytes(h, _mm_setzero_si128(), aad.data(), aad.size());
    // Counter 1 is kept for final_tag. A 300-byte text takes two batches with counters 2 to 17,
    // two single blocks with 18 and 19, and its last 12 bytes with 20.
    uint32_t ctr = 2;
    size_t i = 0;
    for (; i + 128 <= len; i += 128, ctr += 8) {
        __m128i ks[8];
        __m128i c[8];
        aes_ctr8(rk, rounds, nonce, ctr, ks);
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16 * j));
            __m128i o = xor128(v, ks[j]);
            // c holds the cipher text apart from the buffers: when opening in place, the store
            // below overwrites it with plain text before ghash8 runs.
            c[j] = Seal ? o : v;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16 * j), o);
        }
        x = ghash8(hp, x, c);
    }
    for (; i + 16 <= len; i += 16, ctr++) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i o = xor128(v, aes_block(rk, rounds, ctr_block(nonce, ctr)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), o);
        x = gf_mul(xor128(x, bswap128(Seal ? o : v)), h);
    }
    if (i < len) {
        const size_t rem = len - i;
        alignas(16) unsigned char blk[16] = {};
        memcpy(blk, in + i, rem);
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(blk));
        __m128i o = xor128(v, aes_block(rk, rounds, ctr_block(nonce, ctr)));
        _mm_store_si128(reinterpret_cast<__m128i*>(blk), o);
        memcpy(out + i, blk, rem);
        // the hash takes the cipher text padded with zeros
        if (Seal) {
            // After the xor the tail of blk holds bare key stream, which would change the tag.
            // When opening, v was loaded from the zero-padded input and is already right.
            memset(blk + rem, 0, sizeof(blk) - rem);
            v = _mm_load_si128(reinterpret_cast<const __m128i*>(blk));
        }
        x = gf_mul(xor128(x, bswap128(v)), h);
    }
    return final_tag(rk, rounds, h, nonce, x, aad.size(), len);
}

ZL_GCM_TARGET void init_hw(gcm_ctx* ctx, const unsigned char* key, size_t len) {
    auto* rk = reinterpret_cast<__m128i*>(ctx->rk);
    auto* hp = reinterpret_cast<__m128i*>(ctx->hpow);
    if (len == 16) {
        expand128(key, rk);
        ctx->rounds = 10;
    } else {
        expand256(key, rk);
        ctx->rounds = 14;
    }
    // The hash key is the encryption of a zero block, so the round keys and rounds must be set
    // first. hp[j] ends up as H^(j+1).
    hp[0] = bswap128(aes_block(rk, ctx->rounds, _mm_setzero_si128()));
    for (int j = 1; j < 8; j++) hp[j] = gf_mul(hp[j - 1], hp[0]);
}

ZL_GCM_TARGET bool tags_equal(const unsigned char* a, __m128i b) {
    __m128i d = xor128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), b);
    return _mm_testz_si128(d, d) != 0;
}

}  // namespace

bool gcm_hw() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                            __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return has;
}

bool gcm_init(gcm_ctx* ctx, std::span<const unsigned char> key) {
    // The processor test keeps init_hw from running instructions that would fault. The length is
    // settled here because init_hw takes anything but 16 as 32.
    if (ctx == nullptr || (key.size() != 16 && key.size() != 32) || !gcm_hw()) return false;
    init_hw(ctx, key.data(), key.size());
    return true;
}

void gcm_wipe(gcm_ctx* ctx) {
    if (ctx != nullptr) mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

ZL_GCM_TARGET void gcm_seal(const gcm_ctx* ctx, std::span<const unsigned char, GCM_IV_LEN> iv,
                            std::span<const unsigned char> aad, std::span<const unsigned char> in, unsigned char* out,
                            std::span<unsigned char, GCM_TAG_LEN> tag) {
    __m128i t = gcm_run<true>(ctx, iv.data(), aad, in.data(), out, in.size());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag.data()), t);
}

ZL_GCM_TARGET bool gcm_open(const gcm_ctx* ctx, std::span<const unsigned char, GCM_IV_LEN> iv,
                            std::span<const unsigned char> aad, std::span<const unsigned char> in, unsigned char* out,
                            std::span<const unsigned char, GCM_TAG_LEN> tag) {
    // Decryption and hashing share one pass, so out already holds plain text when the tag is
    // compared, and a mismatch has to clear it.
    __m128i t = gcm_run<false>(ctx, iv.data(), aad, in.data(), out, in.size());
    if (tags_equal(tag.data(), t)) return true;
    mbedtls_platform_zeroize(out, in.size());
    return false;
}
