// The self-signed certificate and RSA key of the FTPS port.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl.h"
#include "libssl/ssl_own.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr unsigned kRsaBits = 2048;
constexpr size_t kBufSize = 4096;
// Subject and issuer, in the order the name is encoded.
constexpr const char* kNameParts[][2] = {{"CN", "CA"}, {"O", "dorve"}, {"C", "CN"}};
// The first year a correctly set clock can show.
constexpr int kMinYear = 2024;
// The last year whose end ten years on still has four digits.
constexpr int kMaxYear = 9989;
// Random bits of the serial number: with the top bit set the number is
// positive, exactly this long, and fits the 20 octets a serial may have.
constexpr int kSerialBits = 159;
// What every failure of the library gives.
constexpr int kLibError = -2;
// The name used when the host's own is not a usable DNS name.
constexpr const char* kFallbackHost = "localhost";

using name_ptr = std::unique_ptr<X509_NAME, ossl_free<X509_NAME_free>>;
using time_ptr = std::unique_ptr<ASN1_TIME, ossl_free<ASN1_TIME_free>>;
using int_ptr = std::unique_ptr<ASN1_INTEGER, ossl_free<ASN1_INTEGER_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, ossl_free<X509_EXTENSION_free>>;
using names_ptr = std::unique_ptr<GENERAL_NAMES, ossl_free<GENERAL_NAMES_free>>;
using gname_ptr = std::unique_ptr<GENERAL_NAME, ossl_free<GENERAL_NAME_free>>;
using ia5_ptr = std::unique_ptr<ASN1_IA5STRING, ossl_free<ASN1_IA5STRING_free>>;
using encoder_ptr = std::unique_ptr<OSSL_ENCODER_CTX, ossl_free<OSSL_ENCODER_CTX_free>>;

// Logs "<call> failed - <library text>" for the last error on this thread's
// queue and empties the queue, so that no stale entry is left for the next
// user of the library on this thread.
int lib_fail(const char* call) {
    char text[256] = "no detail from the library";
    unsigned long e = ERR_peek_last_error();
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    ZL_LOG(LOG2_ERR, "sslcli", "%s failed - %s", call, text);
    ERR_clear_error();
    return kLibError;
}

// The same for a failure the library does not report itself.
int own_fail(const char* call, const char* why) {
    ZL_LOG(LOG2_ERR, "sslcli", "%s failed - %s", call, why);
    ERR_clear_error();
    return kLibError;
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

// A host name made of labels of 1 to 63 letters, digits and inner hyphens,
// at most 253 characters, whose last label is not all digits (that would
// be an address).
bool dns_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    bool all_digits = true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        all_digits = true;
        for (char c : label) {
            bool digit = c >= '0' && c <= '9';
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-') return false;
            all_digits = all_digits && digit;
        }
        start = end + 1;
    }
    return !all_digits;
}

// The name the certificate is made out to: the host's, or "localhost" when
// the system has none or one that is no DNS name.
void cert_host_name(char* out, size_t size) {
    os_sys_hostname_fix(os_sys_info_get()->hostname, out, size);
    if (strcmp(out, "none") == 0 || !dns_name_ok(out)) snprintf(out, size, "%s", kFallbackHost);
}

// Writes the key pair in its type-specific form (PKCS#1 for RSA) as `type`
// ("PEM" or "DER") into a memory BIO that clears its buffer when freed.
bio_ptr encode_key(EVP_PKEY* key, const char* type) {
    encoder_ptr enc(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, type, "type-specific", nullptr));
    if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0) return nullptr;
    bio_ptr bio(BIO_new(BIO_s_secmem()));
    if (!bio || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) return nullptr;
    return bio;
}

// Adds the extension `nid` from its configuration text; `ctx` names the
// certificate as its own issuer.
int add_conf_ext(X509* crt, X509V3_CTX* ctx, int nid, const char* value, const char* call) {
    ext_ptr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext || X509_add_ext(crt, ext.get(), -1) != 1) return lib_fail(call);
    return 0;
}

// subjectAltName with the one DNS name `host`, built as a structure so that
// no character of the name is read as configuration syntax.
int add_san(X509* crt, const char* host) {
    const char* call = "X509_add1_ext_i2d(subjectAltName)";
    names_ptr names(GENERAL_NAMES_new());
    gname_ptr name(GENERAL_NAME_new());
    ia5_ptr dns(ASN1_IA5STRING_new());
    if (!names || !name || !dns || ASN1_STRING_set(dns.get(), host, static_cast<int>(strlen(host))) != 1)
        return lib_fail(call);
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
    if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return lib_fail(call);
    name.release();
    if (X509_add1_ext_i2d(crt, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) return lib_fail(call);
    return 0;
}

// Sets notBefore and notAfter from "YYYYMMDDHHMMSSZ" texts (UTCTime before
// 2050, GeneralizedTime from then on, as certificates must have them).
int set_validity(X509* crt, int year) {
    const char* call = "ASN1_TIME_set_string_X509";
    char not_before[32];
    char not_after[32];
    snprintf(not_before, sizeof not_before, "%d0101000000Z", year);
    snprintf(not_after, sizeof not_after, "%d1231235959Z", year + 10);
    time_ptr from(ASN1_TIME_new());
    time_ptr to(ASN1_TIME_new());
    if (!from || !to || ASN1_TIME_set_string_X509(from.get(), not_before) != 1 ||
        ASN1_TIME_set_string_X509(to.get(), not_after) != 1)
        return lib_fail(call);
    if (X509_set1_notBefore(crt, from.get()) != 1 || X509_set1_notAfter(crt, to.get()) != 1)
        return lib_fail("X509_set1_notBefore");
    return 0;
}

// A key file needs no password; never ask for one on the terminal.
int no_password(char*, int, int, void*) { return -1; }

}  // namespace

int ssl_create_pem_der(char* pem, size_t pem_size, unsigned char* der, size_t* der_len) {
    PL_ASSERT(pem != nullptr && pem_size > 0 && der != nullptr && der_len != nullptr, -1);
    pem[0] = '\0';
    // the default public exponent of the generator is 65537
    pkey_ptr key(EVP_RSA_gen(kRsaBits));
    if (!key) return lib_fail("EVP_RSA_gen");

    bio_ptr text = encode_key(key.get(), "PEM");
    if (!text) return lib_fail("OSSL_ENCODER_to_bio(PEM)");
    char* data = nullptr;
    long len = BIO_get_mem_data(text.get(), &data);
    if (len <= 0 || static_cast<size_t>(len) >= pem_size)
        return own_fail("OSSL_ENCODER_to_bio(PEM)", "buffer too small");
    std::memcpy(pem, data, static_cast<size_t>(len));
    pem[len] = '\0';

    bio_ptr bin = encode_key(key.get(), "DER");
    if (!bin) {
        os_mem_wipe(pem, pem_size);
        return lib_fail("OSSL_ENCODER_to_bio(DER)");
    }
    len = BIO_get_mem_data(bin.get(), &data);
    if (len <= 0 || static_cast<size_t>(len) > *der_len) {
        os_mem_wipe(pem, pem_size);
        return own_fail("OSSL_ENCODER_to_bio(DER)", "buffer too small");
    }
    std::memcpy(der, data, static_cast<size_t>(len));
    *der_len = static_cast<size_t>(len);
    return static_cast<int>(len);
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
    out[0] = '\0';

    bn_ptr serial(BN_new());
    if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1)
        return lib_fail("BN_rand");

    pkey_ptr key;
    {
        bio_ptr in(BIO_new_mem_buf(key_pem, -1));
        if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr));
    }
    if (!key) return lib_fail("PEM_read_bio_PrivateKey");
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return own_fail("PEM_read_bio_PrivateKey", "not an RSA key");

    x509_ptr crt(X509_new());
    if (!crt) return lib_fail("X509_new");
    // self-signed: the one key is subject and issuer key, the one name
    // subject and issuer
    name_ptr name(X509_NAME_new());
    if (!name) return lib_fail("X509_NAME_add_entry_by_txt");
    for (const auto& part : kNameParts) {
        if (X509_NAME_add_entry_by_txt(name.get(), part[0], MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(part[1]), -1, -1, 0) != 1)
            return lib_fail("X509_NAME_add_entry_by_txt");
    }
    if (X509_set_subject_name(crt.get(), name.get()) != 1) return lib_fail("X509_set_subject_name");
    if (X509_set_issuer_name(crt.get(), name.get()) != 1) return lib_fail("X509_set_issuer_name");
    if (X509_set_pubkey(crt.get(), key.get()) != 1) return lib_fail("X509_set_pubkey");

    if (X509_set_version(crt.get(), X509_VERSION_3) != 1) return lib_fail("X509_set_version");
    int_ptr number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    if (!number || X509_set_serialNumber(crt.get(), number.get()) != 1) return lib_fail("X509_set_serialNumber");

    if (year < kMinYear) {
        ZL_LOG(LOG2_ERR, "sslcli", "Please set the correct time for the system");
        return -1;
    }
    if (year > kMaxYear) return own_fail("ASN1_TIME_set_string_X509", "year out of range");
    int ret = set_validity(crt.get(), year);
    if (ret != 0) return ret;

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, crt.get(), crt.get(), nullptr, nullptr, 0);
    ret = add_conf_ext(crt.get(), &ctx, NID_basic_constraints, "CA:FALSE", "X509V3_EXT_conf_nid(basicConstraints)");
    // the authority key identifier is taken from the subject key identifier
    // of the issuer, which is this certificate: that one goes first
    if (ret == 0)
        ret = add_conf_ext(crt.get(), &ctx, NID_subject_key_identifier, "hash",
                           "X509V3_EXT_conf_nid(subjectKeyIdentifier)");
    if (ret == 0)
        ret = add_conf_ext(crt.get(), &ctx, NID_authority_key_identifier, "keyid:always",
                           "X509V3_EXT_conf_nid(authorityKeyIdentifier)");
    if (ret == 0) {
        char host[OS_HOSTNAME_SIZE];
        cert_host_name(host, sizeof host);
        ret = add_san(crt.get(), host);
    }
    if (ret != 0) return ret;

    if (X509_sign(crt.get(), key.get(), EVP_sha256()) <= 0) return lib_fail("X509_sign");
    bio_ptr pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), crt.get()) != 1) return lib_fail("PEM_write_bio_X509");
    char* data = nullptr;
    long len = BIO_get_mem_data(pem.get(), &data);
    if (len <= 0 || static_cast<size_t>(len) >= out_size) return own_fail("PEM_write_bio_X509", "buffer too small");
    std::memcpy(out, data, static_cast<size_t>(len));
    out[len] = '\0';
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
        os_mem_wipe(pem, sizeof(pem));
        os_mem_wipe(der, sizeof(der));
        return ret;
    }
    ret = write_file(key_file, der, der_len, 0600);
    os_mem_wipe(der, sizeof(der));
    if (ret == 0) {
        char crt[kBufSize];
        ret = ssl_create_x509(pem, crt, sizeof(crt));
        if (ret != 0)
            ZL_LOG(LOG2_ERR, "sslcli", "ssl_create_pem_der eno=%d", ret);
        else
            ret = write_file(crt_file, crt, strlen(crt), 0644);
    }
    os_mem_wipe(pem, sizeof(pem));
    return ret;
}
