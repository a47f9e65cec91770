// TLS sessions over the stream object: server and client configurations,
// handshakes, the read and write hooks and the close.
#include "libssl/ssl.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl_compat.h"
#include "libssl/ssl_gcm.h"

#include <mbedtls/platform_util.h>

#if defined(MBEDTLS_SSL_CACHE_C) && defined(MBEDTLS_THREADING_C)
#include <mbedtls/ssl_cache.h>
#define ZL_SSL_CACHE 1
#endif
#if defined(MBEDTLS_SSL_TICKET_C) && defined(MBEDTLS_SSL_SESSION_TICKETS) && defined(MBEDTLS_THREADING_C)
#include <mbedtls/ssl_ticket.h>
#define ZL_SSL_TICKET 1
#endif

namespace {

// The close_notify of ssl_close waits at most this long for the socket.
constexpr int kCloseNotifyMs = 1000;
constexpr size_t kErrTextSize = 512;

// The one suite offered for the cipher name "aes_256_ecb".
const int kForcedSuites[] = {MBEDTLS_TLS_RSA_WITH_AES_256_CBC_SHA, 0};

}  // namespace

struct ssl_conf {
    bool server = false;
    std::string ca_file;  // client: the trusted authorities
    std::mutex rng_mu;    // serialises every use of drbg
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_config fresh;  // server: the same without resumption
    mbedtls_x509_crt crt;      // server: own chain; client: trusted authorities
    mbedtls_pk_context key;
#ifdef ZL_SSL_CACHE
    mbedtls_ssl_cache_context cache;
#endif
#ifdef ZL_SSL_TICKET
    mbedtls_ssl_ticket_context ticket;
#endif

    ssl_conf() {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_config_init(&fresh);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        mbedtls_x509_crt_init(&crt);
        mbedtls_pk_init(&key);
#ifdef ZL_SSL_CACHE
        mbedtls_ssl_cache_init(&cache);
#endif
#ifdef ZL_SSL_TICKET
        mbedtls_ssl_ticket_init(&ticket);
#endif
    }
    ~ssl_conf() {
        mbedtls_ssl_config_free(&conf);
        mbedtls_ssl_config_free(&fresh);
#ifdef ZL_SSL_TICKET
        mbedtls_ssl_ticket_free(&ticket);
#endif
#ifdef ZL_SSL_CACHE
        mbedtls_ssl_cache_free(&cache);
#endif
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_x509_crt_free(&crt);
        mbedtls_pk_free(&key);
    }
    ssl_conf(const ssl_conf&) = delete;
    ssl_conf& operator=(const ssl_conf&) = delete;
};

// The record layer of an established TLS 1.2 AES-GCM session, run here
// instead of in the library (see fast_begin): the keys and sequence numbers
// of both directions, the received bytes not yet used, and the write batch.
struct fast_rec {
    gcm_ctx wkey{};
    gcm_ctx rkey{};
    unsigned char wsalt[4] = {};
    unsigned char rsalt[4] = {};
    uint64_t wseq = 0;
    uint64_t rseq = 0;
    size_t max_frag = 16384;  // plain bytes per record written
    // received bytes [rpos, rend) of rbuf (rcap bytes), and decrypted bytes
    // of the last record not yet handed out (inside rbuf, before rpos)
    std::unique_ptr<unsigned char[]> rbuf;
    size_t rcap = 0;
    size_t rpos = 0;
    size_t rend = 0;
    const unsigned char* plain = nullptr;
    size_t plain_len = 0;
    std::unique_ptr<unsigned char[]> wbuf;
    size_t wcap = 0;

    fast_rec() = default;
    ~fast_rec() {
        gcm_wipe(&wkey);
        gcm_wipe(&rkey);
    }
    fast_rec(const fast_rec&) = delete;
    fast_rec& operator=(const fast_rec&) = delete;
};

struct ssl_sess {
    mbedtls_ssl_context ssl;
    net* owner = nullptr;          // the stream the session is attached to
    ssl_conf* own_conf = nullptr;  // a configuration only this session uses, or null
    // The stream the transport callbacks use during the current call (the
    // owner, or a second view of it with another time-out) and the end of
    // that call's time-out (-1: none, each wait bounded by the stream's own).
    net* rnet = nullptr;
    net* wnet = nullptr;
    int64_t rdeadline = -1;
    int64_t wdeadline = -1;
    bool handshaking = true;
    bool established = false;
    // A write timed out inside a record: the rest of that record is still
    // owed, so the write side can no longer carry anything.
    bool wbroken = false;
    bool close_sent = false;
    // the keys the handshake handed over, and the record layer made of
    // them (null: the library's own)
    zl_tls12_keys keys{};
    std::unique_ptr<fast_rec> fast;

    ssl_sess() { mbedtls_ssl_init(&ssl); }
    ~ssl_sess() {
        mbedtls_platform_zeroize(&keys, sizeof(keys));
        mbedtls_ssl_free(&ssl);
        delete own_conf;
    }
    ssl_sess(const ssl_sess&) = delete;
    ssl_sess& operator=(const ssl_sess&) = delete;
};

namespace {

int conf_rng(void* p, unsigned char* out, size_t len) {
    auto* c = static_cast<ssl_conf*>(p);
    std::lock_guard<std::mutex> lk(c->rng_mu);
    return mbedtls_ctr_drbg_random(&c->drbg, out, len);
}

const char* err_text(int code, char* buf, size_t size) {
    mbedtls_strerror(code, buf, size);
    return buf;
}

void set_disconnected(net* nc) { __atomic_store_n(&nc->disconnected, uint8_t{1}, __ATOMIC_RELEASE); }

// Sets the time-out of one transport call: what is left of the current
// call's time-out (never negative), or the stream's own during handshakes.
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

int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    auto* s = static_cast<ssl_sess*>(ctx);
    net* nc = s->wnet;
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int r;
    {
        timeout_scope ts(nc, s->wdeadline);
        r = net_sock_write(nc, buf, n);
    }
    if (r < 0) return -1;
    if (r == 0) {
        // nothing went out within the time-out: a handshake gives up, a
        // session call reports what it wrote so far
        if (net_is_disconnected(nc) || s->handshaking) return -1;
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    return r;
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    auto* s = static_cast<ssl_sess*>(ctx);
    net* nc = s->rnet;
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int r;
    {
        timeout_scope ts(nc, s->rdeadline);
        r = net_sock_read(nc, buf, n);
    }
    if (r < 0) return -1;
    if (r == 0) {
        // A closed connection is the end of the stream. A time-out is too
        // while the handshake runs; afterwards it only ends the current call.
        if (net_is_disconnected(nc) || s->handshaking) return 0;
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    return r;
}

bool seed(ssl_conf* c, const char* pers) {
    int ret = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                                    reinterpret_cast<const unsigned char*>(pers), strlen(pers));
    if (ret != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ctr_drbg_seed failed");
        return false;
    }
    return true;
}

bool defaults(mbedtls_ssl_config* cf, int endpoint) {
    if (mbedtls_ssl_config_defaults(cf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ssl_config_defaults failed");
        return false;
    }
    zl_conf_min_tls12(cf);
    return true;
}

// The server's suites in its order of preference; the server chooses by its
// own order. Where the processor has AES and carry-less multiply
// instructions, the ephemeral AES-GCM suites come first: their records run
// on those instructions (ssl_gcm.h), several times faster than anything
// else here. Elsewhere the ChaCha20-Poly1305 suites come first, which the
// library runs at about 1.7 times its own AES-GCM rate. The rest follow in
// the library's order.
const int* server_suites() {
    static const std::vector<int> suites = [] {
        static constexpr int gcm_first[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                                            MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                                            MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                                            MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384};
        static constexpr int chacha_first[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
                                               MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
                                               MBEDTLS_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256};
        std::vector<int> out;
        const int* all = mbedtls_ssl_list_ciphersuites();
        const int* end = all;
        while (*end != 0) ++end;
        if (gcm_hw())
            for (int id : gcm_first)
                if (std::find(all, end, id) != end) out.push_back(id);
        for (int id : chacha_first)
            if (std::find(all, end, id) != end) out.push_back(id);
        for (const int* p = all; p != end; ++p)
            if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
        out.push_back(0);
        return out;
    }();
    return suites.data();
}

// The steps after the defaults that both sides share.
void common_tail(ssl_conf* c, mbedtls_ssl_config* cf) {
    mbedtls_ssl_conf_ciphersuites(cf, c->server ? server_suites() : mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(cf, conf_rng, c);
}

// Client configuration trusting the authorities of `ca_file`.
ssl_conf* cli_conf_make(const char* ca_file) {
    zl_psa_init();
    auto* c = new (std::nothrow) ssl_conf();
    if (c == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ssl_conf)));
        return nullptr;
    }
    c->server = false;
    c->ca_file = ca_file ? ca_file : "";
    if (!seed(c, "zeldclient") || !defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT)) {
        delete c;
        return nullptr;
    }
    // A bundle may hold certificates the library cannot read (a positive
    // count of those); it is usable as long as one authority was read.
    int ret = mbedtls_x509_crt_parse_file(&c->crt, c->ca_file.c_str());
    if (ret < 0 || c->crt.version == 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_x509_crt_parse_file %s failed", c->ca_file.c_str());
        delete c;
        return nullptr;
    }
    common_tail(c, &c->conf);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->crt, nullptr);
    return c;
}

std::mutex g_cli_mu;
ssl_conf* g_cli_conf = nullptr;
bool g_hooks = false;

ssl_conf* cli_conf_shared() {
    std::lock_guard<std::mutex> lk(g_cli_mu);
    if (g_cli_conf == nullptr) {
        g_cli_conf = ssl_cli_conf_new();
        if (g_cli_conf == nullptr) ZL_LOG(LOG2_ERR, "sslcli", "ssl_cli_conf_new failed\n");
    }
    return g_cli_conf;
}

void close_hook(void* tls) { ssl_close(static_cast<ssl_sess*>(tls)); }

int cli_connect_hook(net* nc, const char* host) { return ssl_cli_connect(nullptr, nc, "", host) != nullptr ? 0 : -1; }

// --- the record layer of established AES-GCM sessions ----------------------
//
// The library encrypts one 16-byte block per call and reaches a tenth of
// what the processor's AES and carry-less multiply instructions give. Once
// a server handshake has settled on TLS 1.2 with AES-GCM, the session's
// records are sealed and opened here with the keys the handshake derived
// (ssl_gcm.h); the handshake itself, the other suites and the client side
// stay with the library. The records are those of the library: the
// sequence number as the explicit nonce, whole records of at most the
// negotiated fragment length, close_notify both ways.

constexpr size_t kHdrLen = 5;
constexpr size_t kNonceLen = 8;  // the explicit part of the nonce, sent in each record
constexpr size_t kRecOverhead = kHdrLen + kNonceLen + GCM_TAG_LEN;
constexpr size_t kMaxPlain = 16384;
constexpr size_t kMaxBody = kMaxPlain + 2048;  // the most a TLS 1.2 record may carry
// A session's read buffer holds one largest record, or four when it is
// read in large blocks (data connections).
constexpr size_t kRbufSmall = kHdrLen + kMaxBody;
constexpr size_t kRbufLarge = 4 * kRbufSmall;
constexpr size_t kBatch = 4;  // records per socket write
constexpr size_t kSmallWrite = 2048;  // the write buffer of short replies
constexpr unsigned char kTypeAlert = 21;
constexpr unsigned char kTypeData = 23;

void put_be64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// The body length a record header `h` (kHdrLen bytes) announces.
size_t record_body_len(const unsigned char* h) { return (static_cast<size_t>(h[3]) << 8) | h[4]; }

// The nonce and the additional data of record `seq` of `type` carrying `len`
// plain bytes.
void record_nonce_aad(const unsigned char salt[4], const unsigned char explicit_nonce[kNonceLen], uint64_t seq,
                      unsigned char type, size_t len, unsigned char nonce[GCM_IV_LEN], unsigned char aad[13]) {
    memcpy(nonce, salt, 4);
    memcpy(nonce + 4, explicit_nonce, kNonceLen);
    put_be64(aad, seq);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<unsigned char>(len >> 8);
    aad[12] = static_cast<unsigned char>(len);
}

// Key length of the negotiated suite when it is TLS 1.2 with AES-GCM, else 0.
size_t gcm_suite_key_len(const mbedtls_ssl_context* ssl) {
    const char* version = mbedtls_ssl_get_version(ssl);
    const char* name = mbedtls_ssl_get_ciphersuite(ssl);
    if (version == nullptr || name == nullptr || strcmp(version, "TLSv1.2") != 0) return 0;
    if (strstr(name, "-AES-128-GCM-") != nullptr) return 16;
    if (strstr(name, "-AES-256-GCM-") != nullptr) return 32;
    return 0;
}

// Takes the record layer of the just established server session `s` over
// from the library when its suite is AES-GCM, the processor has the
// instructions, the handshake handed over its keys and the library holds no
// received bytes. The keys come from the master secret by the key expansion
// of TLS 1.2; the sequence numbers go on from the library's. The secret is
// wiped either way.
void fast_begin(ssl_sess* s) {
    const size_t klen = gcm_suite_key_len(&s->ssl);
    uint64_t in_seq = 0;
    uint64_t out_seq = 0;
    if (klen != 0 && s->keys.set && gcm_hw() && mbedtls_ssl_get_bytes_avail(&s->ssl) == 0 &&
        mbedtls_ssl_check_pending(&s->ssl) == 0 && zl_ssl_counters(&s->ssl, &in_seq, &out_seq)) {
        std::unique_ptr<fast_rec> f(new (std::nothrow) fast_rec());
        // client write key, server write key, client salt, server salt
        unsigned char kb[2 * 32 + 2 * 4];
        const size_t kblen = 2 * klen + 8;
        bool ok = f != nullptr && mbedtls_ssl_tls_prf(s->keys.prf, s->keys.master, sizeof(s->keys.master),
                                                      "key expansion", s->keys.randoms, sizeof(s->keys.randoms),
                                                      kb, kblen) == 0;
        ok = ok && gcm_init(&f->rkey, std::span<const unsigned char>(kb, klen)) &&
             gcm_init(&f->wkey, std::span<const unsigned char>(kb + klen, klen));
        if (ok) {
            memcpy(f->rsalt, kb + 2 * klen, 4);
            memcpy(f->wsalt, kb + 2 * klen + 4, 4);
            f->rseq = in_seq;
            f->wseq = out_seq;
            int most = mbedtls_ssl_get_max_out_record_payload(&s->ssl);
            f->max_frag = most > 0 && static_cast<size_t>(most) < kMaxPlain ? static_cast<size_t>(most) : kMaxPlain;
            s->fast = std::move(f);
        }
        mbedtls_platform_zeroize(kb, sizeof(kb));
    }
    mbedtls_platform_zeroize(&s->keys, sizeof(s->keys));
}

// Seals `len` (at most max_frag) plain bytes as the next record of `type`
// at `out` (len + kRecOverhead bytes).
void fast_seal(fast_rec* f, unsigned char type, const unsigned char* in, size_t len, unsigned char* out) {
    const size_t body = kNonceLen + len + GCM_TAG_LEN;
    out[0] = type;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body);
    put_be64(out + kHdrLen, f->wseq);  // the sequence number is the explicit nonce
    unsigned char nonce[GCM_IV_LEN];
    unsigned char aad[13];
    record_nonce_aad(f->wsalt, out + kHdrLen, f->wseq, type, len, nonce, aad);
    unsigned char* ct = out + kHdrLen + kNonceLen;
    gcm_seal(&f->wkey, nonce, aad, std::span<const unsigned char>(in, len), ct,
             std::span<unsigned char, GCM_TAG_LEN>(ct + len, GCM_TAG_LEN));
    f->wseq++;
}

// Sends close_notify through the record layer, waiting at most `ms`.
void fast_close_notify(ssl_sess* s, net* nc, int ms) {
    static constexpr unsigned char kCloseNotify[2] = {1, 0};  // warning, close_notify
    unsigned char rec[sizeof(kCloseNotify) + kRecOverhead];
    fast_seal(s->fast.get(), kTypeAlert, kCloseNotify, sizeof(kCloseNotify), rec);
    s->close_sent = true;
    timeout_scope ts(nc, os_get_mono_ms() + ms);
    if (net_sock_write(nc, rec, static_cast<int>(sizeof(rec))) != static_cast<int>(sizeof(rec))) s->wbroken = true;
}

// Writes `len` bytes as records, up to kBatch records per socket write,
// until the call's time-out. A short write counts the records that went out
// whole; one cut in the middle breaks the write side, records not begun are
// taken back.
int fast_send(ssl_sess* s, net* nc, const unsigned char* p, size_t len) {
    fast_rec* f = s->fast.get();
    // room for the records of one batch; short replies share a small buffer
    const size_t recs = std::min(kBatch, (len + f->max_frag - 1) / f->max_frag);
    const size_t need = len < f->max_frag ? std::max(len, kSmallWrite) + kRecOverhead
                                          : recs * (f->max_frag + kRecOverhead);
    if (f->wcap < need) {
        f->wbuf.reset(new (std::nothrow) unsigned char[need]);
        f->wcap = f->wbuf != nullptr ? need : 0;
        if (f->wbuf == nullptr) return -1;
    }
    size_t total = 0;
    while (total < len) {
        size_t sizes[kBatch];
        size_t nrec = 0;
        size_t used = 0;
        size_t taken = 0;
        while (nrec < kBatch && total + taken < len) {
            const size_t chunk = std::min(f->max_frag, len - total - taken);
            fast_seal(f, kTypeData, p + total + taken, chunk, f->wbuf.get() + used);
            sizes[nrec++] = chunk;
            used += chunk + kRecOverhead;
            taken += chunk;
        }
        int w;
        {
            timeout_scope ts(nc, s->wdeadline);
            w = net_sock_write(nc, f->wbuf.get(), static_cast<int>(used));
        }
        if (w == static_cast<int>(used)) {
            total += taken;
            continue;
        }
        const size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
        size_t at = 0;
        size_t k = 0;
        for (; k < nrec && at + sizes[k] + kRecOverhead <= sent; k++) {
            at += sizes[k] + kRecOverhead;
            total += sizes[k];
        }
        if (w < 0 || at != sent)
            s->wbroken = true;
        else
            f->wseq -= nrec - k;
        if (w < 0) return -1;
        ZL_LOG(LOG2_DBG, "sslcli", "write timeout");
        break;
    }
    return static_cast<int>(total);
}

// Opens the whole record at rpos. Application data goes straight to `out`
// when it fits into `room`, else it stays in the read buffer to be handed
// out later. 0: go on; 1: the peer sent close_notify (answered, and the
// stream marked disconnected); -1: a bad or unexpected record.
int fast_open_record(ssl_sess* s, net* nc, unsigned char* out, size_t room, size_t* got) {
    fast_rec* f = s->fast.get();
    unsigned char* h = f->rbuf.get() + f->rpos;
    const unsigned char type = h[0];
    const size_t body = record_body_len(h);
    const size_t n = body - kNonceLen - GCM_TAG_LEN;
    f->rpos += kHdrLen + body;
    if (n > kMaxPlain) {
        ZL_LOG(LOG2_VERB, "sslcli", "record of %u bytes is too long", static_cast<unsigned>(n));
        return -1;
    }
    unsigned char nonce[GCM_IV_LEN];
    unsigned char aad[13];
    record_nonce_aad(f->rsalt, h + kHdrLen, f->rseq, type, n, nonce, aad);
    unsigned char* ct = h + kHdrLen + kNonceLen;
    const bool direct = type == kTypeData && n <= room;
    unsigned char* dst = direct ? out : ct;
    if (!gcm_open(&f->rkey, nonce, aad, std::span<const unsigned char>(ct, n), dst,
                  std::span<const unsigned char, GCM_TAG_LEN>(ct + n, GCM_TAG_LEN))) {
        ZL_LOG(LOG2_VERB, "sslcli", "record %llu failed its check", static_cast<unsigned long long>(f->rseq));
        return -1;
    }
    f->rseq++;
    if (type == kTypeData) {
        if (direct) {
            *got += n;
        } else {
            f->plain = ct;
            f->plain_len = n;
        }
        return 0;
    }
    if (type == kTypeAlert && n == 2) {
        if (dst[1] == 0) {
            // the peer ends the session: answer at once, as the library path does
            if (!s->close_sent && !s->wbroken) fast_close_notify(s, nc, kCloseNotifyMs);
            set_disconnected(nc);
            return 1;
        }
        if (dst[0] == 1) return 0;  // any other warning changes nothing
        ZL_LOG(LOG2_VERB, "sslcli", "peer alert %d", dst[1]);
        return -1;
    }
    // handshake messages (a renegotiation, which this server does not do)
    // and anything else
    ZL_LOG(LOG2_VERB, "sslcli", "unexpected record type %d", type);
    return -1;
}

// Makes room in the read buffer for the rest of the record begun at rpos
// (or for a large read): a buffer of four records for reads of a record or
// more, the unused bytes moved to its start. False when out of memory.
bool fast_room(fast_rec* f, size_t want_len) {
    const size_t avail = f->rend - f->rpos;
    const size_t cap = want_len >= kMaxPlain ? kRbufLarge : kRbufSmall;
    if (f->rcap < cap) {
        std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[cap]);
        if (b == nullptr) return f->rcap != 0;
        if (avail > 0) memcpy(b.get(), f->rbuf.get() + f->rpos, avail);
        f->rbuf = std::move(b);
        f->rcap = cap;
        f->rpos = 0;
        f->rend = avail;
        return true;
    }
    if (avail == 0) {
        f->rpos = f->rend = 0;
    } else if (f->rcap - f->rend < kRbufSmall - avail) {
        memmove(f->rbuf.get(), f->rbuf.get() + f->rpos, avail);
        f->rpos = 0;
        f->rend = avail;
    }
    return true;
}

// Reads up to `len` bytes through the record layer, as ssl_recv_proc does
// through the library: until `len` came, the call's time-out passed or the
// peer ended the stream.
int fast_recv(ssl_sess* s, net* nc, unsigned char* buf, size_t len) {
    fast_rec* f = s->fast.get();
    size_t total = 0;
    while (total < len) {
        if (f->plain_len > 0) {
            const size_t n = std::min(f->plain_len, len - total);
            memcpy(buf + total, f->plain, n);
            f->plain += n;
            f->plain_len -= n;
            total += n;
            continue;
        }
        const size_t avail = f->rend - f->rpos;
        if (avail >= kHdrLen) {
            const unsigned char* h = f->rbuf.get() + f->rpos;
            const size_t body = record_body_len(h);
            if (h[1] != 3 || h[2] != 3 || body < kNonceLen + GCM_TAG_LEN || body > kMaxBody) {
                ZL_LOG(LOG2_VERB, "sslcli", "bad record header");
                return -1;
            }
            if (avail >= kHdrLen + body) {
                int r = fast_open_record(s, nc, buf + total, len - total, &total);
                if (r < 0) return -1;
                if (r > 0) break;
                continue;
            }
        }
        if (!fast_room(f, len)) return -1;
        int r;
        {
            timeout_scope ts(nc, s->rdeadline);
            r = net_sock_read_some(nc, f->rbuf.get() + f->rend, static_cast<int>(f->rcap - f->rend));
        }
        if (r < 0) return -1;
        if (r == 0) {
            // the connection closed (without close_notify: the end of the
            // stream, as in the library path), or the time-out passed
            if (net_is_disconnected(nc)) set_disconnected(nc);
            break;
        }
        f->rend += static_cast<size_t>(r);
    }
    return static_cast<int>(total);
}

// Whether a read would find bytes without waiting for the socket.
bool fast_pending(const fast_rec* f) {
    if (f->plain_len > 0) return true;
    const size_t avail = f->rend - f->rpos;
    if (avail < kHdrLen) return false;
    const unsigned char* h = f->rbuf.get() + f->rpos;
    return avail >= kHdrLen + record_body_len(h);
}

// Sets up a session on `nc`, runs the handshake and attaches it. `host` is
// the name the client verifies (null on the server).
// `resume` (client only): the session to offer for resumption, or null.
// `fast` (server only): the record layer of an AES-GCM session is run here
// (fast_begin) rather than by the library.
ssl_sess* sess_start(mbedtls_ssl_config* conf, ssl_conf* own, net* nc, const char* host, bool server,
                     const ssl_sess* resume, bool fast = false) {
    auto* s = new (std::nothrow) ssl_sess();
    if (s == nullptr) {
        delete own;
        ZL_LOG(LOG2_ERR, "sslcli", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ssl_sess)));
        return nullptr;
    }
    s->own_conf = own;
    s->owner = s->rnet = s->wnet = nc;
    int ret = mbedtls_ssl_setup(&s->ssl, conf);
    if (ret != 0) {
        if (server)
            ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ssl_setup returned %d", ret);
        else
            ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ssl_setup failed");
        delete s;
        return nullptr;
    }
    if (!server && host != nullptr && mbedtls_ssl_set_hostname(&s->ssl, host) != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ssl_set_hostname failed");
        delete s;
        return nullptr;
    }
    (void)mbedtls_ssl_session_reset(&s->ssl);
    if (!server && resume != nullptr) {
        mbedtls_ssl_session saved;
        mbedtls_ssl_session_init(&saved);
        if (mbedtls_ssl_get_session(&resume->ssl, &saved) != 0 || mbedtls_ssl_set_session(&s->ssl, &saved) != 0)
            ZL_LOG(LOG2_DBG, "sslcli", "session not offered for resumption");
        mbedtls_ssl_session_free(&saved);
    }
    mbedtls_ssl_set_bio(&s->ssl, s, bio_send, bio_recv, nullptr);
    if (fast) zl_keys_watch(&s->ssl, &s->keys);
    do {
        ret = mbedtls_ssl_handshake(&s->ssl);
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (fast) zl_keys_watch(&s->ssl, nullptr);
    if (ret != 0) {
        char text[kErrTextSize];
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ssl_handshake eno=%d err=[%s]", ret, err_text(ret, text, sizeof(text)));
        uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
        if (!server && flags != 0 && flags != static_cast<uint32_t>(-1)) {
            char why[kErrTextSize];
            mbedtls_x509_crt_verify_info(why, sizeof(why), "", flags);
            // one reason a line: kept on one log line
            size_t n = strlen(why);
            while (n > 0 && why[n - 1] == '\n') why[--n] = '\0';
            for (char* c = why; *c; c++)
                if (*c == '\n') *c = ';';
            ZL_LOG(LOG2_ERR, "sslcli", "certificate of [%s] not trusted: %s", host ? host : "", why);
        }
        delete s;
        return nullptr;
    }
    s->handshaking = false;
    s->established = true;
    if (fast) fast_begin(s);
    ZL_LOG(LOG2_DBG, "sslcli", "Proto=[%s] Cipher=[%s]%s", mbedtls_ssl_get_version(&s->ssl),
           mbedtls_ssl_get_ciphersuite(&s->ssl), s->fast != nullptr ? " records=gcm" : "");
    nc->tls = s;
    net_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
    return s;
}

ssl_sess* sess_of(net* nc) { return nc != nullptr ? static_cast<ssl_sess*>(nc->tls) : nullptr; }

bool passed(int64_t deadline) { return deadline >= 0 && os_get_mono_ms() >= deadline; }

// Sends the close_notify alert on `nc`, waiting at most `ms`.
void send_close_notify(ssl_sess* s, net* nc, int ms) {
    if (s->fast != nullptr) {
        fast_close_notify(s, nc, ms);
        return;
    }
    s->wnet = nc;
    s->wdeadline = os_get_mono_ms() + ms;
    int ret;
    do {
        ret = mbedtls_ssl_close_notify(&s->ssl);
    } while ((ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == MBEDTLS_ERR_SSL_WANT_READ) && !passed(s->wdeadline));
    s->close_sent = true;
    s->wnet = s->owner;
    s->wdeadline = -1;
}

}  // namespace

int libssl_init() {
    if (g_hooks) return 0;
    zl_psa_init();
    g_ssl_read_proc = ssl_recv_proc;
    g_ssl_write_proc = ssl_send_proc;
    g_ssl_close_proc = close_hook;
    g_ssl_cli_connect_proc = cli_connect_hook;
    g_hooks = true;
    return 0;
}

void libssl_exit() {
    std::lock_guard<std::mutex> lk(g_cli_mu);
    ssl_cli_conf_free(g_cli_conf);
    g_cli_conf = nullptr;
}

ssl_conf* ssl_srv_conf_new(const char* crt_file, const char* key_file) {
    ZL_LOG(LOG2_VERB, "sslcli", "==>");
    PL_ASSERT(crt_file != nullptr && key_file != nullptr, nullptr);
    (void)libssl_init();
    auto* c = new (std::nothrow) ssl_conf();
    if (c == nullptr) {
        ZL_LOG(LOG2_ERR, "sslcli", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ssl_conf)));
        return nullptr;
    }
    c->server = true;
    if (!seed(c, "zeld_srv") || !defaults(&c->conf, MBEDTLS_SSL_IS_SERVER) ||
        !defaults(&c->fresh, MBEDTLS_SSL_IS_SERVER)) {
        delete c;
        return nullptr;
    }
    if (mbedtls_x509_crt_parse_file(&c->crt, crt_file) != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_x509_crt_parse_file %s failed", crt_file);
        delete c;
        return nullptr;
    }
    if (zl_pk_parse_keyfile(&c->key, key_file, conf_rng, c) != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_pk_parse_keyfile %s failed", key_file);
        delete c;
        return nullptr;
    }
    // The library takes a key that does not belong to the certificate and
    // fails only in each handshake; check the pair here.
    int ret = zl_pk_check_pair(&c->crt.pk, &c->key, conf_rng, c);
    for (mbedtls_ssl_config* cf : {&c->conf, &c->fresh}) {
        if (ret != 0) break;
        if (c->crt.next != nullptr) mbedtls_ssl_conf_ca_chain(cf, c->crt.next, nullptr);
        ret = mbedtls_ssl_conf_own_cert(cf, &c->crt, &c->key);
    }
    if (ret != 0) {
        ZL_LOG(LOG2_ERR, "sslcli", "mbedtls_ssl_conf_own_cert returned %d", ret);
        delete c;
        return nullptr;
    }
    for (mbedtls_ssl_config* cf : {&c->conf, &c->fresh}) {
        common_tail(c, cf);
        mbedtls_ssl_conf_authmode(cf, MBEDTLS_SSL_VERIFY_NONE);
        zl_keys_conf(cf);
    }
#ifdef ZL_SSL_CACHE
    mbedtls_ssl_conf_session_cache(&c->conf, &c->cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
#endif
    if (ssl_srv_conf_set_resume(c, SSL_SESSION_LIFETIME_DEFAULT, SSL_SESSION_CACHE_DEFAULT) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

void ssl_srv_conf_free(ssl_conf* conf) { delete conf; }

int ssl_srv_conf_set_resume(ssl_conf* conf, int lifetime_s, int max_entries) {
    PL_ASSERT(conf != nullptr && conf->server && lifetime_s > 0 && max_entries > 0, -1);
#ifdef ZL_SSL_CACHE
    // the cache counts an entry's age from the full handshake that made it
    mbedtls_ssl_cache_set_timeout(&conf->cache, lifetime_s);
    mbedtls_ssl_cache_set_max_entries(&conf->cache, max_entries);
#endif
#ifdef ZL_SSL_TICKET
    // A ticket is accepted for lifetime_s from its session's full handshake;
    // its key changes every lifetime_s and the one before stays readable, so
    // every ticket within its lifetime can still be read.
    mbedtls_ssl_ticket_free(&conf->ticket);
    mbedtls_ssl_ticket_init(&conf->ticket);
    if (mbedtls_ssl_ticket_setup(&conf->ticket, conf_rng, conf, MBEDTLS_CIPHER_AES_256_GCM,
                                 static_cast<uint32_t>(lifetime_s)) == 0) {
        mbedtls_ssl_conf_session_tickets_cb(&conf->conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                            &conf->ticket);
    } else {
        ZL_LOG(LOG2_WARN, "sslcli", "mbedtls_ssl_ticket_setup failed: no session tickets");
        mbedtls_ssl_conf_session_tickets_cb(&conf->conf, nullptr, nullptr, nullptr);
    }
#endif
    return 0;
}

ssl_sess* ssl_srv_new(ssl_conf* conf, net* nc) { return ssl_srv_new_opt(conf, nc, 0); }

ssl_sess* ssl_srv_new_opt(ssl_conf* conf, net* nc, int flags) {
    PL_ASSERT(conf != nullptr && conf->server && nc != nullptr, nullptr);
    return sess_start((flags & SSL_SRV_NO_RESUME) != 0 ? &conf->fresh : &conf->conf, nullptr, nc, nullptr, true,
                      nullptr, (flags & SSL_SRV_LIBRARY_RECORDS) == 0);
}

int ssl_sess_resumed_from(const ssl_sess* s, const ssl_sess* from) {
    if (s == nullptr || from == nullptr || s == from || !s->established || !from->established) return 0;
    const unsigned char* a = zl_ssl_master(&s->ssl);
    const unsigned char* b = zl_ssl_master(&from->ssl);
    if (a == nullptr || b == nullptr) return 0;
    // a resumed session takes over the master secret of the one it resumes;
    // a full handshake makes a new one
    unsigned char diff = 0;
    for (size_t i = 0; i < ZL_SSL_MASTER_LEN; i++) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0 ? 1 : 0;
}

ssl_conf* ssl_cli_conf_new() {
    const char* env = std::getenv("SSL_CERT_FILE");
    return cli_conf_make(env != nullptr && *env != '\0' ? env : SSL_CA_FILE_DEFAULT);
}

ssl_conf* ssl_cli_conf_new_ca(const char* ca_file) {
    PL_ASSERT(ca_file != nullptr, nullptr);
    return cli_conf_make(ca_file);
}

void ssl_cli_conf_free(ssl_conf* conf) { delete conf; }

ssl_sess* ssl_cli_connect(ssl_conf* conf, net* nc, const char* cipher, const char* host) {
    PL_ASSERT(nc != nullptr && host != nullptr, nullptr);
    (void)libssl_init();
    if (conf == nullptr) conf = cli_conf_shared();
    if (conf == nullptr) return nullptr;
    PL_ASSERT(!conf->server, nullptr);
    ssl_conf* own = nullptr;
    if (cipher != nullptr && strcmp(cipher, "aes_256_ecb") == 0) {
        // the offer is part of the configuration, which other sessions share
        own = cli_conf_make(conf->ca_file.c_str());
        if (own == nullptr) return nullptr;
        ZL_LOG(LOG2_DBG, "sslcli", "force_ciphersuite=%d", kForcedSuites[0]);
        mbedtls_ssl_conf_ciphersuites(&own->conf, kForcedSuites);
    }
    return sess_start(own != nullptr ? &own->conf : &conf->conf, own, nc, host, false, nullptr);
}

ssl_sess* ssl_cli_connect_resume(ssl_conf* conf, net* nc, const char* host, const ssl_sess* from) {
    PL_ASSERT(nc != nullptr && host != nullptr, nullptr);
    (void)libssl_init();
    if (conf == nullptr) conf = cli_conf_shared();
    if (conf == nullptr) return nullptr;
    PL_ASSERT(!conf->server, nullptr);
    return sess_start(&conf->conf, nullptr, nc, host, false, from);
}

void ssl_close(ssl_sess* s) {
    if (s == nullptr) return;
    net* nc = s->owner;
    if (nc != nullptr && s->established && !s->close_sent && !s->wbroken && net_sock(nc) != 0) {
        int32_t t = nc->timeout;
        send_close_notify(s, nc, t < 0 || t > kCloseNotifyMs ? kCloseNotifyMs : t);
    }
    if (nc != nullptr && nc->tls == s) {
        nc->tls = nullptr;
        net_set_ssl_proc(nc, nullptr, nullptr);
    }
    delete s;
}

int ssl_recv_proc(net* nc, void* buf, int len) {
    ssl_sess* s = sess_of(nc);
    PL_ASSERT(s != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    if (net_is_disconnected(nc)) {
        ZL_LOG(LOG2_VERB, "sslcli", "_disconnect!!\n");
        return -1;
    }
    // the callbacks use this view of the stream, with its time-out, for
    // this call only
    s->rnet = nc;
    s->rdeadline = nc->timeout >= 0 ? os_get_mono_ms() + nc->timeout : -1;
    if (s->fast != nullptr) {
        int n = fast_recv(s, nc, static_cast<unsigned char*>(buf), static_cast<size_t>(len));
        s->rnet = s->owner;
        s->rdeadline = -1;
        return n;
    }
    auto* p = static_cast<unsigned char*>(buf);
    int total = 0;
    int result = 0;
    while (total < len) {
        int r = mbedtls_ssl_read(&s->ssl, p + total, static_cast<size_t>(len - total));
        if (r > 0) {
            total += r;
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (passed(s->rdeadline)) break;
            continue;
        }
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
        if (r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
#endif
        if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            // the peer ends the session: answer at once (a client may wait
            // for it before it closes its side), and report the end like a
            // closed socket
            send_close_notify(s, nc, kCloseNotifyMs);
            set_disconnected(nc);
            break;
        }
        if (r == 0 || r == MBEDTLS_ERR_SSL_CONN_EOF) {
            set_disconnected(nc);
            break;
        }
        ZL_LOG(LOG2_VERB, "sslcli", "mbedtls_ssl_read = %d\n", r);
        result = -1;
        break;
    }
    s->rnet = s->wnet = s->owner;
    s->rdeadline = s->wdeadline = -1;
    return result < 0 ? -1 : total;
}

bool ssl_pending(const net* nc) {
    const auto* s = static_cast<const ssl_sess*>(nc != nullptr ? nc->tls : nullptr);
    if (s == nullptr) return false;
    if (s->fast != nullptr) return fast_pending(s->fast.get());
    return mbedtls_ssl_get_bytes_avail(&s->ssl) > 0 || mbedtls_ssl_check_pending(&s->ssl) != 0;
}

int ssl_send_proc(net* nc, const void* buf, int len) {
    ssl_sess* s = sess_of(nc);
    PL_ASSERT(s != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    if (s->wbroken) return -1;
    s->wnet = nc;
    s->wdeadline = nc->timeout >= 0 ? os_get_mono_ms() + nc->timeout : -1;
    const auto* p = static_cast<const unsigned char*>(buf);
    if (s->fast != nullptr) {
        int n = fast_send(s, nc, p, static_cast<size_t>(len));
        s->wnet = s->owner;
        s->wdeadline = -1;
        return n;
    }
    int total = 0;
    int result = 0;
    while (total < len) {
        int r = mbedtls_ssl_write(&s->ssl, p + total, static_cast<size_t>(len - total));
        if (r > 0) {
            total += r;
            continue;
        }
        if (r == 0 || r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) {
            if (passed(s->wdeadline)) {
                ZL_LOG(LOG2_DBG, "sslcli", "write timeout");
                // a record may have gone out in part: nothing can follow it
                if (r != 0) s->wbroken = true;
                break;
            }
            continue;
        }
        ZL_LOG(LOG2_VERB, "sslcli", "mbedtls_ssl_write = %d\n", r);
        result = -1;
        break;
    }
    s->wnet = s->owner;
    s->wdeadline = -1;
    return result < 0 ? -1 : total;
}

const char* ssl_sess_proto(const ssl_sess* s) { return s != nullptr ? mbedtls_ssl_get_version(&s->ssl) : ""; }

const char* ssl_sess_cipher(const ssl_sess* s) { return s != nullptr ? mbedtls_ssl_get_ciphersuite(&s->ssl) : ""; }
