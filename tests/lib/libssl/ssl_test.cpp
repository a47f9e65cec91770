// TLS sessions and the self-signed certificate: the generated pair checked
// with openssl and mbedtls, server configuration failures, handshakes with
// chains and host names over loopback, time-outs and peer closes on a live
// session, and net_open of https URLs.
#include "libssl/ssl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "lib/libnet/net_test_util.h"
#include "lib/libpal/pal_log_capture.h"
#include "libnet/net.h"
#include "libnet/net_open.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl_compat.h"
#include "libssl/ssl_gcm.h"

using nettest::now_ms;

namespace {

std::string g_dir;  // per-run scratch directory

std::string path(const std::string& name) { return g_dir + "/" + name; }

// Runs a shell command; its standard output, or "" with ok false.
std::string run(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        if (ok) *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (ok) *ok = rc == 0;
    return out;
}

// A root, an intermediate signed by it, and a server certificate for
// "localhost" signed by the intermediate; a chain file with the server and
// the intermediate certificate, and one with the server certificate only.
bool make_test_pki() {
    std::string d = g_dir;
    std::string script =
        "set -e; cd '" + d +
        "';"
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext;"
        "printf 'subjectAltName=DNS:localhost\\n' > srv.ext;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -subj '/CN=zeld test root' "
        "  -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
        "openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj '/CN=zeld test intermediate';"
        "openssl x509 -req -in int.csr -CA root.crt -CAkey root.key -set_serial 2 -out int.crt -days 30 -extfile "
        "ca.ext;"
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=localhost';"
        "openssl x509 -req -in srv.csr -CA int.crt -CAkey int.key -set_serial 3 -out srv.crt -days 30 -extfile srv.ext;"
        "cat srv.crt int.crt > chain.crt";
    bool ok = false;
    run("bash -c \"" + script + "\"", &ok);
    return ok;
}

class SslEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/zeld_ssl_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        // the process-wide client configuration trusts the test root only
        setenv("SSL_CERT_FILE", path("root.crt").c_str(), 1);
        ASSERT_EQ(libssl_init(), 0);
        ASSERT_TRUE(make_test_pki()) << "openssl could not make the test certificates";
        // the generated pair, into a directory that does not exist yet
        ASSERT_EQ(ssl_create_key_x509_file(path("gen/sub/zeld.key").c_str(), path("gen/sub/zeld.crt").c_str()), 0);
    }
    void TearDown() override {
        libssl_exit();
        run("rm -rf '" + g_dir + "'");
    }
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SslEnv);

// A connected loopback pair of non-blocking platform handles (descriptor
// + 1), each owned by a stream object that closes it.
struct stream_pair {
    net srv{};
    net cli{};
    explicit stream_pair(int timeout = 3000) {
        nettest::listener l;
        int c = nettest::connect_local(l.port);
        int s = l.accept_one();
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        net_sock_attach(&srv, s + 1, timeout);
        net_sock_attach(&cli, c + 1, timeout);
    }
    ~stream_pair() {
        net_close(&cli);
        net_close(&srv);
    }
};

struct conf_del {
    void operator()(ssl_conf* c) const { ssl_srv_conf_free(c); }
};
using srv_conf_ptr = std::unique_ptr<ssl_conf, conf_del>;
struct cli_conf_del {
    void operator()(ssl_conf* c) const { ssl_cli_conf_free(c); }
};
using cli_conf_ptr = std::unique_ptr<ssl_conf, cli_conf_del>;

// Handshakes both ends of `p`: server with `srv`, client with `cli` for
// `host`. Returns whether each side got a session.
void handshake(stream_pair& p, ssl_conf* srv, ssl_conf* cli, const char* host, bool* srv_ok, bool* cli_ok,
               int srv_flags = 0) {
    ssl_sess* ss = nullptr;
    std::thread t([&] { ss = ssl_srv_new_opt(srv, &p.srv, srv_flags); });
    ssl_sess* cs = ssl_cli_connect(cli, &p.cli, "", host);
    if (cs == nullptr) net_close(&p.cli);  // let the server's handshake end
    t.join();
    *srv_ok = ss != nullptr && p.srv.tls == ss;
    *cli_ok = cs != nullptr && p.cli.tls == cs;
}

// --- the generated certificate and key -------------------------------------

TEST(SslCreate, GeneratedPairHasTheFieldsAndFormsAsked) {
    const std::string key = path("gen/sub/zeld.key");
    const std::string crt = path("gen/sub/zeld.crt");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // the key: DER, RSA, 2048 bits, exponent 65537
    bool ok = false;
    std::string text = run("openssl rsa -inform DER -in '" + key + "' -noout -text", &ok);
    ASSERT_TRUE(ok) << "key is not a DER RSA key";
    EXPECT_NE(text.find("Private-Key: (2048 bit"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos);

    text = run("openssl x509 -in '" + crt + "' -noout -subject -issuer -serial -text", &ok);
    ASSERT_TRUE(ok) << "certificate is not PEM";
    EXPECT_NE(text.find("subject=CN = CA, O = dorve, C = CN"), std::string::npos);
    EXPECT_NE(text.find("issuer=CN = CA, O = dorve, C = CN"), std::string::npos);
    EXPECT_NE(text.find("serial=01"), std::string::npos);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
    EXPECT_EQ(text.find("pathlen"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
    EXPECT_EQ(text.find("Key Usage"), std::string::npos);
    EXPECT_EQ(text.find("Netscape Cert Type"), std::string::npos);

    // the certificate carries the key's public half and verifies with it
    std::string pub_crt = run("openssl x509 -in '" + crt + "' -noout -pubkey");
    std::string pub_key = run("openssl rsa -inform DER -in '" + key + "' -pubout");
    EXPECT_FALSE(pub_crt.empty());
    EXPECT_EQ(pub_crt, pub_key);
    run("openssl verify -check_ss_sig -CAfile '" + crt + "' '" + crt + "'", &ok);
    EXPECT_TRUE(ok) << "self-signature does not verify";

    // validity: this year's 1 January to 31 December ten years on
    mbedtls_x509_crt c;
    mbedtls_x509_crt_init(&c);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&c, crt.c_str()), 0);
    os_date_time now{};
    os_localtime_get(&now);
    EXPECT_EQ(c.valid_from.year, now.year);
    EXPECT_EQ(c.valid_from.mon, 1);
    EXPECT_EQ(c.valid_from.day, 1);
    EXPECT_EQ(c.valid_from.hour + c.valid_from.min + c.valid_from.sec, 0);
    EXPECT_EQ(c.valid_to.year, now.year + 10);
    EXPECT_EQ(c.valid_to.mon, 12);
    EXPECT_EQ(c.valid_to.day, 31);
    EXPECT_EQ(c.valid_to.hour, 23);
    EXPECT_EQ(c.valid_to.min, 59);
    EXPECT_EQ(c.valid_to.sec, 59);
    mbedtls_x509_crt_free(&c);

    // and the server side takes the pair
    srv_conf_ptr conf(ssl_srv_conf_new(crt.c_str(), key.c_str()));
    EXPECT_NE(conf, nullptr);
}

TEST(SslCreate, YearDecidesValidityAndAClockBefore2024Fails) {
    char pem[4096];
    unsigned char der[4096];
    size_t der_len = sizeof der;
    int n = ssl_create_pem_der(pem, sizeof pem, der, &der_len);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), der_len);
    EXPECT_EQ(der[0], 0x30);  // a DER SEQUENCE
    EXPECT_EQ(std::string(pem).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

    char out[4096];
    {
        pal_log_capture logs;
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(ssl_create_x509_year(pem, 2023, out, sizeof out), -1);
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(logs.count("Please set the correct time for the system"), 1);
    }
    ASSERT_EQ(ssl_create_x509_year(pem, 2025, out, sizeof out), 0);
    mbedtls_x509_crt c;
    mbedtls_x509_crt_init(&c);
    ASSERT_EQ(mbedtls_x509_crt_parse(&c, reinterpret_cast<const unsigned char*>(out), strlen(out) + 1), 0);
    EXPECT_EQ(c.valid_from.year, 2025);
    EXPECT_EQ(c.valid_to.year, 2035);
    // the certificate belongs to the key it was made for
    mbedtls_pk_context k;
    mbedtls_pk_init(&k);
    ASSERT_EQ(zl_pk_parse_key(&k, der, der_len, nullptr, nullptr), 0);
    EXPECT_EQ(zl_pk_check_pair(&c.pk, &k, nullptr, nullptr), 0);
    mbedtls_pk_free(&k);
    mbedtls_x509_crt_free(&c);

    // a key text that is no key
    EXPECT_LT(ssl_create_x509_year("not a key", 2025, out, sizeof out), 0);
}

TEST(SslCreate, UnwritableKeyPathFailsWithoutCertificate) {
    pal_log_capture logs;
    // a regular file stands where a directory must be
    FILE* f = fopen(path("blocker").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ssl_create_key_x509_file(path("blocker/k.key").c_str(), path("blocker2/c.crt").c_str()), -1);
    EXPECT_EQ(logs.count("os_file_write_bin ["), 1);
    struct stat st {};
    EXPECT_NE(stat(path("blocker2/c.crt").c_str(), &st), 0);
}

// --- server configuration --------------------------------------------------

TEST(SslSrvConf, FailuresAreLoggedAndGiveNull) {
    struct {
        std::string crt, key, log;
    } cases[] = {
        {path("missing.crt"), path("srv.key"), "mbedtls_x509_crt_parse_file"},
        {path("srv.crt"), path("missing.key"), "mbedtls_pk_parse_keyfile"},
        {path("ca.ext"), path("srv.key"), "mbedtls_x509_crt_parse_file"},          // not a certificate
        {path("srv.crt"), path("int.key"), "mbedtls_ssl_conf_own_cert returned"},  // key of another certificate
        {path("gen/sub/zeld.crt"), path("srv.key"), "mbedtls_ssl_conf_own_cert returned"},
    };
    for (const auto& c : cases) {
        pal_log_capture logs;
        srv_conf_ptr conf(ssl_srv_conf_new(c.crt.c_str(), c.key.c_str()));
        EXPECT_EQ(conf, nullptr) << c.crt << " " << c.key;
        EXPECT_EQ(logs.count(c.log), 1) << c.log;
        EXPECT_EQ(logs.level_of(c.log), static_cast<int>(LOG2_ERR));
    }
    srv_conf_ptr good(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    EXPECT_NE(good, nullptr);
}

// --- handshakes ------------------------------------------------------------

TEST(SslHandshake, ChainAndHostNameDecideTheClientsTrust) {
    srv_conf_ptr chain(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr leaf_only(ssl_srv_conf_new(path("srv.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr self_signed(ssl_srv_conf_new(path("gen/sub/zeld.crt").c_str(), path("gen/sub/zeld.key").c_str()));
    cli_conf_ptr cli(ssl_cli_conf_new_ca(path("root.crt").c_str()));
    ASSERT_TRUE(chain && leaf_only && self_signed && cli);
    struct {
        const char* name;
        ssl_conf* srv;
        const char* host;
        bool ok;
    } cases[] = {
        // the client trusts only the root: the intermediate must come
        // from the server's chain file
        {"whole chain", chain.get(), "localhost", true},
        {"leaf without intermediate", leaf_only.get(), "localhost", false},
        {"other host name", chain.get(), "www.example.com", false},
        {"untrusted self-signed", self_signed.get(), "CA", false},
    };
    for (const auto& c : cases) {
        pal_log_capture logs;
        stream_pair p;
        bool srv_ok = false, cli_ok = false;
        handshake(p, c.srv, cli.get(), c.host, &srv_ok, &cli_ok);
        EXPECT_EQ(cli_ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(srv_ok) << c.name;
            EXPECT_EQ(logs.count("Proto=[TLSv1.2]"), 2) << c.name;
        } else {
            EXPECT_GE(logs.count("mbedtls_ssl_handshake eno="), 1) << c.name;
            EXPECT_EQ(p.cli.tls, nullptr) << c.name;
        }
    }
}

TEST(SslHandshake, TheSelfSignedPairServesAClientThatTrustsIt) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("gen/sub/zeld.crt").c_str(), path("gen/sub/zeld.key").c_str()));
    cli_conf_ptr cli(ssl_cli_conf_new_ca(path("gen/sub/zeld.crt").c_str()));
    ASSERT_TRUE(srv && cli);
    stream_pair p;
    bool srv_ok = false, cli_ok = false;
    handshake(p, srv.get(), cli.get(), "CA", &srv_ok, &cli_ok);
    EXPECT_TRUE(srv_ok);
    EXPECT_TRUE(cli_ok);
}

TEST(SslHandshake, ForcedCipherNameOffersOnlyThatSuite) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    cli_conf_ptr cli(ssl_cli_conf_new_ca(path("root.crt").c_str()));
    ASSERT_TRUE(srv && cli);
    pal_log_capture logs;
    stream_pair p;
    ssl_sess* ss = nullptr;
    std::thread t([&] { ss = ssl_srv_new(srv.get(), &p.srv); });
    ssl_sess* cs = ssl_cli_connect(cli.get(), &p.cli, "aes_256_ecb", "localhost");
    t.join();
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(ss, nullptr);
    EXPECT_STREQ(ssl_sess_cipher(cs), "TLS-RSA-WITH-AES-256-CBC-SHA");
    EXPECT_EQ(logs.count("force_ciphersuite=53"), 1);
    // a suite other than AES-GCM keeps the library's records, and they work
    EXPECT_EQ(logs.count("records=gcm"), 0);
    ASSERT_EQ(net_write(&p.cli, "cbc", 3), 3);
    char buf[8];
    EXPECT_EQ(net_read(&p.srv, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "cbc");
}

TEST(SslHandshake, ServerPrefersTheSuiteItRunsFastest) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    cli_conf_ptr cli(ssl_cli_conf_new_ca(path("root.crt").c_str()));
    ASSERT_TRUE(srv && cli);
    pal_log_capture logs;
    stream_pair p;
    ssl_sess* ss = nullptr;
    std::thread t([&] { ss = ssl_srv_new(srv.get(), &p.srv); });
    // the client's own order puts ChaCha20-Poly1305 and AES-256 first; the
    // server's order decides: AES-128-GCM on its own record layer where the
    // processor has the instructions, else ChaCha20-Poly1305
    ssl_sess* cs = ssl_cli_connect(cli.get(), &p.cli, nullptr, "localhost");
    t.join();
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(ss, nullptr);
    if (gcm_hw()) {
        EXPECT_STREQ(ssl_sess_cipher(ss), "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256");
        EXPECT_EQ(logs.count("records=gcm"), 1);
    } else {
        EXPECT_STREQ(ssl_sess_cipher(ss), "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256");
    }
    EXPECT_STREQ(ssl_sess_cipher(cs), ssl_sess_cipher(ss));
}

// One server and one client session over a new pair; the client offers
// `resume` for resumption, the server takes `flags`.
struct resumed_pair {
    stream_pair p;
    ssl_sess* ss = nullptr;
    ssl_sess* cs = nullptr;
    resumed_pair(ssl_conf* srv, ssl_conf* cli, const ssl_sess* resume, int flags) {
        std::thread t([&] { ss = ssl_srv_new_opt(srv, &p.srv, flags); });
        cs = ssl_cli_connect_resume(cli, &p.cli, "localhost", resume);
        if (cs == nullptr) net_close(&p.cli);
        t.join();
    }
};

TEST(SslResume, ASessionResumesOnlyTheOneItOffersAndOnlyWhileItLasts) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    cli_conf_ptr cli(ssl_cli_conf_new_ca(path("root.crt").c_str()));
    ASSERT_TRUE(srv && cli);
    resumed_pair ctrl(srv.get(), cli.get(), nullptr, 0);
    resumed_pair other(srv.get(), cli.get(), nullptr, 0);
    ASSERT_TRUE(ctrl.ss && ctrl.cs && other.ss && other.cs);
    EXPECT_EQ(ssl_sess_resumed_from(other.ss, ctrl.ss), 0);
    struct {
        const char* name;
        const resumed_pair* offer;
        int flags;
        int from_ctrl;
        int from_other;
    } cases[] = {
        {"resumes the control session", &ctrl, 0, 1, 0},
        {"resumes another session", &other, 0, 0, 1},
        {"offers nothing", nullptr, 0, 0, 0},
        {"server without resumption", &ctrl, SSL_SRV_NO_RESUME, 0, 0},
    };
    for (const auto& c : cases) {
        resumed_pair d(srv.get(), cli.get(), c.offer ? c.offer->cs : nullptr, c.flags);
        ASSERT_TRUE(d.ss && d.cs) << c.name;
        EXPECT_EQ(ssl_sess_resumed_from(d.ss, ctrl.ss), c.from_ctrl) << c.name;
        EXPECT_EQ(ssl_sess_resumed_from(d.ss, other.ss), c.from_other) << c.name;
        // the resumed session's records carry data both ways
        ASSERT_EQ(net_write(&d.p.cli, "up", 2), 2) << c.name;
        char buf[4];
        EXPECT_EQ(net_read(&d.p.srv, buf, 2), 2) << c.name;
        ASSERT_EQ(net_write(&d.p.srv, "dn", 2), 2) << c.name;
        EXPECT_EQ(net_read(&d.p.cli, buf + 2, 2), 2) << c.name;
        EXPECT_EQ(std::string(buf, 4), "updn") << c.name;
        // a session resumed from a resumed one still holds the same secret
        if (c.from_ctrl) {
            resumed_pair again(srv.get(), cli.get(), d.cs, 0);
            EXPECT_EQ(ssl_sess_resumed_from(again.ss, ctrl.ss), 1) << c.name;
        }
    }
    EXPECT_EQ(ssl_sess_resumed_from(nullptr, ctrl.ss), 0);

    // a lifetime of one second: the session cannot be resumed two seconds on
    srv_conf_ptr brief(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    ASSERT_TRUE(brief);
    ASSERT_EQ(ssl_srv_conf_set_resume(brief.get(), 1, 16), 0);
    resumed_pair first(brief.get(), cli.get(), nullptr, 0);
    ASSERT_TRUE(first.ss && first.cs);
    resumed_pair soon(brief.get(), cli.get(), first.cs, 0);
    EXPECT_EQ(ssl_sess_resumed_from(soon.ss, first.ss), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    resumed_pair late(brief.get(), cli.get(), first.cs, 0);
    ASSERT_TRUE(late.ss && late.cs);
    EXPECT_EQ(ssl_sess_resumed_from(late.ss, first.ss), 0);
}

TEST(SslHandshake, PlainClientOnTheTlsPortFails) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    ASSERT_NE(srv, nullptr);
    struct {
        const char* name;
        std::string sent;  // what the plain client sends before it waits
    } cases[] = {{"command line", "USER anonymous\r\n"}, {"silent", ""}};
    for (const auto& c : cases) {
        pal_log_capture logs;
        nettest::tcp_pair tp;
        net nc{};
        net_sock_attach(&nc, tp.sock, 300);
        if (!c.sent.empty()) tp.send_peer(c.sent);
        int64_t t0 = now_ms();
        EXPECT_EQ(ssl_srv_new(srv.get(), &nc), nullptr) << c.name;
        EXPECT_LT(now_ms() - t0, 3000) << c.name;
        EXPECT_EQ(nc.tls, nullptr) << c.name;
        EXPECT_EQ(logs.count("mbedtls_ssl_handshake eno="), 1) << c.name;
        EXPECT_EQ(logs.level_of("mbedtls_ssl_handshake eno="), static_cast<int>(LOG2_ERR)) << c.name;
    }
}

// --- a live session --------------------------------------------------------

// Every live-session case runs with the server's own AES-GCM records and
// with the library's (the client side always uses the library's).
class SslSession : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        srv_conf.reset(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
        cli_conf.reset(ssl_cli_conf_new_ca(path("root.crt").c_str()));
        ASSERT_TRUE(srv_conf && cli_conf);
        bool s = false, c = false;
        pal_log_capture logs;
        handshake(p, srv_conf.get(), cli_conf.get(), "localhost", &s, &c, GetParam());
        ASSERT_TRUE(s && c);
        const bool fast = GetParam() == 0 && gcm_hw();
        ASSERT_EQ(logs.count("records=gcm"), fast ? 1 : 0);
    }
    srv_conf_ptr srv_conf;
    cli_conf_ptr cli_conf;
    stream_pair p;
};

TEST_P(SslSession, LinesAndLargeBlocksCrossIntact) {
    ASSERT_EQ(net_write(&p.cli, "USER a\r\nPASS b\r\n", 16), 16);
    char line[64];
    EXPECT_EQ(net_gets(&p.srv, line, sizeof line), 6);
    EXPECT_STREQ(line, "USER a");
    EXPECT_EQ(net_gets(&p.srv, line, sizeof line), 6);
    EXPECT_STREQ(line, "PASS b");

    // several blocks of 1 MB in a row, larger than any record
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        std::string block(1 << 20, '\0');
        for (auto& ch : block) ch = static_cast<char>(rng());
        std::string got(block.size(), '\0');
        int r = -2;
        std::thread reader([&] { r = net_read(&p.cli, got.data(), static_cast<int>(got.size())); });
        EXPECT_EQ(net_write(&p.srv, block.data(), static_cast<int>(block.size())), static_cast<int>(block.size()));
        reader.join();
        EXPECT_EQ(r, static_cast<int>(block.size()));
        EXPECT_TRUE(got == block) << "round " << round;
    }

    // uploads: blocks of every size class around a record, read in large
    // blocks, in blocks that split records, and byte by byte
    struct {
        size_t size;
        int read_block;
    } cases[] = {{1, 1}, {16383, 65536}, {16384, 65536}, {16385, 65536}, {300000, 65536},
                 {300000, 1000}, {100000, 16384}, {2000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes read in blocks of " << c.read_block);
        std::string block(c.size, '\0');
        for (auto& ch : block) ch = static_cast<char>(rng());
        std::thread writer([&] { EXPECT_EQ(net_write(&p.cli, block.data(), static_cast<int>(block.size())), static_cast<int>(block.size())); });
        std::string got;
        std::string part(static_cast<size_t>(c.read_block), '\0');
        while (got.size() < block.size()) {
            int want = static_cast<int>(std::min(part.size(), block.size() - got.size()));
            int r = net_read(&p.srv, part.data(), want);
            ASSERT_EQ(r, want);
            got.append(part.data(), static_cast<size_t>(r));
        }
        writer.join();
        EXPECT_TRUE(got == block);
    }
}

TEST_P(SslSession, ForgedOrMalformedRecordsFailTheRead) {
    // records written straight to the socket, past the client's TLS layer
    struct {
        const char* name;
        std::string raw;
    } cases[] = {
        {"data record with a wrong tag", std::string("\x17\x03\x03\x00\x28", 5) + std::string(40, '\x5a')},
        {"record of another version", std::string("\x17\x03\x01\x00\x28", 5) + std::string(40, '\x5a')},
        {"record longer than TLS allows", std::string("\x17\x03\x03\x48\x01", 5) + std::string(64, '\x5a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_pair q;
        bool s = false, cl = false;
        handshake(q, srv_conf.get(), cli_conf.get(), "localhost", &s, &cl, GetParam());
        ASSERT_TRUE(s && cl);
        ASSERT_EQ(net_write(&q.cli, "ok", 2), 2);
        ASSERT_EQ(net_sock_write(&q.cli, c.raw.data(), static_cast<int>(c.raw.size())), static_cast<int>(c.raw.size()));
        char buf[64];
        EXPECT_EQ(net_read(&q.srv, buf, 2), 2);
        EXPECT_EQ(net_read(&q.srv, buf, 10), -1);
    }
}

TEST_P(SslSession, SilentPeerGivesAShortReadAndTheSessionGoesOn) {
    p.srv.timeout = 200;
    char buf[16];
    int64_t t0 = now_ms();
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), 0);
    int64_t waited = now_ms() - t0;
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 2000);
    EXPECT_FALSE(net_is_disconnected(&p.srv));

    // part of what was asked arrives, then silence: the part comes back
    ASSERT_EQ(net_write(&p.cli, "abcd", 4), 4);
    EXPECT_EQ(net_read(&p.srv, buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(net_write(&p.cli, "efgh", 4), 4);
    EXPECT_EQ(net_read(&p.srv, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");
}

TEST_P(SslSession, PeerCloseEndsTheStreamAfterItsLastBytes) {
    ASSERT_EQ(net_write(&p.cli, "last", 4), 4);
    // the client's close sends close_notify; the server answers it at once
    std::thread closer([&] { net_close(&p.cli); });
    char buf[16];
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "last");
    closer.join();
    EXPECT_TRUE(net_is_disconnected(&p.srv));
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), -1);
}

TEST_P(SslSession, StalledReaderGetsWholeRecordsOfAShortWrite) {
    // the client reads nothing while the server writes more than the
    // sockets hold: the write ends at its time-out with the count of bytes
    // whose records went out whole, and those arrive intact
    p.srv.timeout = 300;
    std::string block(16 << 20, '\0');
    std::mt19937 rng(3);
    for (auto& ch : block) ch = static_cast<char>(rng());
    int n = net_write(&p.srv, block.data(), static_cast<int>(block.size()));
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<int>(block.size()));
    std::string got(static_cast<size_t>(n), '\0');
    EXPECT_EQ(net_read(&p.cli, got.data(), n), n);
    EXPECT_TRUE(got == block.substr(0, static_cast<size_t>(n)));
}

TEST_P(SslSession, StopFieldEndsABlockedRead) {
    p.srv.timeout = 10000;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net_stop_set(&p.srv, NET_STOP_SERVER);
    });
    char buf[8];
    int64_t t0 = now_ms();
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), -1);
    EXPECT_LT(now_ms() - t0, 2000);
    stopper.join();
}

INSTANTIATE_TEST_SUITE_P(Records, SslSession, ::testing::Values(0, SSL_SRV_LIBRARY_RECORDS),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 0 ? "own" : "library"; });

// --- outbound connections --------------------------------------------------

// A TLS echo server for one connection on its own loopback port.
struct tls_echo_server {
    nettest::listener l;
    std::thread t;
    bool handshook = false;
    explicit tls_echo_server(ssl_conf* conf) {
        t = std::thread([this, conf] {
            int fd = l.accept_one();
            if (fd < 0) return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            net nc{};
            net_sock_attach(&nc, fd + 1, 3000);
            if (ssl_srv_new(conf, &nc) != nullptr) {
                handshook = true;
                char buf[64];
                int n = net_read(&nc, buf, 4);
                if (n > 0) net_write(&nc, buf, n);
            }
            net_close(&nc);
        });
    }
    ~tls_echo_server() {
        if (t.joinable()) t.join();
    }
};

TEST(SslNetOpen, HttpsUrlVerifiesAgainstTheTrustedAuthorities) {
    srv_conf_ptr trusted(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr untrusted(ssl_srv_conf_new(path("gen/sub/zeld.crt").c_str(), path("gen/sub/zeld.key").c_str()));
    ASSERT_TRUE(trusted && untrusted);
    {
        tls_echo_server srv(trusted.get());
        net nc{};
        std::string url = "https://localhost:" + std::to_string(srv.l.port) + "/";
        ASSERT_EQ(net_open(&nc, url.c_str(), 3000), 0);
        EXPECT_NE(nc.tls, nullptr);
        ASSERT_EQ(net_write(&nc, "ping", 4), 4);
        char buf[4];
        EXPECT_EQ(net_read(&nc, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        net_close(&nc);
    }
    {
        pal_log_capture logs;
        tls_echo_server srv(untrusted.get());
        net nc{};
        std::string url = "tcps://localhost:" + std::to_string(srv.l.port);
        EXPECT_EQ(net_open(&nc, url.c_str(), 3000), -1);
        EXPECT_EQ(nc.tls, nullptr);
        EXPECT_EQ(logs.count("ssl_cli_connect failed"), 1);
        EXPECT_GE(logs.count("not trusted"), 1);
    }
}

}  // namespace
