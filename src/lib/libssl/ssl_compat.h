// The mbedtls calls whose form differs between the 2.28 series (Debian 12)
// and the 3.x series; internal to libssl.
#ifndef ZELD_LIBSSL_SSL_COMPAT_H
#define ZELD_LIBSSL_SSL_COMPAT_H

#include <mbedtls/version.h>
#if MBEDTLS_VERSION_NUMBER < 0x03000000
#include <mbedtls/config.h>
#else
#include <mbedtls/build_info.h>
#endif

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef int (*zl_rng_proc)(void*, unsigned char*, size_t);

inline int zl_pk_parse_keyfile(mbedtls_pk_context* pk, const char* path, zl_rng_proc rng, void* p_rng) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_keyfile(pk, path, nullptr, rng, p_rng);
#else
    (void)rng;
    (void)p_rng;
    return mbedtls_pk_parse_keyfile(pk, path, nullptr);
#endif
}

inline int zl_pk_parse_key(mbedtls_pk_context* pk, const unsigned char* key, size_t len, zl_rng_proc rng, void* p_rng) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_key(pk, key, len, nullptr, 0, rng, p_rng);
#else
    (void)rng;
    (void)p_rng;
    return mbedtls_pk_parse_key(pk, key, len, nullptr, 0);
#endif
}

inline int zl_pk_check_pair(const mbedtls_pk_context* pub, const mbedtls_pk_context* prv, zl_rng_proc rng,
                            void* p_rng) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_check_pair(pub, prv, rng, p_rng);
#else
    (void)rng;
    (void)p_rng;
    return mbedtls_pk_check_pair(pub, prv);
#endif
}

// The library's PSA core must be up before 3.x does TLS 1.3 or PSA-backed
// keys; nothing to do for 2.x. Safe to call more than once.
inline void zl_psa_init() {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
    (void)psa_crypto_init();
#endif
}

// Only TLS 1.2 and newer: 2.x still builds the older versions in.
inline void zl_conf_min_tls12(mbedtls_ssl_config* conf) {
#if MBEDTLS_VERSION_NUMBER < 0x03000000
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#else
    (void)conf;  // 3.x offers nothing older than TLS 1.2
#endif
}

// The master secret of an established TLS 1.2 session (ZL_SSL_MASTER_LEN
// bytes), or null. 3.x keeps the field private.
constexpr size_t ZL_SSL_MASTER_LEN = 48;
inline const unsigned char* zl_ssl_master(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_NUMBER < 0x03000000
    return ssl->session != nullptr ? ssl->session->master : nullptr;
#elif defined(MBEDTLS_SSL_PROTO_TLS1_2)
    const mbedtls_ssl_session* s = ssl->MBEDTLS_PRIVATE(session);
    if (s == nullptr) return nullptr;
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    // a TLS 1.3 session has no master secret of this kind
    if (s->MBEDTLS_PRIVATE(tls_version) != MBEDTLS_SSL_VERSION_TLS1_2) return nullptr;
#endif
    return s->MBEDTLS_PRIVATE(master);
#else
    (void)ssl;
    return nullptr;
#endif
}

// What the TLS 1.2 record keys are made from: the master secret and the
// two hello randoms, in the order the key expansion takes them.
struct zl_tls12_keys {
    unsigned char master[48];
    unsigned char randoms[64];  // the server's random, then the client's
    mbedtls_tls_prf_types prf;
    bool set;
};

inline void zl_keys_take(zl_tls12_keys* k, const unsigned char* ms, const unsigned char* client_random,
                         const unsigned char* server_random, mbedtls_tls_prf_types prf) {
    memcpy(k->master, ms, sizeof(k->master));
    memcpy(k->randoms, server_random, 32);
    memcpy(k->randoms + 32, client_random, 32);
    k->prf = prf;
    k->set = true;
}

#if MBEDTLS_VERSION_NUMBER < 0x03000000
// 2.x hands the keys to a callback of the configuration, which knows no
// session: the handshaking thread names where they go.
inline thread_local zl_tls12_keys* zl_keys_target = nullptr;
inline int zl_export_keys_ext(void*, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                              const unsigned char client_random[32], const unsigned char server_random[32],
                              mbedtls_tls_prf_types prf) {
    if (zl_keys_target != nullptr) zl_keys_take(zl_keys_target, ms, client_random, server_random, prf);
    return 0;
}
#else
inline void zl_export_keys3(void* p, mbedtls_ssl_key_export_type type, const unsigned char* secret, size_t len,
                            const unsigned char client_random[32], const unsigned char server_random[32],
                            mbedtls_tls_prf_types prf) {
    if (type == MBEDTLS_SSL_KEY_EXPORT_TLS12_MASTER_SECRET && len == 48)
        zl_keys_take(static_cast<zl_tls12_keys*>(p), secret, client_random, server_random, prf);
}
#endif

// Sessions made from `conf` can hand over their keys (see zl_keys_watch).
inline void zl_keys_conf(mbedtls_ssl_config* conf) {
#if MBEDTLS_VERSION_NUMBER < 0x03000000
    mbedtls_ssl_conf_export_keys_ext_cb(conf, zl_export_keys_ext, nullptr);
#else
    (void)conf;
#endif
}

// The keys of the handshakes of `ssl` that this thread runs go to `k`
// (null: to nowhere); call before and after each handshake.
inline void zl_keys_watch(mbedtls_ssl_context* ssl, zl_tls12_keys* k) {
#if MBEDTLS_VERSION_NUMBER < 0x03000000
    (void)ssl;
    zl_keys_target = k;
#else
    if (k != nullptr) mbedtls_ssl_set_export_keys_cb(ssl, zl_export_keys3, k);
#endif
}

// The record sequence numbers the session has reached: the next record it
// reads and the next it writes. False when the library does not say.
inline bool zl_ssl_counters(const mbedtls_ssl_context* ssl, uint64_t* in, uint64_t* out) {
#if MBEDTLS_VERSION_NUMBER < 0x03000000
    const unsigned char* ic = ssl->in_ctr;
    const unsigned char* oc = ssl->cur_out_ctr;
#else
    const unsigned char* ic = ssl->MBEDTLS_PRIVATE(in_ctr);
    const unsigned char* oc = ssl->MBEDTLS_PRIVATE(cur_out_ctr);
#endif
    if (ic == nullptr) return false;
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; i++) {
        a = (a << 8) | ic[i];
        b = (b << 8) | oc[i];
    }
    *in = a;
    *out = b;
    return true;
}

#endif  // ZELD_LIBSSL_SSL_COMPAT_H
