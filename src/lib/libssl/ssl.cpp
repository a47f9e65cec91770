// TLS sessions over the stream object: server and client configurations,
// handshakes, the transport of TLS streams and the close.
#include "libssl/ssl.h"
#include "libssl/ssl_own.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"

const char* const SSL_CIPHERS_DEFAULT =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char* const SSL_CIPHERSUITES_DEFAULT = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

namespace {

constexpr const char* kGroups = "X25519:P-256:P-384";
// The close_notify of ssl_close waits at most this long for the socket.
constexpr int kCloseNotifyMs = 1000;
// Bytes of records gathered before they go out in one send: a data
// connection gathers several records, a control connection one reply.
constexpr size_t kDataBatch = 256 * 1024;
constexpr size_t kCtrlBatch = 17 * 1024;
// The plain bytes of one record, the protocol's largest.
constexpr size_t kRecordPlain = 16384;
// What one receive may bring into the library's buffer on a data connection.
constexpr size_t kDataReadBuffer = 128 * 1024;
// The certificate warning starts this many days before the expiry.
constexpr int kExpiryWarnDays = 14;
// The mark of a control connection carried in its sessions and tickets.
constexpr size_t kMarkLen = 16;
// The one suite offered for the cipher name "aes_256_ecb" (number 53).
constexpr int kForcedSuiteId = 53;
constexpr const char* kForcedSuite = "AES256-SHA";

// The text of the newest error on this thread's OpenSSL error queue (which
// is emptied), or `fallback`.
std::string lib_error(const char* fallback = "unknown error") {
    unsigned long e = ERR_peek_last_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

using chain_ptr = std::unique_ptr<STACK_OF(X509), ossl_free<[](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>>;

// A certificate chain and its key, as loaded once; sessions take their own
// references when they start.
struct cert_pair {
    x509_ptr leaf;
    chain_ptr chain;  // the certificates after the first
    pkey_ptr key;
    ssl_cert_info info{};
};

// One key of the session tickets: its name (sent in the ticket), the
// encryption and the MAC key, and when it was made.
struct ticket_key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    int64_t born_ms;
};

void wipe_key(ticket_key* k) { os_mem_wipe(k, sizeof *k); }

bool make_key(ticket_key* k) {
    if (RAND_bytes(k->name, sizeof k->name) != 1 || RAND_bytes(k->aes, sizeof k->aes) != 1 ||
        RAND_bytes(k->hmac, sizeof k->hmac) != 1)
        return false;
    k->born_ms = os_get_mono_ms();
    return true;
}

}  // namespace

struct ssl_conf {
    bool server = false;
    SSL_CTX* ctx = nullptr;    // server: with resumption; client: the offer
    SSL_CTX* fresh = nullptr;  // server: the same without resumption
    // server: the pair new sessions get
    mutable std::mutex pair_mu;
    std::shared_ptr<const cert_pair> pair;
    // server: the ticket keys (current and the one before) and their lifetime
    std::mutex ticket_mu;
    ticket_key cur{};
    ticket_key prev{};
    bool has_cur = false;
    bool has_prev = false;
    int64_t lifetime_ms = int64_t{SSL_SESSION_LIFETIME_DEFAULT} * 1000;

    ssl_conf() = default;
    ~ssl_conf() {
        SSL_CTX_free(ctx);
        SSL_CTX_free(fresh);
        wipe_key(&cur);
        wipe_key(&prev);
    }
    ssl_conf(const ssl_conf&) = delete;
    ssl_conf& operator=(const ssl_conf&) = delete;
};

struct ssl_sess {
    SSL* ssl = nullptr;
    net* owner = nullptr;          // the stream the session is attached to
    ssl_conf* own_conf = nullptr;  // a configuration only this session uses, or null
    bool server = false;
    bool data = false;  // a data connection (serves a control connection)
    // Serialises the calls into the library: one thread reads while another
    // writes (a reply during a transfer).
    std::mutex mu;
    // The stream the transport uses during the current call (the owner, or a
    // view of it with another time-out), the end of the read's time-out and
    // the write's time-out for each batch (-1: none).
    net* rnet = nullptr;
    net* wnet = nullptr;
    int64_t rdeadline = -1;
    int64_t wdeadline = -1;
    int32_t wtimeout = -1;
    bool handshaking = true;
    bool established = false;
    // A batch went out in part: the rest of it is still owed, so the write
    // side can no longer carry anything.
    bool wbroken = false;
    bool close_sent = false;
    // records gathered for one send
    std::unique_ptr<unsigned char[]> wbuf;
    size_t wcap = 0;
    size_t wlen = 0;
    // plain bytes of a write whose records wait in wbuf, and those whose
    // records went out
    size_t batch_plain = 0;
    size_t sent_plain = 0;
    // the mark of the control connection this one belongs to (its own for a
    // control connection), and the mark found in a resumed session
    unsigned char mark[kMarkLen] = {};
    unsigned char resumed_mark[kMarkLen] = {};
    bool has_resumed_mark = false;
    // client: the newest session the server handed us
    SSL_SESSION* last = nullptr;

    ssl_sess() = default;
    ~ssl_sess() {
        SSL_free(ssl);
        SSL_SESSION_free(last);
        delete own_conf;
    }
    ssl_sess(const ssl_sess&) = delete;
    ssl_sess& operator=(const ssl_sess&) = delete;
};

namespace {

ssl_sess* sess_of_ssl(const SSL* ssl) { return static_cast<ssl_sess*>(SSL_get_app_data(ssl)); }
ssl_sess* sess_of(const net* nc) { return nc != nullptr ? static_cast<ssl_sess*>(nc->tls) : nullptr; }


bool passed(int64_t deadline) { return deadline >= 0 && os_get_mono_ms() >= deadline; }

// Sets the time-out of one transport call on `nc`: what is left until
// `deadline` (never negative), or the stream's own when there is none.
class timeout_scope {
public:
    timeout_scope(net* nc, int64_t deadline) : nc_(nc), saved_(nc->timeout) {
        if (deadline >= 0) {
            int64_t left = deadline - os_get_mono_ms();
            nc->timeout = static_cast<int32_t>(left < 0 ? 0 : (left > INT32_MAX ? INT32_MAX : left));
        }
    }
    ~timeout_scope() { nc_->timeout = saved_; }
    timeout_scope(const timeout_scope&) = delete;
    timeout_scope& operator=(const timeout_scope&) = delete;

private:
    net* nc_;
    int32_t saved_;
};

// --- the BIO over the stream object ----------------------------------------

// Sends the gathered records. False when they did not all go out (the write
// side is then broken).
bool flush_out(ssl_sess* s) {
    if (s->wlen == 0) return true;
    if (s->wbroken) return false;
    net* nc = s->wnet;
    int r;
    {
        timeout_scope ts(nc, s->wdeadline);
        r = net_sock_write(nc, s->wbuf.get(), static_cast<int>(s->wlen));
    }
    if (r != static_cast<int>(s->wlen)) {
        if (r >= 0 && !net_is_disconnected(nc)) ZL_LOG(LOG2_DBG, "sslcli", "write timeout");
        s->wbroken = true;
        s->wlen = 0;
        return false;
    }
    s->wlen = 0;
    s->sent_plain += s->batch_plain;
    s->batch_plain = 0;
    // the time-out bounds the wait for each batch
    if (s->wtimeout >= 0) s->wdeadline = os_get_mono_ms() + s->wtimeout;
    return true;
}

int bio_write(BIO* b, const char* buf, int len) {
    auto* s = static_cast<ssl_sess*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    if (s->wbroken) return -1;
    if (s->wbuf == nullptr) {
        s->wcap = s->data ? kDataBatch : kCtrlBatch;
        s->wbuf.reset(new (std::nothrow) unsigned char[s->wcap]);
        if (s->wbuf == nullptr) return -1;
    }
    size_t n = static_cast<size_t>(len);
    if (s->wlen + n > s->wcap && !flush_out(s)) return -1;
    if (n > s->wcap) {
        // larger than a batch: straight out
        s->wlen = 0;
        net* nc = s->wnet;
        int r;
        {
            timeout_scope ts(nc, s->wdeadline);
            r = net_sock_write(nc, buf, len);
        }
        if (r != len) {
            s->wbroken = true;
            return -1;
        }
        s->sent_plain += s->batch_plain;
        s->batch_plain = 0;
        if (s->wtimeout >= 0) s->wdeadline = os_get_mono_ms() + s->wtimeout;
        return len;
    }
    memcpy(s->wbuf.get() + s->wlen, buf, n);
    s->wlen += n;
    return len;
}

int bio_read(BIO* b, char* buf, int len) {
    auto* s = static_cast<ssl_sess*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    // what the library wrote must be out before it waits for the answer
    if (!flush_out(s) && s->handshaking) return -1;
    net* nc = s->rnet;
    int r;
    {
        timeout_scope ts(nc, s->rdeadline);
        r = net_sock_read_some(nc, buf, len);
    }
    if (r > 0) return r;
    if (r < 0) return -1;
    // A closed connection is the end of the stream. A time-out is too while
    // the handshake runs; afterwards it only ends the current call.
    if (net_is_disconnected(nc)) return 0;
    if (s->handshaking) return -1;
    BIO_set_retry_read(b);
    return -1;
}

long bio_ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
    auto* s = static_cast<ssl_sess*>(BIO_get_data(b));
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return s != nullptr && flush_out(s) ? 1 : 0;
        case BIO_CTRL_WPENDING:
            return s != nullptr ? static_cast<long>(s->wlen) : 0;
        case BIO_CTRL_EOF:
            return s != nullptr && s->rnet != nullptr && net_is_disconnected(s->rnet) ? 1 : 0;
        default:
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* stream_bio_method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zeld stream");
        if (meth != nullptr) {
            BIO_meth_set_write(meth, bio_write);
            BIO_meth_set_read(meth, bio_read);
            BIO_meth_set_ctrl(meth, bio_ctrl);
            BIO_meth_set_create(meth, bio_create);
        }
        return meth;
    }();
    return m;
}

// --- certificates ------------------------------------------------------------

// Reads the whole file (one open); false with the reason.
bool read_file(const char* path, std::string* out, std::string* why) {
    int fd = os_file_open(path, OS_FILE_READ, 0);
    if (fd < 0) {
        char text[128];
        *why = os_errno_str(-fd, text, sizeof text);
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        int64_t n = os_file_read(fd, buf, sizeof buf);
        if (n < 0) {
            char text[128];
            *why = os_errno_str(static_cast<int>(-n), text, sizeof text);
            (void)os_file_close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > 16 * 1024 * 1024) {
            *why = "larger than 16 MiB";
            (void)os_file_close(fd);
            return false;
        }
    }
    (void)os_file_close(fd);
    return true;
}

bool is_pem(const std::string& text) { return text.find("-----BEGIN ") != std::string::npos; }

// The certificates of a PEM chain or of one DER certificate.
bool parse_certs(const std::string& text, x509_ptr* leaf, chain_ptr* chain, std::string* why) {
    chain->reset(sk_X509_new_null());
    if (*chain == nullptr) {
        *why = "out of memory";
        return false;
    }
    if (is_pem(text)) {
        bio_ptr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        if (b == nullptr) return false;
        leaf->reset(PEM_read_bio_X509_AUX(b.get(), nullptr, nullptr, nullptr));
        if (*leaf == nullptr) {
            *why = lib_error("no certificate in it");
            return false;
        }
        for (;;) {
            X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
            if (x == nullptr) break;
            if (sk_X509_push(chain->get(), x) == 0) {
                X509_free(x);
                *why = "out of memory";
                return false;
            }
        }
        ERR_clear_error();  // the end of the file
        return true;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    leaf->reset(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
    if (*leaf == nullptr) {
        *why = lib_error("neither a PEM nor a DER certificate");
        return false;
    }
    return true;
}

pkey_ptr parse_key(const std::string& text, std::string* why) {
    pkey_ptr k;
    if (is_pem(text)) {
        bio_ptr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        // no password: a key that asks for one fails here
        if (b != nullptr) k.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        k.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(text.size())));
    }
    if (k == nullptr) *why = lib_error("no private key in it (or one with a password)");
    return k;
}

std::string name_text(const X509_NAME* n) {
    bio_ptr b(BIO_new(BIO_s_mem()));
    if (b == nullptr) return "";
    X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long len = BIO_get_mem_data(b.get(), &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

void describe(const X509* x, ssl_cert_info* info) {
    *info = ssl_cert_info{};
    str_lcpy(info->subject, name_text(X509_get_subject_name(x)), sizeof info->subject);
    std::string names;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        std::string one;
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING* s = g->d.dNSName;
            one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
        } else if (g->type == GEN_IPADD) {
            char* t = i2s_ASN1_OCTET_STRING(nullptr, g->d.iPAddress);
            // the library writes addresses as hexadecimal octets; print them as addresses
            const ASN1_OCTET_STRING* o = g->d.iPAddress;
            const unsigned char* d = ASN1_STRING_get0_data(o);
            char buf[64] = {};
            if (ASN1_STRING_length(o) == 4) {
                snprintf(buf, sizeof buf, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
                one = buf;
            } else if (t != nullptr) {
                one = t;
            }
            OPENSSL_free(t);
        } else {
            continue;
        }
        // a name is shown as text only: no control bytes or separators
        for (char& c : one)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ',') c = '?';
        if (!names.empty()) names += ",";
        names += one;
    }
    GENERAL_NAMES_free(gens);
    str_lcpy(info->names, names, sizeof info->names);
    struct tm tmv {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tmv) == 1) {
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
        str_lcpy(info->not_after, buf, sizeof info->not_after);
        info->not_after_epoch = static_cast<int64_t>(timegm(&tmv));
    }
}

// Loads and checks the pair; null after logging.
std::shared_ptr<const cert_pair> load_pair(const char* crt_file, const char* key_file) {
    auto p = std::make_shared<cert_pair>();
    std::string text, why;
    if (!read_file(crt_file, &text, &why) || !parse_certs(text, &p->leaf, &p->chain, &why)) {
        ZL_LOG(LOG2_ERR, "sslcli", "cannot read the certificate file [%s]: %s", crt_file, why.c_str());
        return nullptr;
    }
    if (!read_file(key_file, &text, &why) || (p->key = parse_key(text, &why)) == nullptr) {
        os_mem_wipe(text.data(), text.size());
        ZL_LOG(LOG2_ERR, "sslcli", "cannot read the key file [%s]: %s", key_file, why.c_str());
        return nullptr;
    }
    os_mem_wipe(text.data(), text.size());
    if (X509_check_private_key(p->leaf.get(), p->key.get()) != 1) {
        ERR_clear_error();
        ZL_LOG(LOG2_ERR, "sslcli", "X509_check_private_key: the key does not belong to the certificate [%s]",
               crt_file);
        return nullptr;
    }
    describe(p->leaf.get(), &p->info);
    ZL_LOG(LOG2_INFO, "sslcli", "certificate [%s]: subject [%s] names [%s] expires %s UTC", crt_file, p->info.subject,
           p->info.names, p->info.not_after);
    int64_t left = p->info.not_after_epoch - static_cast<int64_t>(time(nullptr));
    if (left < 0)
        ZL_LOG(LOG2_WARN, "sslcli", "certificate [%s] expired on %s UTC", crt_file, p->info.not_after);
    else if (left < int64_t{kExpiryWarnDays} * 86400)
        ZL_LOG(LOG2_WARN, "sslcli", "certificate [%s] expires in %d days (%s UTC)", crt_file,
               static_cast<int>(left / 86400), p->info.not_after);
    return p;
}

// --- session tickets and the control connection's mark ---------------------

// Encrypts and decrypts tickets with our keys: the current one for new
// tickets, the current or the previous one for tickets that come back (those
// of the previous key are renewed). A key serves for one lifetime.
int ticket_key_cb(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                  int enc) {
    auto* c = static_cast<ssl_conf*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (c == nullptr) return -1;
    std::lock_guard<std::mutex> lk(c->ticket_mu);
    int64_t now = os_get_mono_ms();
    if (!c->has_cur || now - c->cur.born_ms >= c->lifetime_ms) {
        if (c->has_cur) {
            c->prev = c->cur;
            c->has_prev = true;
        }
        c->has_cur = make_key(&c->cur);
        if (!c->has_cur) return -1;
    }
    if (c->has_prev && now - c->prev.born_ms >= 2 * c->lifetime_ms) {
        wipe_key(&c->prev);
        c->has_prev = false;
    }
    const ticket_key* k = nullptr;
    int ret = 1;
    if (enc) {
        k = &c->cur;
        memcpy(key_name, k->name, sizeof k->name);
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    } else if (memcmp(key_name, c->cur.name, sizeof c->cur.name) == 0) {
        k = &c->cur;
    } else if (c->has_prev && memcmp(key_name, c->prev.name, sizeof c->prev.name) == 0) {
        k = &c->prev;
        ret = 2;  // renew
    } else {
        return 0;  // unknown key: a full handshake
    }
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k->hmac), sizeof k->hmac);
    params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[2] = OSSL_PARAM_construct_end();
    int ok = enc ? EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k->aes, iv)
                 : EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k->aes, iv);
    if (ok != 1 || EVP_MAC_CTX_set_params(hctx, params) != 1) return -1;
    return ret;
}

// Every ticket and cached session a connection issues carries the mark of
// its control connection.
int ticket_gen_cb(SSL* ssl, void* /*arg*/) {
    ssl_sess* s = sess_of_ssl(ssl);
    SSL_SESSION* ss = SSL_get0_session(ssl);
    if (s == nullptr || ss == nullptr) return 1;
    return SSL_SESSION_set1_ticket_appdata(ss, s->mark, sizeof s->mark);
}

void keep_resumed_mark(ssl_sess* s, const SSL_SESSION* ss) {
    void* data = nullptr;
    size_t len = 0;
    if (SSL_SESSION_get0_ticket_appdata(const_cast<SSL_SESSION*>(ss), &data, &len) == 1 && len == kMarkLen) {
        memcpy(s->resumed_mark, data, kMarkLen);
        s->has_resumed_mark = true;
    }
}

SSL_TICKET_RETURN ticket_dec_cb(SSL* ssl, SSL_SESSION* ss, const unsigned char* /*name*/, size_t /*name_len*/,
                                SSL_TICKET_STATUS status, void* /*arg*/) {
    switch (status) {
        case SSL_TICKET_SUCCESS:
        case SSL_TICKET_SUCCESS_RENEW:
            if (ssl_sess* s = sess_of_ssl(ssl)) keep_resumed_mark(s, ss);
            // A TLS 1.3 client uses a ticket once: a resumed control
            // connection hands out fresh ones. A TLS 1.2 ticket stays good
            // until its key is retired; renewing it would make a client drop
            // the session its next data connection wants to offer.
            if (SSL_version(ssl) == TLS1_3_VERSION) return SSL_TICKET_RETURN_USE_RENEW;
            return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
        case SSL_TICKET_FATAL_ERR_MALLOC:
        case SSL_TICKET_FATAL_ERR_OTHER:
            return SSL_TICKET_RETURN_ABORT;
        default:
            return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
}

// --- configurations ----------------------------------------------------------

// The settings both server contexts share. False after logging.
bool srv_ctx_setup(SSL_CTX* ctx, const ssl_srv_opts& o) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_min_proto_version(ctx, o.min_version == SSL_TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_set_min_proto_version failed: %s", lib_error().c_str());
        return false;
    }
    const char* ciphers = o.ciphers != nullptr && *o.ciphers ? o.ciphers : SSL_CIPHERS_DEFAULT;
    const char* suites = o.ciphersuites != nullptr && *o.ciphersuites ? o.ciphersuites : SSL_CIPHERSUITES_DEFAULT;
    if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_set_cipher_list [%s] failed: %s", ciphers, lib_error().c_str());
        return false;
    }
    if (SSL_CTX_set_ciphersuites(ctx, suites) != 1) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_set_ciphersuites [%s] failed: %s", suites, lib_error().c_str());
        return false;
    }
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_set1_groups_list failed: %s", lib_error().c_str());
        return false;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    static const unsigned char kSidCtx[] = "zeld";
    SSL_CTX_set_session_id_context(ctx, kSidCtx, sizeof kSidCtx - 1);
    return true;
}

ssl_conf* cli_conf_make(const char* ca_file) {
    auto* c = new (std::nothrow) ssl_conf();
    if (c == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ssl_conf)));
        return nullptr;
    }
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (c->ctx == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_new failed: %s", lib_error().c_str());
        delete c;
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(c->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    int ok = ca_file != nullptr ? SSL_CTX_load_verify_locations(c->ctx, ca_file, nullptr)
                                : SSL_CTX_set_default_verify_paths(c->ctx);
    if (ok != 1) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_load_verify_locations [%s] failed: %s",
               ca_file != nullptr ? ca_file : "(system store)", lib_error().c_str());
        delete c;
        return nullptr;
    }
    // the sessions the server hands out are kept by their connection
    SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c->ctx, [](SSL* ssl, SSL_SESSION* ss) -> int {
        ssl_sess* s = sess_of_ssl(ssl);
        if (s == nullptr) return 0;
        SSL_SESSION_free(s->last);
        s->last = ss;
        return 1;  // we keep the reference
    });
    return c;
}

std::mutex g_cli_mu;
ssl_conf* g_cli_conf = nullptr;
bool g_init = false;

ssl_conf* cli_conf_shared() {
    std::lock_guard<std::mutex> lk(g_cli_mu);
    if (g_cli_conf == nullptr) {
        g_cli_conf = ssl_cli_conf_new();
        if (g_cli_conf == nullptr) ZL_LOG(LOG2_ERR, "sslcli", "ssl_cli_conf_new failed\n");
    }
    return g_cli_conf;
}

int cli_connect_hook(net* nc, const char* host) { return ssl_cli_connect(nullptr, nc, "", host) != nullptr ? 0 : -1; }

bool is_address(const char* host) {
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(host);
    if (a == nullptr) {
        ERR_clear_error();
        return false;
    }
    ASN1_OCTET_STRING_free(a);
    return true;
}

// --- the transport of TLS streams ----------------------------------------------

int tls_read(net* nc, void* buf, int len);
int tls_write(net* nc, const void* buf, int len);
void tls_close(net* nc) { ssl_close(sess_of(nc)); }

const net_transport kTlsTransport = {"tls", tls_read, tls_write, ssl_pending, tls_close};

int tls_read(net* nc, void* buf, int len) {
    ssl_sess* s = sess_of(nc);
    PL_ASSERT(s != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    if (net_is_disconnected(nc)) {
        ZL_LOG(LOG2_VERB, "sslcli", "_disconnect!!\n");
        return -1;
    }
    // SSL_get_error looks at this thread's error queue first
    ERR_clear_error();
    std::unique_lock<std::mutex> lk(s->mu, std::defer_lock);
    if (nc->timeout == 0) {
        // a look without waiting: a writer busy on the session means "nothing now"
        if (!lk.try_lock()) return 0;
    } else {
        lk.lock();
    }
    s->rnet = s->wnet = nc;
    s->rdeadline = nc->timeout >= 0 ? os_get_mono_ms() + nc->timeout : -1;
    s->wtimeout = nc->timeout;
    s->wdeadline = s->rdeadline;
    auto* p = static_cast<unsigned char*>(buf);
    int total = 0;
    int result = 0;
    while (total < len) {
        size_t got = 0;
        if (SSL_read_ex(s->ssl, p + total, static_cast<size_t>(len - total), &got) == 1) {
            total += static_cast<int>(got);
            continue;
        }
        int e = SSL_get_error(s->ssl, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (passed(s->rdeadline) || nc->timeout == 0 || net_stop_get(nc) != 0) break;
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            // the peer ends the session: answer at once (a client may wait
            // for it before it closes its side), and report the end like a
            // closed socket
            s->wdeadline = os_get_mono_ms() + kCloseNotifyMs;
            s->wtimeout = -1;
            (void)SSL_shutdown(s->ssl);
            (void)flush_out(s);
            s->close_sent = true;
            net_set_disconnected(nc);
            break;
        }
        if (net_is_disconnected(nc)) {
            // closed without close_notify
            ERR_clear_error();
            break;
        }
        ZL_LOG(LOG2_VERB, "sslcli", "SSL_read_ex error=%d [%s]\n", e, lib_error("transport").c_str());
        result = -1;
        break;
    }
    s->rnet = s->wnet = s->owner;
    s->rdeadline = s->wdeadline = -1;
    return result < 0 ? -1 : total;
}

int tls_write(net* nc, const void* buf, int len) {
    ssl_sess* s = sess_of(nc);
    PL_ASSERT(s != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->wbroken) return -1;
    ERR_clear_error();
    s->wnet = s->rnet = nc;
    s->wtimeout = nc->timeout;
    s->wdeadline = nc->timeout >= 0 ? os_get_mono_ms() + nc->timeout : -1;
    s->rdeadline = s->wdeadline;
    const auto* p = static_cast<const unsigned char*>(buf);
    // one record a call: what went out is counted by whole batches
    s->batch_plain = s->sent_plain = 0;
    int result = 0;
    size_t off = 0;
    while (off < static_cast<size_t>(len)) {
        size_t want = std::min(kRecordPlain, static_cast<size_t>(len) - off);
        size_t w = 0;
        if (SSL_write_ex(s->ssl, p + off, want, &w) != 1) {
            int e = SSL_get_error(s->ssl, 0);
            if (!s->wbroken && !net_is_disconnected(nc)) {
                ZL_LOG(LOG2_VERB, "sslcli", "SSL_write_ex error=%d [%s]\n", e, lib_error("transport").c_str());
                result = -1;
            } else {
                ERR_clear_error();
            }
            break;
        }
        off += w;
        s->batch_plain += w;
    }
    if (result == 0) (void)flush_out(s);
    size_t done = s->sent_plain;
    s->batch_plain = s->sent_plain = 0;
    s->rnet = s->wnet = s->owner;
    s->rdeadline = s->wdeadline = -1;
    return result < 0 ? -1 : static_cast<int>(done);
}

// Sets up a session on `nc`, runs the handshake and attaches it. `host` is
// the name the client verifies (null on the server).
ssl_sess* sess_start(SSL_CTX* ctx, ssl_conf* own, net* nc, const char* host, bool server, const ssl_sess* resume,
                     const ssl_sess* ctrl, const cert_pair* pair) {
    auto* s = new (std::nothrow) ssl_sess();
    if (s == nullptr) {
        delete own;
        ZL_LOG(LOG2_ERR, "sslcli", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ssl_sess)));
        return nullptr;
    }
    std::unique_ptr<ssl_sess> owner(s);
    s->own_conf = own;
    s->server = server;
    s->data = ctrl != nullptr;
    s->owner = s->rnet = s->wnet = nc;
    s->ssl = SSL_new(ctx);
    BIO* bio = s->ssl != nullptr ? BIO_new(stream_bio_method()) : nullptr;
    if (bio == nullptr) {
        if (server)
            ZL_LOG(LOG2_ERR, "sslcli", "SSL_new returned null: %s", lib_error().c_str());
        else
            ZL_LOG(LOG2_ERR, "sslcli", "SSL_new failed");
        return nullptr;
    }
    BIO_set_data(bio, s);
    SSL_set_bio(s->ssl, bio, bio);
    SSL_set_app_data(s->ssl, s);
    if (ctrl != nullptr)
        memcpy(s->mark, ctrl->mark, kMarkLen);
    else if (RAND_bytes(s->mark, sizeof s->mark) != 1)
        return nullptr;
    if (server) {
        if (pair == nullptr || SSL_use_cert_and_key(s->ssl, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) != 1) {
            ZL_LOG(LOG2_ERR, "sslcli", "SSL_use_cert_and_key failed: %s", lib_error().c_str());
            return nullptr;
        }
        if (s->data) {
            SSL_set_read_ahead(s->ssl, 1);
            SSL_set_default_read_buffer_len(s->ssl, kDataReadBuffer);
            // No TLS 1.3 tickets after the handshake of a data connection:
            // a client that sends its upload and closes at once would answer
            // them with a reset, and its system would drop what it had not
            // sent yet. The control connection hands out the next ticket
            // instead (ssl_sess_issue_ticket); TLS 1.2 tickets go out inside
            // the handshake.
            SSL_set_num_tickets(s->ssl, 0);
        } else {
            // idle control connections give their record buffers back
            SSL_set_mode(s->ssl, SSL_MODE_RELEASE_BUFFERS);
            SSL_set_read_ahead(s->ssl, 1);
        }
    } else {
        if (host != nullptr && *host != '\0') {
            if (is_address(host)) {
                if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host) != 1) {
                    ZL_LOG(LOG2_ERR, "sslcli", "X509_VERIFY_PARAM_set1_ip_asc failed");
                    return nullptr;
                }
            } else if (SSL_set1_host(s->ssl, host) != 1 || SSL_set_tlsext_host_name(s->ssl, host) != 1) {
                ZL_LOG(LOG2_ERR, "sslcli", "SSL_set1_host failed");
                return nullptr;
            }
        }
        if (resume != nullptr) {
            SSL_SESSION* ss = resume->last;
            if (ss == nullptr || SSL_SESSION_is_resumable(ss) != 1) ss = SSL_get0_session(resume->ssl);
            if (ss == nullptr || SSL_set_session(s->ssl, ss) != 1) {
                ZL_LOG(LOG2_DBG, "sslcli", "session not offered for resumption");
            } else {
                // kept for the next connection unless the server hands out a new one
                SSL_SESSION_up_ref(ss);
                s->last = ss;
            }
        }
    }
    // the whole handshake within the stream's time-out
    s->wtimeout = -1;
    s->rdeadline = s->wdeadline = nc->timeout >= 0 ? os_get_mono_ms() + nc->timeout : -1;
    ERR_clear_error();
    if (server)
        SSL_set_accept_state(s->ssl);
    else
        SSL_set_connect_state(s->ssl);
    int r = SSL_do_handshake(s->ssl);
    if (r == 1 && !flush_out(s)) r = -1;
    s->rdeadline = s->wdeadline = -1;
    if (r != 1) {
        int e = SSL_get_error(s->ssl, r);
        std::string why = lib_error(net_is_disconnected(nc) ? "connection closed" : "time-out or transport error");
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_do_handshake eno=%d err=[%s]", e, why.c_str());
        long v = server ? X509_V_OK : SSL_get_verify_result(s->ssl);
        if (v != X509_V_OK)
            ZL_LOG(LOG2_ERR, "sslcli", "certificate of [%s] not trusted: %s", host ? host : "",
                   X509_verify_cert_error_string(v));
        return nullptr;
    }
    s->handshaking = false;
    s->established = true;
    if (!server && SSL_session_reused(s->ssl) && SSL_version(s->ssl) == TLS1_2_VERSION) {
        // a TLS 1.2 ticket renewed in a resumed handshake lives in a new
        // session object that is not handed to the new-session callback
        SSL_SESSION_free(s->last);
        s->last = SSL_get1_session(s->ssl);
    }
    if (server && SSL_session_reused(s->ssl) && !s->has_resumed_mark) {
        // resumed from the session cache rather than a ticket
        if (const SSL_SESSION* ss = SSL_get0_session(s->ssl)) keep_resumed_mark(s, ss);
    }
    if (server && !SSL_session_reused(s->ssl)) {
        // the cached form of a full handshake's session carries the mark too
        if (SSL_SESSION* ss = SSL_get0_session(s->ssl)) (void)SSL_SESSION_set1_ticket_appdata(ss, s->mark, kMarkLen);
    }
    ZL_LOG(LOG2_DBG, "sslcli", "Proto=[%s] Cipher=[%s]%s", SSL_get_version(s->ssl), SSL_get_cipher_name(s->ssl),
           SSL_session_reused(s->ssl) ? " resumed" : "");
    owner.release();
    net_transport_set(nc, &kTlsTransport, s);
    return s;
}

}  // namespace

int ssl_version_parse(const char* text) {
    if (text == nullptr) return -1;
    if (strcmp(text, "1.2") == 0) return SSL_TLS12;
    if (strcmp(text, "1.3") == 0) return SSL_TLS13;
    return -1;
}

int libssl_init() {
    if (g_init) return 0;
    net_tls_connector_set(cli_connect_hook);
    g_init = true;
    return 0;
}

void libssl_exit() {
    std::lock_guard<std::mutex> lk(g_cli_mu);
    ssl_cli_conf_free(g_cli_conf);
    g_cli_conf = nullptr;
}

ssl_conf* ssl_srv_conf_new(const char* crt_file, const char* key_file) {
    return ssl_srv_conf_new_opts(crt_file, key_file, nullptr);
}

ssl_conf* ssl_srv_conf_new_opts(const char* crt_file, const char* key_file, const ssl_srv_opts* opts) {
    ZL_LOG(LOG2_VERB, "sslcli", "==>");
    PL_ASSERT(crt_file != nullptr && key_file != nullptr, nullptr);
    (void)libssl_init();
    ssl_srv_opts o = opts != nullptr ? *opts : ssl_srv_opts{};
    if (o.min_version != SSL_TLS12 && o.min_version != SSL_TLS13) {
        ZL_LOG(LOG2_ERR, "sslcli", "unknown minimum TLS version 0x%04x", static_cast<unsigned>(o.min_version));
        return nullptr;
    }
    std::unique_ptr<ssl_conf> c(new (std::nothrow) ssl_conf());
    if (c == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ssl_conf)));
        return nullptr;
    }
    c->server = true;
    c->ctx = SSL_CTX_new(TLS_server_method());
    c->fresh = SSL_CTX_new(TLS_server_method());
    if (c->ctx == nullptr || c->fresh == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_new failed: %s", lib_error().c_str());
        return nullptr;
    }
    if (!srv_ctx_setup(c->ctx, o) || !srv_ctx_setup(c->fresh, o)) return nullptr;
    c->pair = load_pair(crt_file, key_file);
    if (c->pair == nullptr) return nullptr;
    SSL_CTX_set_app_data(c->ctx, c.get());
    SSL_CTX_set_app_data(c->fresh, c.get());
    // resumption: session IDs and tickets on one context, neither on the other
    SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(c->ctx, ticket_key_cb);
    SSL_CTX_set_session_ticket_cb(c->ctx, ticket_gen_cb, ticket_dec_cb, nullptr);
    SSL_CTX_set_num_tickets(c->ctx, 4);
    SSL_CTX_set_session_cache_mode(c->fresh, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c->fresh, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c->fresh, 0);
    if (ssl_srv_conf_set_resume(c.get(), SSL_SESSION_LIFETIME_DEFAULT, SSL_SESSION_CACHE_DEFAULT) != 0) return nullptr;
    return c.release();
}

void ssl_srv_conf_free(ssl_conf* conf) { delete conf; }

int ssl_srv_conf_reload(ssl_conf* conf, const char* crt_file, const char* key_file) {
    PL_ASSERT(conf != nullptr && conf->server && crt_file != nullptr && key_file != nullptr, -1);
    std::shared_ptr<const cert_pair> p = load_pair(crt_file, key_file);
    if (p == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "certificate reload refused: the pair in force stays");
        return -1;
    }
    std::lock_guard<std::mutex> lk(conf->pair_mu);
    conf->pair = std::move(p);
    return 0;
}

int ssl_srv_conf_cert(const ssl_conf* conf, ssl_cert_info* out) {
    if (conf == nullptr || !conf->server || out == nullptr) return -1;
    std::lock_guard<std::mutex> lk(conf->pair_mu);
    if (conf->pair == nullptr) return -1;
    *out = conf->pair->info;
    return 0;
}

int ssl_srv_conf_set_resume(ssl_conf* conf, int lifetime_s, int max_entries) {
    PL_ASSERT(conf != nullptr && conf->server && lifetime_s > 0 && max_entries > 0, -1);
    SSL_CTX_set_timeout(conf->ctx, lifetime_s);
    SSL_CTX_sess_set_cache_size(conf->ctx, max_entries);
    std::lock_guard<std::mutex> lk(conf->ticket_mu);
    conf->lifetime_ms = int64_t{lifetime_s} * 1000;
    return 0;
}

int ssl_srv_conf_cache(const ssl_conf* conf, long* entries, long* max_entries) {
    if (conf == nullptr || !conf->server || entries == nullptr || max_entries == nullptr) return -1;
    *entries = SSL_CTX_sess_number(conf->ctx);
    *max_entries = SSL_CTX_sess_get_cache_size(conf->ctx);
    return 0;
}

ssl_sess* ssl_srv_new(ssl_conf* conf, net* nc) { return ssl_srv_new_for(conf, nc, 0, nullptr); }

ssl_sess* ssl_srv_new_for(ssl_conf* conf, net* nc, int flags, const ssl_sess* ctrl) {
    PL_ASSERT(conf != nullptr && conf->server && nc != nullptr, nullptr);
    std::shared_ptr<const cert_pair> pair;
    {
        std::lock_guard<std::mutex> lk(conf->pair_mu);
        pair = conf->pair;
    }
    return sess_start((flags & SSL_SRV_NO_RESUME) != 0 ? conf->fresh : conf->ctx, nullptr, nc, nullptr, true, nullptr,
                      ctrl, pair.get());
}

int ssl_sess_resumed_from(const ssl_sess* s, const ssl_sess* from) {
    if (s == nullptr || from == nullptr || s == from || !s->established || !from->established) return 0;
    if (!SSL_session_reused(s->ssl) || !s->has_resumed_mark) return 0;
    return CRYPTO_memcmp(s->resumed_mark, from->mark, kMarkLen) == 0 ? 1 : 0;
}

int ssl_sess_issue_ticket(ssl_sess* s) {
    if (s == nullptr || !s->server || !s->established || s->data) return -1;
    std::lock_guard<std::mutex> lk(s->mu);
    if (SSL_version(s->ssl) != TLS1_3_VERSION) return -1;
    return SSL_new_session_ticket(s->ssl) == 1 ? 0 : -1;
}

int ssl_sess_resumed(const ssl_sess* s) { return s != nullptr && s->established && SSL_session_reused(s->ssl) ? 1 : 0; }

ssl_conf* ssl_cli_conf_new() {
    const char* env = std::getenv("SSL_CERT_FILE");
    return cli_conf_make(env != nullptr && *env != '\0' ? env : nullptr);
}

ssl_conf* ssl_cli_conf_new_ca(const char* ca_file) {
    PL_ASSERT(ca_file != nullptr, nullptr);
    return cli_conf_make(ca_file);
}

void ssl_cli_conf_free(ssl_conf* conf) { delete conf; }

int ssl_cli_conf_max_version(ssl_conf* conf, int version) {
    PL_ASSERT(conf != nullptr && !conf->server, -1);
    int v = version == SSL_TLS12 ? TLS1_2_VERSION : version == SSL_TLS13 ? TLS1_3_VERSION : -1;
    if (v < 0) return -1;
    return SSL_CTX_set_max_proto_version(conf->ctx, v) == 1 ? 0 : -1;
}

ssl_sess* ssl_cli_connect(ssl_conf* conf, net* nc, const char* cipher, const char* host) {
    PL_ASSERT(nc != nullptr && host != nullptr, nullptr);
    (void)libssl_init();
    if (conf == nullptr) conf = cli_conf_shared();
    if (conf == nullptr) return nullptr;
    PL_ASSERT(!conf->server, nullptr);
    ssl_conf* own = nullptr;
    if (cipher != nullptr && strcmp(cipher, "aes_256_ecb") == 0) {
        // the offer is part of the configuration, which other sessions share
        const char* env = std::getenv("SSL_CERT_FILE");
        own = cli_conf_make(env != nullptr && *env != '\0' ? env : nullptr);
        if (own == nullptr) return nullptr;
        ZL_LOG(LOG2_DBG, "sslcli", "force_ciphersuite=%d", kForcedSuiteId);
        if (SSL_CTX_set_max_proto_version(own->ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(own->ctx, kForcedSuite) != 1) {
            ZL_LOG(LOG2_ERR, "sslcli", "SSL_CTX_set_cipher_list [%s] failed: %s", kForcedSuite, lib_error().c_str());
            delete own;
            return nullptr;
        }
    }
    return sess_start(own != nullptr ? own->ctx : conf->ctx, own, nc, host, false, nullptr, nullptr, nullptr);
}

ssl_sess* ssl_cli_connect_resume(ssl_conf* conf, net* nc, const char* host, const ssl_sess* from) {
    PL_ASSERT(nc != nullptr && host != nullptr, nullptr);
    (void)libssl_init();
    if (conf == nullptr) conf = cli_conf_shared();
    if (conf == nullptr) return nullptr;
    PL_ASSERT(!conf->server, nullptr);
    return sess_start(conf->ctx, nullptr, nc, host, false, from, nullptr, nullptr);
}

void ssl_close(ssl_sess* s) {
    if (s == nullptr) return;
    net* nc = s->owner;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        if (nc != nullptr && s->established && !s->close_sent && !s->wbroken && net_sock(nc) != 0 &&
            !net_is_disconnected(nc)) {
            int32_t t = nc->timeout;
            int ms = t < 0 || t > kCloseNotifyMs ? kCloseNotifyMs : t;
            s->wnet = s->rnet = nc;
            s->wtimeout = -1;
            s->wdeadline = s->rdeadline = os_get_mono_ms() + ms;
            (void)SSL_shutdown(s->ssl);
            (void)flush_out(s);
            s->close_sent = true;
        }
        ERR_clear_error();
    }
    if (nc != nullptr && nc->tls == s) net_transport_set(nc, nullptr, nullptr);
    delete s;
}

bool ssl_pending(const net* nc) {
    const ssl_sess* s = sess_of(nc);
    if (s == nullptr || nc->tp != &kTlsTransport) return false;
    return SSL_pending(s->ssl) > 0 || SSL_has_pending(s->ssl) == 1;
}

const char* ssl_sess_proto(const ssl_sess* s) { return s != nullptr ? SSL_get_version(s->ssl) : ""; }

const char* ssl_sess_cipher(const ssl_sess* s) { return s != nullptr ? SSL_get_cipher_name(s->ssl) : ""; }
