// Owners of OpenSSL objects for the TLS library and its tests: a
// unique_ptr that frees with the object's own free function.
#ifndef ZELD_LIBSSL_SSL_OWN_H
#define ZELD_LIBSSL_SSL_OWN_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

template <auto Free>
struct ossl_free {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_free<EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, ossl_free<X509_free>>;
using bio_ptr = std::unique_ptr<BIO, ossl_free<BIO_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, ossl_free<BN_free>>;

#endif  // ZELD_LIBSSL_SSL_OWN_H
