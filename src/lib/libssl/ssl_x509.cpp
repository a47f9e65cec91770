// The self-signed certificate and RSA key of the FTPS port.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl.h"
#include "libssl/ssl_compat.h"

#include <mbedtls/bignum.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace {

// Generates an RSA key and a certificate signed with it, using Mbed TLS. ssl_create_key_x509_file
// joins the steps: ssl_create_pem_der yields the key as PEM and DER, the DER goes to the key file,
// and the PEM goes to ssl_create_x509, whose text fills the certificate file. ssl_create_x509 only
// adds the local clock's year to ssl_create_x509_year. The small owner structs pair each library
// init with its free, so an early return releases what was set up.
constexpr unsigned kRsaBits = 2048;
constexpr int kRsaExponent = 65537;
constexpr size_t kBufSize = 4096;
constexpr const char* kName = "CN=CA,O=dorve,C=CN";
// The first year a correctly set clock can show.
constexpr int kMinYear = 2024;

// The generator of one generation, seeded from the system's entropy.
struct rng_ctx {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    rng_ctx() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~rng_ctx() {
        // The seeded generator refers to the entropy context, so it is freed first.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    int seed(const char* pers) {
        return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char*>(pers), strlen(pers));
    }
    // Seeding stores the address of this object's entropy member in drbg; a copy would still point
    // into the first object.
    rng_ctx(const rng_ctx&) = delete;
    rng_ctx& operator=(const rng_ctx&) = delete;
};

struct pk_owner {
    mbedtls_pk_context pk;
    pk_owner() { mbedtls_pk_init(&pk); }
    ~pk_owner() { mbedtls_pk_free(&pk); }
    pk_owner(const pk_owner&) = delete;
    pk_owner& operator=(const pk_owner&) = delete;
};

// Both members are initialised in the constructor, so the frees are valid however far the
// certificate got.
struct crt_writer {
    mbedtls_x509write_cert crt;
    mbedtls_mpi serial;
    crt_writer() {
        mbedtls_x509write_crt_init(&crt);
        mbedtls_mpi_init(&serial);
    }
    ~crt_writer() {
        mbedtls_x509write_crt_free(&crt);
        mbedtls_mpi_free(&serial);
    }
    crt_writer(const crt_writer&) = delete;
    crt_writer& operator=(const crt_writer&) = delete;
};

const char* err_text(int code, char* buf, size_t size) {
    mbedtls_strerror(code, buf, size);
    return buf;
}

// Logs "<what> -0x%04x - <library text>" and passes the code on.
int fail(const char* what, int code) {
    char text[kBufSize];
    // Library codes are negative, so the code is negated for printing: -0x4080 appears as
    // "-0x4080", not as a large unsigned number.
    ZL_LOG(LOG2_ERR, "sslcli", "%s -0x%04x - %s", what, static_cast<unsigned>(-code), err_text(code, text, sizeof(text)));
    return code;
}

int write_file(const char* path, const void* data, size_t len, uint32_t mode) {
    int r = os_file_write_bin(path, data, len, mode);
    if (r != 0) {
        errno = -r;
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "sslcli", "os_file_write_bin [%s] error: ", path);
        return -1;
    }
    return 0;
}

}  // namespace

int ssl_create_pem_der(char* pem, size_t pem_size, unsigned char* der, size_t* der_len) {
    PL_ASSERT(pem != nullptr && der != nullptr && der_len != nullptr, -1);
    zl_psa_init();
    rng_ctx rng;
    int ret = rng.seed("zeld_rsa_key");
    if (ret != 0) return fail("mbedtls_ctr_drbg_seed", ret);
    pk_owner key;
    // The setup allocates the RSA context that mbedtls_pk_rsa hands to the key generation, so it
    // has to succeed first.
    ret = mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (ret == 0)
        ret = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.pk), mbedtls_ctr_drbg_random, &rng.drbg, kRsaBits, kRsaExponent);
    if (ret != 0) return fail("mbedtls_rsa_gen_key", ret);
    ret = mbedtls_pk_write_key_pem(&key.pk, reinterpret_cast<unsigned char*>(pem), pem_size);
    if (ret != 0) return fail("mbedtls_psa_rsa_export_key_pem", ret);
    // the DER form is written at the end of the buffer
    ret = mbedtls_pk_write_key_der(&key.pk, der, *der_len);
    if (ret < 0) return fail("mbedtls_psa_rsa_export_key_der", ret);
    // A 1200-byte key in a 4096-byte buffer starts at offset 2896 and is moved to the front.
    // memmove is needed because a key longer than half the buffer overlaps its new place.
    std::memmove(der, der + *der_len - static_cast<size_t>(ret), static_cast<size_t>(ret));
    *der_len = static_cast<size_t>(ret);
    // Success gives the DER length, not 0, so callers must test for a negative result.
    return ret;
}

int ssl_create_x509(const char* key_pem, char* out, size_t out_size) {
    // The clock call's result is ignored; a year it leaves unset stays 0, which
    // ssl_create_x509_year refuses as below kMinYear.
    os_date_time now{};
    (void)os_localtime_get(&now);
    return ssl_create_x509_year(key_pem, now.year, out, out_size);
}

int ssl_create_x509_year(const char* key_pem, int year, char* out, size_t out_size) {
    PL_ASSERT(key_pem != nullptr && out != nullptr && out_size > 0, -1);
    zl_psa_init();
    char text[kBufSize];
    rng_ctx rng;
    int ret = rng.seed("zeld_x509_cert");
    if (ret != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ctr_drbg_seed returned %d - %s\n", ret, err_text(ret, text, sizeof(text)));
        return ret;
    }
    crt_writer w;
    ret = mbedtls_mpi_read_string(&w.serial, 10, "1");
    if (ret != 0) return fail("mbedtls_mpi_read_string returned", ret);

    pk_owner key;
    // Mbed TLS wants the terminating zero counted in the length of PEM text, hence the + 1.
    ret = zl_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char*>(key_pem), strlen(key_pem) + 1,
                          mbedtls_ctr_drbg_random, &rng.drbg);
    if (ret != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_pk_parse_keyfile returned -x%02x - %s", static_cast<unsigned>(-ret),
               err_text(ret, text, sizeof(text)));
        return ret;
    }
    // self-signed: the one key is subject and issuer key
    mbedtls_x509write_crt_set_subject_key(&w.crt, &key.pk);
    // The writer keeps only pointers to the key, so key must live until mbedtls_x509write_crt_pem
    // has signed.
    mbedtls_x509write_crt_set_issuer_key(&w.crt, &key.pk);
    ret = mbedtls_x509write_crt_set_subject_name(&w.crt, kName);
    if (ret != 0) return fail("mbedtls_x509write_crt_set_subject_name returned", ret);
    ret = mbedtls_x509write_crt_set_issuer_name(&w.crt, kName);
    if (ret != 0) return fail("mbedtls_x509write_crt_set_issuer_name returned", ret);

    mbedtls_x509write_crt_set_version(&w.crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w.crt, MBEDTLS_MD_SHA256);
#if MBEDTLS_VERSION_NUMBER >= 0x03040000
    unsigned char raw[MBEDTLS_X509_RFC5280_MAX_SERIAL_LEN];
    // The raw form takes big-endian bytes without padding; serial 1 gives a single byte.
    size_t raw_len = mbedtls_mpi_size(&w.serial);
    ret = mbedtls_mpi_write_binary(&w.serial, raw, raw_len);
    if (ret == 0) ret = mbedtls_x509write_crt_set_serial_raw(&w.crt, raw, raw_len);
#else
    ret = mbedtls_x509write_crt_set_serial(&w.crt, &w.serial);
#endif
    if (ret != 0) return fail("mbedtls_x509write_crt_set_serial returned", ret);

    if (year < kMinYear) {
        ZL_LOG(LOG2_ERR, "sslcli", "Please set the correct time for the system");
        out[0] = '\0';
        return -1;
    }
    char not_before[32];
    char not_after[32];
    // Year 2024 gives 20240101000000 to 20341231235959, the YYYYMMDDhhmmss form the library
    // expects.
    snprintf(not_before, sizeof(not_before), "%d0101000000", year);
    snprintf(not_after, sizeof(not_after), "%d1231235959", year + 10);
    ret = mbedtls_x509write_crt_set_validity(&w.crt, not_before, not_after);
    if (ret != 0) return fail("mbedtls_x509write_crt_set_validity returned", ret);

    // 0 marks the certificate as not a CA, and -1 leaves out the path length limit.
    ret = mbedtls_x509write_crt_set_basic_constraints(&w.crt, 0, -1);
    if (ret != 0) return fail("x509write_crt_set_basic_contraints returned", ret);
    // Both identifiers are hashes of the keys set above, so those calls must come earlier.
    ret = mbedtls_x509write_crt_set_subject_key_identifier(&w.crt);
    if (ret != 0) return fail("mbedtls_x509write_crt_set_subject_key_identifier returned", ret);
    ret = mbedtls_x509write_crt_set_authority_key_identifier(&w.crt);
    if (ret != 0) return fail("mbedtls_x509write_crt_set_authority_key_identifier returned", ret);

    ret = mbedtls_x509write_crt_pem(&w.crt, reinterpret_cast<unsigned char*>(out), out_size, mbedtls_ctr_drbg_random,
                                    &rng.drbg);
    if (ret != 0) {
        out[0] = '\0';
        return fail("mbedtls_x509write_crt_pem", ret);
    }
    return 0;
}

int ssl_create_key_x509_file(const char* key_file, const char* crt_file) {
    PL_ASSERT(key_file != nullptr && crt_file != nullptr, -1);
    char pem[kBufSize];
    unsigned char der[kBufSize];
    size_t der_len = sizeof(der);
    int ret = ssl_create_pem_der(pem, sizeof(pem), der, &der_len);
    if (ret < 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "ssl_create_pem_der eno=%d", ret);
        // A failure can come after the key was already written to a buffer, so both are cleared
        // here too.
        mbedtls_platform_zeroize(pem, sizeof(pem));
        mbedtls_platform_zeroize(der, sizeof(der));
        return ret;
    }
    ret = write_file(key_file, der, der_len, 0600);
    // The DER form is done with once written, whether or not that worked; the PEM form is still
    // needed for signing.
    mbedtls_platform_zeroize(der, sizeof(der));
    if (ret == 0) {
        char crt[kBufSize];
        ret = ssl_create_x509(pem, crt, sizeof(crt));
        if (ret != 0)
            ZL_LOG(LOG2_ERR, "sslcli", "ssl_create_pem_der eno=%d", ret);
        else
            ret = write_file(crt_file, crt, strlen(crt), 0644);
    }
    // Reached on success and on failure of either file, so the PEM key doesn't stay on the stack.
    mbedtls_platform_zeroize(pem, sizeof(pem));
    return ret;
}
