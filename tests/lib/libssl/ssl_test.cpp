// TLS sessions: server configuration loading and its failures, reloads,
// handshakes with chains, host names, versions and suites over loopback,
// resumption bound to the control connection, time-outs, forged records and
// peer closes on a live session, and net_open of https URLs.
#include "libssl/ssl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/libnet/net_test_util.h"
#include "lib/libpal/pal_log_capture.h"
#include "libnet/net.h"
#include "libnet/net_open.h"
#include "libpal/os/os_time.h"

using nettest::now_ms;

namespace {

std::string g_dir;  // per-run scratch directory

// Builds a path inside the scratch directory; it is valid only after SslEnv has set g_dir.
std::string path(const std::string& name) { return g_dir + "/" + name; }

// Runs a shell command; its standard output, or "" with ok false.
std::string run(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    // Standard error is thrown away, so a failing command shows only in the ok flag.
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        if (ok) *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A status of 0 means that the command ran and exited with 0; any other exit code, a signal or
    // a failed pclose counts as failure.
    int rc = pclose(p);
    if (ok) *ok = rc == 0;
    return out;
}

// A root, an intermediate signed by it, and a server certificate for
// "localhost" signed by the intermediate; a chain file with the server and
// the intermediate certificate, and one with the server certificate only.
bool make_test_pki() {
    // The intermediate signs the server certificate, the ECDSA one and the one that expires soon,
    // with serial numbers 3, 4 and 5. The last reuses the request of the RSA server, so it goes
    // with srv.key as well. Its life of 5 days lies inside the 14-day warning period, while the 30
    // days of the others lie outside it.
    std::string d = g_dir;
    // The first failing command ends the script through set -e, so a half-made set of files is
    // reported as a failure.
    std::string script =
        "set -e; cd '" + d +
        "';"
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext;"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -subj '/CN=zeld test root' "
        "  -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
        "openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj '/CN=zeld test intermediate';"
        "openssl x509 -req -in int.csr -CA root.crt -CAkey root.key -set_serial 2 -out int.crt -days 30 -extfile "
        "ca.ext;"
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=localhost';"
        "openssl x509 -req -in srv.csr -CA int.crt -CAkey int.key -set_serial 3 -out srv.crt -days 30 -extfile srv.ext;"
        "cat srv.crt int.crt > chain.crt;"
        // the same server as DER files, an ECDSA server, one that expires soon
        "openssl x509 -in srv.crt -outform DER -out srv.der;"
        "openssl pkey -in srv.key -outform DER -out srv.key.der;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr -subj '/CN=ec';"
        "openssl x509 -req -in ec.csr -CA int.crt -CAkey int.key -set_serial 4 -out ec.crt -days 30 -extfile srv.ext;"
        "cat ec.crt int.crt > ec_chain.crt;"
        "openssl x509 -req -in srv.csr -CA int.crt -CAkey int.key -set_serial 5 -out soon.crt -days 5 -extfile srv.ext";
    bool ok = false;
    // The script is passed inside double quotes, so it may contain single quotes but no double
    // quotes, and a dollar sign in it would be expanded by the outer shell.
    run("bash -c \"" + script + "\"", &ok);
    return ok;
}

// Prepares what the tests share: the scratch directory, the library and the certificates. The
// steps build on each other, since path needs g_dir and the certificates go into that directory.
class SslEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/zeld_ssl_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        // the process-wide client configuration trusts the test root only
        setenv("SSL_CERT_FILE", path("root.crt").c_str(), 1);
        // The variable is set before the library starts. The root certificate it names is made
        // only by the next step, so the library is initialised while that file does not exist yet.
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

// Registers the environment during static initialisation, before the tests are run. GoogleTest
// takes ownership of the object and deletes it.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SslEnv);

// A connected loopback pair of non-blocking platform handles (descriptor
// + 1), each owned by a stream object that closes it.
struct stream_pair {
    net srv{};
    net cli{};
    // The time-out is in milliseconds and applies to both ends; tests that need another one change
    // the field of a stream afterwards.
    explicit stream_pair(int timeout = 3000) {
        nettest::listener l;
        // The connection can complete before accept is called, because the kernel queues it on the
        // listening socket. One thread can therefore make both ends.
        int c = nettest::connect_local(l.port);
        int s = l.accept_one();
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        net_sock_attach(&srv, s + 1, timeout);
        net_sock_attach(&cli, c + 1, timeout);
    }
    ~stream_pair() {
        // After a failed handshake the client end has been closed already and is closed again
        // here, so net_close must accept a stream that is no longer open.
        net_close(&cli);
        net_close(&srv);
    }
};

// Server and client configurations have the same type but different release functions. Two pointer
// types keep the right one attached.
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
    // Each end waits for messages from the other, so the server has to run in its own thread. Its
    // result is read only after the join.
    ssl_sess* ss = nullptr;
    std::thread t([&] { ss = ssl_srv_new_for(srv, &p.srv, srv_flags, nullptr); });
    ssl_sess* cs = ssl_cli_connect(cli, &p.cli, "", host);
    if (cs == nullptr) net_close(&p.cli);  // let the server's handshake end
    t.join();
    *srv_ok = ss != nullptr && p.srv.tls == ss;
    *cli_ok = cs != nullptr && p.cli.tls == cs;
}

// Returns null if the test root cannot be loaded, so callers check the pointer before using it.
// The argument is the highest protocol version the client offers.
cli_conf_ptr client(int max_version = SSL_TLS13) {
    cli_conf_ptr c(ssl_cli_conf_new_ca(path("root.crt").c_str()));
    if (c) {
        EXPECT_EQ(ssl_cli_conf_max_version(c.get(), max_version), 0);
    }
    return c;
}

// --- server configuration --------------------------------------------------

TEST(SslSrvConf, FailuresNameTheFileAndTheReason) {
    chmod(path("int.key").c_str(), 0644);
    // The first four rows fail on one file, either missing or of the wrong kind. In the last two
    // both files are readable and only the comparison of key and certificate fails.
    struct {
        std::string crt, key, log;
    } cases[] = {
        {path("missing.crt"), path("srv.key"), "cannot read the certificate file [" + path("missing.crt") + "]: No such file"},
        {path("srv.crt"), path("missing.key"), "cannot read the key file [" + path("missing.key") + "]: No such file"},
        {path("ca.ext"), path("srv.key"), "cannot read the certificate file [" + path("ca.ext") + "]"},  // not a certificate
        {path("srv.crt"), path("srv.crt"), "cannot read the key file [" + path("srv.crt") + "]"},        // not a key
        {path("srv.crt"), path("int.key"), "the key does not belong to the certificate"},
        {path("gen/sub/zeld.crt"), path("srv.key"), "the key does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps messages of earlier rows out of the count.
        pal_log_capture logs;
        srv_conf_ptr conf(ssl_srv_conf_new(c.crt.c_str(), c.key.c_str()));
        EXPECT_EQ(conf, nullptr) << c.crt << " " << c.key;
        EXPECT_EQ(logs.count(c.log), 1) << c.log;
        EXPECT_EQ(logs.level_of(c.log), static_cast<int>(LOG2_ERR));
    }
    // A cipher list without a usable suite must fail at load time and not at the first handshake.
    ssl_srv_opts bad;
    bad.ciphers = "RC4-MD5";
    EXPECT_EQ(ssl_srv_conf_new_opts(path("chain.crt").c_str(), path("srv.key").c_str(), &bad), nullptr);
}

TEST(SslSrvConf, PemDerRsaAndEcPairsLoadAndDescribeTheirCertificate) {
    struct {
        const char *crt, *key, *subject;
    } cases[] = {
        {"chain.crt", "srv.key", "CN=localhost"},
        {"srv.der", "srv.key.der", "CN=localhost"},
        {"ec_chain.crt", "ec.key", "CN=ec"},
        {"gen/sub/zeld.crt", "gen/sub/zeld.key", "C=CN,O=dorve,CN=CA"},
    };
    for (const auto& c : cases) {
        pal_log_capture logs;
        srv_conf_ptr conf(ssl_srv_conf_new(path(c.crt).c_str(), path(c.key).c_str()));
        ASSERT_NE(conf, nullptr) << c.crt;
        ssl_cert_info info{};
        ASSERT_EQ(ssl_srv_conf_cert(conf.get(), &info), 0);
        EXPECT_STREQ(info.subject, c.subject);
        EXPECT_GT(info.not_after_epoch, static_cast<int64_t>(time(nullptr)));
        EXPECT_EQ(logs.count(std::string("subject [") + c.subject + "]"), 1) << c.crt;
        // These certificates live longer than the 14 days of the warning period, so no warning may
        // appear.
        EXPECT_EQ(logs.count("expires in"), 0) << c.crt;
    }
    srv_conf_ptr rsa(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    ssl_cert_info info{};
    ASSERT_EQ(ssl_srv_conf_cert(rsa.get(), &info), 0);
    // The alternative names are joined by commas in the order of the certificate, with the address
    // in text form.
    EXPECT_STREQ(info.names, "localhost,127.0.0.1");

    // within 14 days of its end the certificate is still taken, with a warning
    pal_log_capture logs;
    srv_conf_ptr soon(ssl_srv_conf_new(path("soon.crt").c_str(), path("srv.key").c_str()));
    EXPECT_NE(soon, nullptr);
    EXPECT_EQ(logs.count("soon.crt] expires in "), 1);
    EXPECT_EQ(logs.level_of("soon.crt] expires in "), static_cast<int>(LOG2_WARN));
}

// --- handshakes ------------------------------------------------------------

TEST(SslHandshake, ChainAndHostNameDecideTheClientsTrust) {
    // The three servers differ in what they send: the server certificate with its intermediate,
    // the server certificate alone, or the generated self-signed one.
    srv_conf_ptr chain(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr leaf_only(ssl_srv_conf_new(path("srv.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr self_signed(ssl_srv_conf_new(path("gen/sub/zeld.crt").c_str(), path("gen/sub/zeld.key").c_str()));
    cli_conf_ptr cli = client();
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
        {"address in the names", chain.get(), "127.0.0.1", true},
        {"leaf without intermediate", leaf_only.get(), "localhost", false},
        {"other host name", chain.get(), "www.example.com", false},
        {"other address", chain.get(), "127.0.0.2", false},
        {"untrusted self-signed", self_signed.get(), "CA", false},
    };
    for (const auto& c : cases) {
        pal_log_capture logs;
        // A new connection for each row, because a failed handshake leaves the streams unusable.
        stream_pair p;
        bool srv_ok = false, cli_ok = false;
        handshake(p, c.srv, cli.get(), c.host, &srv_ok, &cli_ok);
        EXPECT_EQ(cli_ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(srv_ok) << c.name;
            // Both ends log into the same capture, so a successful handshake gives two lines with
            // the protocol.
            EXPECT_EQ(logs.count("Proto=[TLSv1.3]"), 2) << c.name;
        } else {
            // At least one and not exactly one, since the refusal of the client can make the
            // server's side fail and log as well.
            EXPECT_GE(logs.count("SSL_do_handshake eno="), 1) << c.name;
            EXPECT_GE(logs.count("not trusted"), 1) << c.name;
            // A failed handshake must not leave a session attached to the stream.
            EXPECT_EQ(p.cli.tls, nullptr) << c.name;
        }
    }
}

TEST(SslHandshake, VersionsAndSuitesAreTheServersChoice) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr ec(ssl_srv_conf_new(path("ec_chain.crt").c_str(), path("ec.key").c_str()));
    ssl_srv_opts only13;
    only13.min_version = SSL_TLS13;
    srv_conf_ptr srv13(ssl_srv_conf_new_opts(path("chain.crt").c_str(), path("srv.key").c_str(), &only13));
    // Two lists are set because they cover different protocols: ciphers decides the TLS 1.2 row
    // and ciphersuites the TLS 1.3 row of the table.
    ssl_srv_opts chacha;
    chacha.ciphers = "ECDHE-RSA-CHACHA20-POLY1305";
    chacha.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256";
    srv_conf_ptr srv_chacha(ssl_srv_conf_new_opts(path("chain.crt").c_str(), path("srv.key").c_str(), &chacha));
    cli_conf_ptr cli13 = client(SSL_TLS13);
    cli_conf_ptr cli12 = client(SSL_TLS12);
    ASSERT_TRUE(srv && ec && srv13 && srv_chacha && cli13 && cli12);
    // The 1.2 rows also show that the suite follows the key of the certificate, RSA or ECDSA.
    // Where the client stops at 1.2 and the server starts at 1.3 there is no common version, so
    // neither end gets a session.
    struct {
        const char* name;
        ssl_conf* srv;
        ssl_conf* cli;
        const char* proto;  // null: no session
        const char* cipher;
    } cases[] = {
        {"1.3", srv.get(), cli13.get(), "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"1.2 pinned", srv.get(), cli12.get(), "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"1.2 with ECDSA", ec.get(), cli12.get(), "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"1.2 client, 1.3 server", srv13.get(), cli12.get(), nullptr, nullptr},
        {"lists set", srv_chacha.get(), cli13.get(), "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
        {"lists set, 1.2", srv_chacha.get(), cli12.get(), "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases) {
        stream_pair p;
        ssl_sess* ss = nullptr;
        std::thread t([&] { ss = ssl_srv_new(c.srv, &p.srv); });
        ssl_sess* cs = ssl_cli_connect(c.cli, &p.cli, nullptr, "localhost");
        // Closing the client end lets the server's handshake end at once, where it would otherwise
        // wait for its time-out.
        if (cs == nullptr) net_close(&p.cli);
        t.join();
        if (c.proto == nullptr) {
            EXPECT_EQ(ss, nullptr) << c.name;
            EXPECT_EQ(cs, nullptr) << c.name;
            continue;
        }
        ASSERT_TRUE(ss && cs) << c.name;
        EXPECT_STREQ(ssl_sess_proto(ss), c.proto) << c.name;
        EXPECT_STREQ(ssl_sess_cipher(ss), c.cipher) << c.name;
        EXPECT_STREQ(ssl_sess_cipher(cs), c.cipher) << c.name;
    }

    // the one suite of the forced cipher name is static RSA with CBC, which
    // the server does not take
    pal_log_capture logs;
    stream_pair p;
    ssl_sess* ss = nullptr;
    std::thread t([&] { ss = ssl_srv_new(srv.get(), &p.srv); });
    // No client configuration is passed; the cipher name alone decides what is offered.
    ssl_sess* cs = ssl_cli_connect(nullptr, &p.cli, "aes_256_ecb", "localhost");
    if (cs == nullptr) net_close(&p.cli);
    t.join();
    EXPECT_EQ(cs, nullptr);
    EXPECT_EQ(ss, nullptr);
    EXPECT_EQ(logs.count("force_ciphersuite=53"), 1);
}

TEST(SslHandshake, PlainClientOrAStalledHandshakeFailsWithinTheTimeout) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    ASSERT_NE(srv, nullptr);
    struct {
        // The literal of the last row contains zero bytes, so it is built with an explicit length
        // of 11. Without it the string would end at the first zero.
        const char* name;
        std::string sent;  // what the client sends before it waits
        bool trickle;      // then one byte every 50 ms for 3 s
    } cases[] = {{"command line", "USER anonymous\r\n", false},
                 {"silent", "", false},
                 {"a ClientHello that never ends", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true}};
    for (const auto& c : cases) {
        pal_log_capture logs;
        nettest::tcp_pair tp;
        net nc{};
        // The whole handshake gets 300 ms, much less than the 3 s for which the trickling client
        // keeps sending.
        net_sock_attach(&nc, tp.sock, 300);
        if (!c.sent.empty()) tp.send_peer(c.sent);
        std::atomic<bool> done{false};
        std::thread trickler([&] {
            // Sixty rounds of 50 ms make 3 s. If each received byte started the time-out anew, the
            // handshake would last that long and break the 2000 ms limit below, so this row proves
            // that the limit covers the handshake as a whole.
            for (int i = 0; c.trickle && i < 60 && !done; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                tp.send_peer("\x01");
            }
        });
        int64_t t0 = now_ms();
        EXPECT_EQ(ssl_srv_new(srv.get(), &nc), nullptr) << c.name;
        EXPECT_LT(now_ms() - t0, 2000) << c.name;
        // Stops the sender early; without it the join would wait for the rest of the 3 s.
        done = true;
        trickler.join();
        EXPECT_EQ(nc.tls, nullptr) << c.name;
        EXPECT_EQ(logs.count("SSL_do_handshake eno="), 1) << c.name;
        EXPECT_EQ(logs.level_of("SSL_do_handshake eno="), static_cast<int>(LOG2_ERR)) << c.name;
    }
}

// One server and one client session over a new pair; the client offers
// `resume` for resumption, the server serves the control connection `ctrl`
// (null: it is one) with `flags`. A few bytes each way follow, so that the
// client has its tickets.
struct resumed_pair {
    stream_pair p;
    ssl_sess* ss = nullptr;
    ssl_sess* cs = nullptr;
    // Does the handshake in the constructor, with the server in a thread. A failure leaves ss or
    // cs null, and the tests check both before using them.
    resumed_pair(ssl_conf* srv, ssl_conf* cli, const ssl_sess* resume, int flags, const ssl_sess* ctrl = nullptr) {
        std::thread t([&] { ss = ssl_srv_new_for(srv, &p.srv, flags, ctrl); });
        cs = ssl_cli_connect_resume(cli, &p.cli, "localhost", resume);
        if (cs == nullptr) net_close(&p.cli);
        t.join();
        if (ss == nullptr || cs == nullptr) return;
        char buf[4];
        // The server writes first and the client reads. In TLS 1.3 tickets come after the
        // handshake, so the client picks them up only while reading.
        EXPECT_EQ(net_write(&p.srv, "dn", 2), 2);
        EXPECT_EQ(net_read(&p.cli, buf, 2), 2);
        EXPECT_EQ(net_write(&p.cli, "up", 2), 2);
        EXPECT_EQ(net_read(&p.srv, buf, 2), 2);
        EXPECT_EQ(std::string(buf, 2), "up");
    }
};

// The parameter is the highest protocol version of the client, so every case runs with the tickets
// of TLS 1.2 and with those of TLS 1.3.
class SslResume : public ::testing::TestWithParam<int> {};

TEST_P(SslResume, ADataConnectionResumesOnlyWhatItsControlConnectionIssued) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    cli_conf_ptr cli = client(GetParam());
    ASSERT_TRUE(srv && cli);
    // control connections; each case uses another's session (a TLS 1.3
    // client offers a ticket once, a rejected offer is dropped)
    resumed_pair ctrl(srv.get(), cli.get(), nullptr, 0);
    resumed_pair other(srv.get(), cli.get(), nullptr, 0);
    resumed_pair third(srv.get(), cli.get(), nullptr, 0);
    ASSERT_TRUE(ctrl.ss && ctrl.cs && other.ss && other.cs && third.ss && third.cs);
    EXPECT_EQ(ssl_sess_resumed_from(other.ss, ctrl.ss), 0);
    // The second row is the important one. A session issued by another control connection does
    // resume, so ssl_sess_resumed gives 1, but ssl_sess_resumed_from gives 0 for the control
    // connection being served. A caller that wants the binding has to ask the second function; the
    // first is not enough.
    struct {
        const char* name;
        const resumed_pair* offer;
        int flags;
        int resumed;
        int from_ctrl;
        int from_other;
    } cases[] = {
        {"resumes the control session", &ctrl, 0, 1, 1, 0},
        {"resumes another control session", &other, 0, 1, 0, 1},
        {"offers nothing", nullptr, 0, 0, 0, 0},
        {"server without resumption", &third, SSL_SRV_NO_RESUME, 0, 0, 0},
    };
    for (const auto& c : cases) {
        resumed_pair d(srv.get(), cli.get(), c.offer ? c.offer->cs : nullptr, c.flags, ctrl.ss);
        ASSERT_TRUE(d.ss && d.cs) << c.name;
        EXPECT_EQ(ssl_sess_resumed(d.ss), c.resumed) << c.name;
        EXPECT_EQ(ssl_sess_resumed_from(d.ss, ctrl.ss), c.from_ctrl) << c.name;
        EXPECT_EQ(ssl_sess_resumed_from(d.ss, other.ss), c.from_other) << c.name;
    }
    // Data connection after data connection resumes what the control
    // connection issued: in TLS 1.3 each uses a ticket once, and the control
    // connection hands out the next one with its next reply.
    resumed_pair busy(srv.get(), cli.get(), nullptr, 0);
    ASSERT_TRUE(busy.ss && busy.cs);
    for (int i = 0; i < 4; i++) {
        resumed_pair d(srv.get(), cli.get(), busy.cs, 0, busy.ss);
        ASSERT_TRUE(d.ss && d.cs) << i;
        EXPECT_EQ(ssl_sess_resumed_from(d.ss, busy.ss), 1) << i;
        // Issuing another ticket works on a TLS 1.3 control session only; in TLS 1.2 the call
        // gives -1 and the loop goes on resuming without it.
        EXPECT_EQ(ssl_sess_issue_ticket(busy.ss), GetParam() == SSL_TLS13 ? 0 : -1);
        EXPECT_EQ(ssl_sess_issue_ticket(d.ss), -1);  // not a control connection
        char buf[8];
        // The reply is written after the ticket was issued, and reading it makes the client
        // process the ticket too. The next round depends on that read.
        ASSERT_EQ(net_write(&busy.p.srv, "226\r\n", 5), 5);
        EXPECT_EQ(net_read(&busy.p.cli, buf, 5), 5);
    }
    EXPECT_EQ(ssl_sess_issue_ticket(nullptr), -1);
    EXPECT_EQ(ssl_sess_resumed_from(nullptr, ctrl.ss), 0);

    // a lifetime of one second: the session cannot be resumed two seconds on
    srv_conf_ptr brief(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    ASSERT_TRUE(brief);
    // Sets a lifetime of 1 s for what this configuration issues; the other configurations of the
    // test keep their defaults.
    ASSERT_EQ(ssl_srv_conf_set_resume(brief.get(), 1, 16), 0);
    resumed_pair first(brief.get(), cli.get(), nullptr, 0);
    ASSERT_TRUE(first.ss && first.cs);
    // Made right after the first session and thus inside its lifetime, this shows that the refusal
    // below comes from age and not from the configuration.
    resumed_pair soon(brief.get(), cli.get(), first.cs, 0, first.ss);
    EXPECT_EQ(ssl_sess_resumed_from(soon.ss, first.ss), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    resumed_pair late(brief.get(), cli.get(), first.cs, 0, first.ss);
    // An expired session costs only the shortcut: the connection still succeeds with a full
    // handshake.
    ASSERT_TRUE(late.ss && late.cs);
    EXPECT_EQ(ssl_sess_resumed(late.ss), 0);
    EXPECT_EQ(ssl_sess_resumed_from(late.ss, first.ss), 0);
}

// Gives each run a readable suffix, tls12 or tls13, in place of an index.
INSTANTIATE_TEST_SUITE_P(Versions, SslResume, ::testing::Values(SSL_TLS12, SSL_TLS13),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == SSL_TLS12 ? "tls12" : "tls13"; });

TEST(SslReload, NewSessionsGetTheNewPairOpenOnesKeepTheirsABadPairIsRefused) {
    srv_conf_ptr srv(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    cli_conf_ptr cli = client(SSL_TLS12);  // the suite names the key type
    ASSERT_TRUE(srv && cli);
    // Handshakes over the given pair and returns the suite, or an empty string if either end
    // failed. The pair belongs to the caller, so the session stays open after the call.
    auto connect = [&](stream_pair& p) {
        ssl_sess* ss = nullptr;
        std::thread t([&] { ss = ssl_srv_new(srv.get(), &p.srv); });
        ssl_sess* cs = ssl_cli_connect(cli.get(), &p.cli, nullptr, "localhost");
        if (cs == nullptr) net_close(&p.cli);
        t.join();
        return ss != nullptr && cs != nullptr ? std::string(ssl_sess_cipher(cs)) : std::string();
    };
    // Stays open until the end of the test, so its session lives through both reloads.
    stream_pair before;
    EXPECT_EQ(connect(before), "ECDHE-RSA-AES128-GCM-SHA256");
    ASSERT_EQ(ssl_srv_conf_reload(srv.get(), path("ec_chain.crt").c_str(), path("ec.key").c_str()), 0);
    stream_pair after;
    EXPECT_EQ(connect(after), "ECDHE-ECDSA-AES128-GCM-SHA256");
    {
        pal_log_capture logs;
        // The files are readable but do not belong together. The reload returns -1 and the ECDSA
        // pair loaded before stays in force, as the next handshake and the certificate subject
        // show.
        EXPECT_EQ(ssl_srv_conf_reload(srv.get(), path("srv.crt").c_str(), path("int.key").c_str()), -1);
        EXPECT_EQ(logs.count("the key does not belong to the certificate"), 1);
        EXPECT_EQ(logs.count("certificate reload refused"), 1);
    }
    stream_pair refused;
    EXPECT_EQ(connect(refused), "ECDHE-ECDSA-AES128-GCM-SHA256");
    ssl_cert_info info{};
    ASSERT_EQ(ssl_srv_conf_cert(srv.get(), &info), 0);
    EXPECT_STREQ(info.subject, "CN=ec");
    // the session made before the reloads still carries data
    char buf[4];
    ASSERT_EQ(net_write(&before.cli, "old", 3), 3);
    EXPECT_EQ(net_read(&before.srv, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "old");
}

// --- a live session --------------------------------------------------------

// Every live-session case runs in TLS 1.2 and in TLS 1.3.
class SslSession : public ::testing::TestWithParam<int> {
protected:
    // Starts each case with a finished handshake over a fresh pair. If it fails, the fatal
    // assertion keeps the test body from running on a stream without a session.
    void SetUp() override {
        srv_conf.reset(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
        cli_conf = client(GetParam());
        ASSERT_TRUE(srv_conf && cli_conf);
        bool s = false, c = false;
        handshake(p, srv_conf.get(), cli_conf.get(), "localhost", &s, &c);
        ASSERT_TRUE(s && c);
    }
    srv_conf_ptr srv_conf;
    cli_conf_ptr cli_conf;
    // Members are destroyed in reverse order, so the streams, declared last, close their sessions
    // before the two configurations are released.
    stream_pair p;
};

TEST_P(SslSession, LinesAndLargeBlocksCrossIntact) {
    ASSERT_EQ(net_write(&p.cli, "USER a\r\nPASS b\r\n", 16), 16);
    char line[64];
    // The returned length and the text leave out the line end: "USER a" counts 6, although 8 bytes
    // were sent.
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
        // A start value that is neither a count nor the -1 of a failed read, so a read that never
        // ran would show.
        int r = -2;
        // The reader must run at the same time: the sockets may hold less than 1 MB, and the
        // writer would then stall until its time-out.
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
            // Never asks for more than is still due, since a read for more would wait until the
            // time-out. For 300000 bytes in blocks of 65536 that is four full reads and one of
            // 37856.
            int want = static_cast<int>(std::min(part.size(), block.size() - got.size()));
            int r = net_read(&p.srv, part.data(), want);
            ASSERT_EQ(r, want);
            got.append(part.data(), static_cast<size_t>(r));
        }
        writer.join();
        EXPECT_TRUE(got == block);
    }
}

TEST_P(SslSession, ForgedOrMalformedRecordsEndTheSessionWithAFatalAlert) {
    // records written straight to the socket, past the client's TLS layer
    struct {
        const char* name;
        // The two bytes before the filler are the record length. 0x0028 is 40, the number of bytes
        // that follow, so the first record is complete and fails on its tag. 0x4801 is 18433,
        // above the limit of either protocol version, so the second is refused although just 64
        // bytes follow.
        std::string raw;
        const char* alert;  // what the client is told
    } cases[] = {
        {"data record with a wrong tag", std::string("\x17\x03\x03\x00\x28", 5) + std::string(40, '\x5a'),
         "bad record mac"},
        {"record longer than TLS allows", std::string("\x17\x03\x03\x48\x01", 5) + std::string(64, '\x5a'),
         "record overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pair of its own for each row, because the fatal alert ends the session.
        stream_pair q;
        bool s = false, cl = false;
        handshake(q, srv_conf.get(), cli_conf.get(), "localhost", &s, &cl);
        ASSERT_TRUE(s && cl);
        // A genuine record goes first. The server must still deliver it and fail only on the
        // forged one behind it.
        ASSERT_EQ(net_write(&q.cli, "ok", 2), 2);
        ASSERT_EQ(net_sock_write(&q.cli, c.raw.data(), static_cast<int>(c.raw.size())), static_cast<int>(c.raw.size()));
        char buf[64];
        EXPECT_EQ(net_read(&q.srv, buf, 2), 2);
        EXPECT_EQ(net_read(&q.srv, buf, 10), -1);
        // Opened after the server's read, so the count covers what the client logs when it
        // receives the alert.
        pal_log_capture logs;
        EXPECT_EQ(net_read(&q.cli, buf, 10), -1);
        EXPECT_EQ(logs.count(c.alert), 1) << c.name;
    }
}

TEST_P(SslSession, SilentPeerGivesAShortReadAndTheSessionGoesOn) {
    p.srv.timeout = 200;
    char buf[16];
    int64_t t0 = now_ms();
    // A time-out without data gives 0 and not -1, so callers can tell a silent peer from a broken
    // session.
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), 0);
    int64_t waited = now_ms() - t0;
    // Leaves 10 ms below the time-out for the rounding of the clocks.
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 2000);
    EXPECT_FALSE(net_is_disconnected(&p.srv));

    // part of what was asked arrives, then silence: the part comes back
    ASSERT_EQ(net_write(&p.cli, "abcd", 4), 4);
    // Ten bytes were asked for but four came, so this read also lasts the full 200 ms before it
    // returns them.
    EXPECT_EQ(net_read(&p.srv, buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(net_write(&p.cli, "efgh", 4), 4);
    EXPECT_EQ(net_read(&p.srv, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");

    // bytes the session holds are pending; a look without waiting takes them
    ASSERT_EQ(net_write(&p.cli, "x\ny\n", 4), 4);
    p.srv.timeout = 1000;
    // Takes two bytes of a record of four; the other two are already decrypted and wait in the
    // session, where polling the socket would not show them.
    EXPECT_EQ(net_read(&p.srv, buf, 2), 2);
    EXPECT_TRUE(net_pending(&p.srv));
    // The copy shares the session and the socket but has its own time-out, so the look without
    // waiting does not change p.srv. What it takes is gone for the original too, as the last check
    // shows.
    net view = p.srv;
    view.timeout = 0;
    EXPECT_EQ(net_read(&view, buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "y\n");
    EXPECT_FALSE(net_pending(&p.srv));
}

TEST_P(SslSession, PeerCloseEndsTheStreamAfterItsLastBytes) {
    ASSERT_EQ(net_write(&p.cli, "last", 4), 4);
    // the client's close sends close_notify; the server answers it at once
    std::thread closer([&] { net_close(&p.cli); });
    char buf[16];
    // Sixteen bytes are asked for, and the read ends with the four that came before the close. The
    // end of the stream shows as -1 only in the next read.
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "last");
    closer.join();
    EXPECT_TRUE(net_is_disconnected(&p.srv));
    EXPECT_EQ(net_read(&p.srv, buf, sizeof buf), -1);
}

TEST_P(SslSession, StalledReaderGetsWholeRecordsOfAShortWrite) {
    // the client reads nothing while the server writes more than the
    // sockets hold: the write ends at its time-out with the count of bytes
    // whose records went out, and those arrive intact
    p.srv.timeout = 300;
    // 16 MB is meant to exceed what both socket buffers hold, so the write cannot finish while
    // nobody reads. The two assertions on n confirm that it really stopped part of the way.
    std::string block(16 << 20, '\0');
    std::mt19937 rng(3);
    for (auto& ch : block) ch = static_cast<char>(rng());
    int n = net_write(&p.srv, block.data(), static_cast<int>(block.size()));
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<int>(block.size()));
    std::string got(static_cast<size_t>(n), '\0');
    // Exactly n bytes are asked for: they are already on their way, so the client gets them even
    // though the server's write has given up.
    EXPECT_EQ(net_read(&p.cli, got.data(), n), n);
    EXPECT_TRUE(got == block.substr(0, static_cast<size_t>(n)));
    // nothing more can follow a record that went out in part
    EXPECT_EQ(net_write(&p.srv, "x", 1), -1);
}

TEST_P(SslSession, StopFieldEndsABlockedRead) {
    // The time-out of 10 s lies far above the 2 s limit checked below, so a quick return can only
    // be due to the stop. It gives -1, not the 0 of a time-out.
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

// Runs every case of the fixture once with a client limited to TLS 1.2 and once with TLS 1.3.
INSTANTIATE_TEST_SUITE_P(Versions, SslSession, ::testing::Values(SSL_TLS12, SSL_TLS13),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == SSL_TLS12 ? "tls12" : "tls13"; });

// --- outbound connections --------------------------------------------------

// A TLS echo server for one connection on its own loopback port.
struct tls_echo_server {
    // The listener is declared before the thread, so it is already bound when the thread starts to
    // accept, and the port can be read as soon as the object exists.
    nettest::listener l;
    std::thread t;
    bool handshook = false;
    explicit tls_echo_server(ssl_conf* conf) {
        // The thread uses this object through its pointer and the configuration without owning it.
        // Both must stay in place until the destructor has joined the thread.
        t = std::thread([this, conf] {
            int fd = l.accept_one();
            if (fd < 0) return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            net nc{};
            net_sock_attach(&nc, fd + 1, 3000);
            if (ssl_srv_new(conf, &nc) != nullptr) {
                handshook = true;
                char buf[64];
                // Echoes one block of up to 4 bytes, which is as much as the test sends, and then
                // closes.
                int n = net_read(&nc, buf, 4);
                if (n > 0) (void)net_write(&nc, buf, n);
            }
            // Reached after a refused handshake too, so the stream is closed on either path.
            net_close(&nc);
        });
    }
    ~tls_echo_server() {
        // Waits until the one connection has been served or has timed out; destroying a thread
        // that is still joinable would end the process.
        if (t.joinable()) t.join();
    }
};

TEST(SslNetOpen, HttpsUrlVerifiesAgainstTheTrustedAuthorities) {
    srv_conf_ptr trusted(ssl_srv_conf_new(path("chain.crt").c_str(), path("srv.key").c_str()));
    srv_conf_ptr untrusted(ssl_srv_conf_new(path("gen/sub/zeld.crt").c_str(), path("gen/sub/zeld.key").c_str()));
    ASSERT_TRUE(trusted && untrusted);
    // by name (sent as SNI) and by address: both are among the names
    for (const char* host : {"localhost", "127.0.0.1"}) {
        // One server per round, since it serves a single connection; leaving the round joins its
        // thread.
        tls_echo_server srv(trusted.get());
        net nc{};
        std::string url = std::string("https://") + host + ":" + std::to_string(srv.l.port) + "/";
        ASSERT_EQ(net_open(&nc, url.c_str(), 3000), 0) << host;
        EXPECT_NE(nc.tls, nullptr);
        ASSERT_EQ(net_write(&nc, "ping", 4), 4);
        char buf[4];
        EXPECT_EQ(net_read(&nc, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        net_close(&nc);
    }
    {
        // Declared before the server, so it still captures while the server's destructor waits for
        // the thread.
        pal_log_capture logs;
        tls_echo_server srv(untrusted.get());
        net nc{};
        // The tcps scheme goes through the same check of the certificate as https. The failed open
        // returns -1 and leaves no session on the stream.
        std::string url = "tcps://localhost:" + std::to_string(srv.l.port);
        EXPECT_EQ(net_open(&nc, url.c_str(), 3000), -1);
        EXPECT_EQ(nc.tls, nullptr);
        EXPECT_EQ(logs.count("ssl_cli_connect failed"), 1);
        EXPECT_GE(logs.count("not trusted"), 1);
    }
}

}  // namespace
