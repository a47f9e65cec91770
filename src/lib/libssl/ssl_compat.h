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

#endif  // ZELD_LIBSSL_SSL_COMPAT_H
