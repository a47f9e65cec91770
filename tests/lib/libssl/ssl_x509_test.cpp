// The self-signed certificate of the FTPS port: the generated key and
// certificate read back with OpenSSL and the openssl tool, the fields for a
// given year, a clock that is too early, bad key texts and unwritable paths.
#include "libssl/ssl.h"
#include "libssl/ssl_own.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time.h"

namespace {

using names_ptr = std::unique_ptr<GENERAL_NAMES, ossl_free<GENERAL_NAMES_free>>;
using bc_ptr = std::unique_ptr<BASIC_CONSTRAINTS, ossl_free<BASIC_CONSTRAINTS_free>>;
using ski_ptr = std::unique_ptr<ASN1_OCTET_STRING, ossl_free<ASN1_OCTET_STRING_free>>;
using aki_ptr = std::unique_ptr<AUTHORITY_KEYID, ossl_free<AUTHORITY_KEYID_free>>;

// Runs a shell command; its standard output and error, and whether it ended
// with status 0.
std::string run(const std::string& cmd, bool* ok) {
    std::string out;
    *ok = false;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *ok = pclose(p) == 0;
    return out;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

x509_ptr parse_pem_crt(const std::string& text) {
    bio_ptr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return x509_ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A DER RSAPrivateKey (PKCS#1: a SEQUENCE of nine INTEGERs) and nothing
// else; the decoders would take a PKCS#8 PrivateKeyInfo as well.
pkey_ptr parse_pkcs1_der(const unsigned char* der, size_t len) {
    const unsigned char* p = der;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(len));
    bool pkcs1 = seq != nullptr && p == der + len && sk_ASN1_TYPE_num(seq) == 9;
    for (int i = 0; pkcs1 && i < 9; ++i) pkcs1 = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    if (!pkcs1) return nullptr;
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* dc =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (dc != nullptr && OSSL_DECODER_from_data(dc, &der, &len) != 1) key = nullptr;
    OSSL_DECODER_CTX_free(dc);
    return pkey_ptr(key);
}

std::string utc_text(const ASN1_TIME* t) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "unreadable";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The name the certificate should carry: the host's, when the system
// reports a plain DNS name.
std::string expected_host() {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) return "localhost";
    std::string h = host;
    bool plain =
        !h.empty() && h.size() <= 127 && h.front() != '.' && h.back() != '.' && h.find("..") == std::string::npos &&
        h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos &&
        h.find_first_not_of("0123456789.") != std::string::npos && h != "none";
    return plain ? h : "localhost";
}

// Checks every field the certificate must have, for `year`, made for `key`.
void expect_fields(X509* crt, EVP_PKEY* key, int year) {
    SCOPED_TRACE("year " + std::to_string(year));
    EXPECT_EQ(X509_get_version(crt), X509_VERSION_3);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(crt), name, sizeof name);
    EXPECT_STREQ(name, "/CN=CA/O=dorve/C=CN");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(crt), X509_get_issuer_name(crt)), 0);
    EXPECT_EQ(X509_get_signature_nid(crt), NID_sha256WithRSAEncryption);
    EXPECT_EQ(utc_text(X509_get0_notBefore(crt)), std::to_string(year) + "-01-01 00:00:00");
    EXPECT_EQ(utc_text(X509_get0_notAfter(crt)), std::to_string(year + 10) + "-12-31 23:59:59");

    bn_ptr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(crt), nullptr));
    ASSERT_NE(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_GE(BN_num_bits(serial.get()), 64);

    // the key's public half, and the signature made with its private half
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(crt), key), 1);
    EXPECT_EQ(X509_verify(crt, key), 1);

    int crit = 0;
    bc_ptr bc(static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(crt, NID_basic_constraints, &crit, nullptr)));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->ca, 0);
    EXPECT_EQ(bc->pathlen, nullptr);

    ski_ptr ski(static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(crt, NID_subject_key_identifier, nullptr, nullptr)));
    aki_ptr aki(static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(crt, NID_authority_key_identifier, nullptr, nullptr)));
    ASSERT_NE(ski, nullptr);
    ASSERT_NE(aki, nullptr);
    ASSERT_NE(aki->keyid, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki->keyid, ski.get()), 0);  // self-signed: its own key

    names_ptr san(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(crt, NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(san.get()), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(san.get(), 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
              expected_host());

    EXPECT_LT(X509_get_ext_by_NID(crt, NID_key_usage, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(crt, NID_netscape_cert_type, -1), 0);
}

class SslX509 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zeld_x509_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // the host name comes from the process record, which the daemon
        // fills at start
        EXPECT_EQ(os_sys_info_init(), 0);
        // into a directory that does not exist yet
        ASSERT_EQ(ssl_create_key_x509_file(path("gen/sub/zeld.key").c_str(), path("gen/sub/zeld.crt").c_str()), 0);
    }
    static void TearDownTestSuite() {
        bool ok = false;
        run("rm -rf '" + dir_ + "'", &ok);
    }
    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    static std::string dir_;
};
std::string SslX509::dir_;

TEST_F(SslX509, GeneratedFilesHoldADerKeyAndItsPemCertificate) {
    const std::string key = path("gen/sub/zeld.key");
    const std::string crt = path("gen/sub/zeld.crt");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    bool ok = false;
    std::string text = run("openssl rsa -inform DER -in '" + key + "' -check -noout", &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
    text = run("openssl x509 -in '" + crt + "' -noout -text", &ok);
    EXPECT_TRUE(ok) << text;

    std::string der = read_all(key);
    pkey_ptr k = parse_pkcs1_der(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    ASSERT_NE(k, nullptr) << "the key file is not a DER RSAPrivateKey";
    EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    std::string pem = read_all(crt);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.find('\0'), std::string::npos);
    x509_ptr c = parse_pem_crt(pem);
    ASSERT_NE(c, nullptr);
    os_date_time now{};
    EXPECT_EQ(os_localtime_get(&now), 0);
    expect_fields(c.get(), k.get(), now.year);
}

TEST_F(SslX509, CertificateForAGivenYearHasTheFieldsAndANewSerial) {
    char pem[4096];
    unsigned char der[4096];
    size_t der_len = sizeof der;
    int n = ssl_create_pem_der(pem, sizeof pem, der, &der_len);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), der_len);
    EXPECT_EQ(std::string(pem).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    pkey_ptr key = parse_pkcs1_der(der, der_len);
    ASSERT_NE(key, nullptr);

    // 2024 is the first year taken; 2045 ends in 2055, past the two-digit
    // years of UTCTime
    std::vector<x509_ptr> made;
    for (int year : {2024, 2025, 2025, 2045}) {
        char out[4096];
        ASSERT_EQ(ssl_create_x509_year(pem, year, out, sizeof out), 0) << year;
        x509_ptr c = parse_pem_crt(out);
        ASSERT_NE(c, nullptr) << year;
        expect_fields(c.get(), key.get(), year);
        made.push_back(std::move(c));
    }
    for (size_t i = 0; i < made.size(); ++i)
        for (size_t j = i + 1; j < made.size(); ++j)
            EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(made[i].get()), X509_get0_serialNumber(made[j].get())), 0)
                << "certificates " << i << " and " << j << " share a serial";
}

TEST_F(SslX509, BadYearsAndKeyTextsFailWithAnEmptyResult) {
    char pem[4096];
    unsigned char der[4096];
    size_t der_len = sizeof der;
    ASSERT_GT(ssl_create_pem_der(pem, sizeof pem, der, &der_len), 0);
    const std::string good = pem;
    std::string encrypted;
    {
        pkey_ptr key = parse_pkcs1_der(der, der_len);
        ASSERT_NE(key, nullptr);
        bio_ptr b(BIO_new(BIO_s_mem()));
        char pass[] = "secret";
        ASSERT_EQ(PEM_write_bio_PrivateKey(b.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, pass), 1);
        char* data = nullptr;
        long len = BIO_get_mem_data(b.get(), &data);
        encrypted.assign(data, static_cast<size_t>(len));
    }
    std::string ec;
    {
        pkey_ptr key(EVP_EC_gen("P-256"));
        ASSERT_NE(key, nullptr);
        bio_ptr b(BIO_new(BIO_s_mem()));
        ASSERT_EQ(PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        char* data = nullptr;
        long len = BIO_get_mem_data(b.get(), &data);
        ec.assign(data, static_cast<size_t>(len));
    }

    struct {
        std::string key;
        int year;
        int want;  // 1: any negative code
        const char* log;
    } cases[] = {
        {good, 2023, -1, "Please set the correct time for the system"},
        {good, 1970, -1, "Please set the correct time for the system"},
        {good, INT_MAX, 1, "ASN1_TIME_set_string_X509 failed - "},
        {"not a key", 2025, 1, "PEM_read_bio_PrivateKey failed - "},
        {good.substr(0, good.size() / 2), 2025, 1, "PEM_read_bio_PrivateKey failed - "},
        {encrypted, 2025, 1, "PEM_read_bio_PrivateKey failed - "},  // no password is asked for
        {ec, 2025, 1, "PEM_read_bio_PrivateKey failed - not an RSA key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log + (" year " + std::to_string(c.year)));
        pal_log_capture logs;
        char out[4096];
        std::memset(out, 'x', sizeof out);
        int r = ssl_create_x509_year(c.key.c_str(), c.year, out, sizeof out);
        if (c.want == 1)
            EXPECT_LT(r, 0);
        else
            EXPECT_EQ(r, c.want);
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(logs.count(c.log), 1);
        EXPECT_EQ(logs.level_of(c.log), static_cast<int>(LOG2_ERR));
        // nothing is left on the thread's error queue for the next caller
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(SslX509, UnwritablePathFailsAndNamesTheFile) {
    // a regular file stands where a directory must be
    FILE* f = fopen(path("blocker").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct {
        std::string key, crt, bad;
        bool key_written;
    } cases[] = {
        {path("blocker/k.key"), path("w1/c.crt"), path("blocker/k.key"), false},
        {path("w2/k.key"), path("blocker/c.crt"), path("blocker/c.crt"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        pal_log_capture logs;
        EXPECT_EQ(ssl_create_key_x509_file(c.key.c_str(), c.crt.c_str()), -1);
        EXPECT_EQ(logs.count("os_file_write_bin [" + c.bad + "] error: " + strerror(ENOTDIR)), 1);
        struct stat st {};
        EXPECT_EQ(stat(c.key.c_str(), &st) == 0, c.key_written);
        EXPECT_NE(stat(c.crt.c_str(), &st), 0);
    }
}

}  // namespace
