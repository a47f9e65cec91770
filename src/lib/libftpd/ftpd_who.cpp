// The registry of live sessions, their counters and the kick.
#include "libftpd/ftpd_who.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libpwd/ipcheck.h"
#include "libnet/sock_server.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl.h"

// The record of one live session. Atomics are written by the session thread
// only (relaxed: each is a figure of its own, read for display); `mu`
// guards the texts that change while the session lives.
struct ftp_who {
    ftp_session* ctx = nullptr;
    uint64_t id = 0;
    std::string addr;
    int port = 0;
    int64_t since_ms = 0;

    std::atomic<uint64_t> cmd_word{0};  // up to 8 characters of the command word
    std::atomic<uint64_t> last_ms{0};   // monotonic end of the last command
    std::atomic<int32_t> pasv_port{0};
    std::atomic<int32_t> xfer{FTP_WHO_NONE};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> xfer_seq{0};       // transfers begun
    std::atomic<uint64_t> xfer_start_ms{0};  // monotonic start of the running one
    std::atomic<uint64_t> bytes[3] = {};            // by direction
    std::atomic<uint64_t> xfers[3][2] = {};         // by direction, ok / failed
    std::atomic<uint64_t> replies[6] = {};
    std::atomic<uint64_t> cmds[FTP_WHO_CMDS] = {};
    std::atomic<uint64_t> logins[2] = {};           // ok, failed
    std::atomic<bool> kicked{false};
    // Between commands or not, for the drain: kGateIdle, kGateCmd (a command
    // runs; set and cleared by the session), kGateWoken (claimed and woken by
    // the drain), kGateEnded (the session ends for the drain).
    std::atomic<int> gate{0};

    std::mutex mu;
    std::string user;
    std::string tls;
    std::string file;

    // The rate window, under the registry lock (snapshots only): from a
    // point 5 to 10 seconds back (the start for a young transfer) to now.
    // A limited transfer moves in whole blocks with pauses between, so a
    // shorter window would mostly show nothing or a burst.
    uint64_t rate_seq = 0;
    uint64_t win_ms = 0, win_done = 0;    // the window's start
    uint64_t mid_ms = 0, mid_done = 0;    // its next start
};

namespace {

constexpr int kGateIdle = 0;
constexpr int kGateCmd = 1;
constexpr int kGateWoken = 2;
constexpr int kGateEnded = 3;

std::atomic<bool> g_draining{false};

struct registry {
    std::mutex mu;
    std::unordered_map<ftp_session*, ftp_who*> live;
    ftp_who_totals ended;  // figures of the sessions that have left
    uint64_t sessions_total = 0;
};

registry& reg() {
    static registry r;
    return r;
}

// handshakes are rare: plain process-wide counters
std::atomic<uint64_t> g_tls_hs[2];
std::atomic<uint64_t> g_tls_fail{0};

uint64_t mono_ms() { return static_cast<uint64_t>(os_get_mono_ms()); }

void add(std::atomic<uint64_t>& a, uint64_t n) {
    // only the session thread writes: a load and a store, no locked add
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t get(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

uint64_t pack_word(std::string_view w) {
    uint64_t v = 0;
    const size_t n = std::min<size_t>(w.size(), 8);
    std::memcpy(&v, w.data(), n);
    return v;
}

std::string unpack_word(uint64_t v) {
    char b[9] = {};
    std::memcpy(b, &v, 8);
    std::string s(b);
    // the word comes from the client: only printable characters are shown
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return s;
}

// Adds the counters of one record into t.
void sum_into(const ftp_who* w, ftp_who_totals* t) {
    t->bytes_in += get(w->bytes[FTP_WHO_UPLOAD]);
    t->bytes_out += get(w->bytes[FTP_WHO_DOWNLOAD]);
    t->logins_ok += get(w->logins[0]);
    t->logins_failed += get(w->logins[1]);
    for (int d = 0; d < 3; d++)
        for (int k = 0; k < 2; k++) t->xfers[d][k] += get(w->xfers[d][k]);
    for (int i = 0; i < 6; i++) t->replies[i] += get(w->replies[i]);
    for (int i = 0; i < FTP_WHO_CMDS; i++) t->cmds[i] += get(w->cmds[i]);
}

// Tells one session to end; caller holds the registry lock, under which the
// session cannot leave (its connection record stays live meanwhile).
bool kick_one(ftp_who* w) {
    if (w->kicked.exchange(true)) return true;
    ftp_session* ctx = w->ctx;
    if (sock_tcp_ctx_kick(ctx->hdr.srv, &ctx->hdr, ctx->hdr.serial) != 0) {
        // the server stops: the session ends anyway
        return false;
    }
    std::string user;
    {
        std::lock_guard<std::mutex> l(w->mu);
        user = w->user;
    }
    ZL_LOG(LOG2_INFO, "tag", "session %llu of [%s] from %s ended by the operator\n",
           static_cast<unsigned long long>(w->id), user.c_str(), w->addr.c_str());
    return true;
}

template <class Pred>
int kick_where(Pred pred) {
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    int n = 0;
    for (auto& [ctx, w] : r.live) {
        if (!pred(w)) continue;
        if (kick_one(w)) n++;
    }
    return n;
}

}  // namespace

bool ftp_who_enter(ftp_session* ctx) {
    auto* w = new (std::nothrow) ftp_who;
    if (w == nullptr) return false;
    w->ctx = ctx;
    w->id = ctx->hdr.serial;
    w->addr = ctx->peer_addr != nullptr ? ctx->peer_addr : "";
    w->port = ctx->ctrl.have_peer_ip ? os_ipaddr_port(&ctx->ctrl.peer_ip) : 0;
    w->since_ms = os_get_ms();
    w->last_ms.store(mono_ms(), std::memory_order_relaxed);
    registry& r = reg();
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (!r.live.emplace(ctx, w).second) {
            delete w;
            return false;
        }
        r.sessions_total++;
    }
    ctx->who = w;
    if (ctx->tls.on) ftp_who_tls(ctx);
    return true;
}

void ftp_who_leave(ftp_session* ctx) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    registry& r = reg();
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.live.erase(ctx);
        sum_into(w, &r.ended);
    }
    ctx->who = nullptr;
    delete w;
}

bool ftp_who_cmd(ftp_session* ctx, std::string_view word, int slot) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return !ftp_who_draining();
    // a command that came before the drain began runs; the drain then finds
    // the gate taken and leaves the session to finish it
    int idle = kGateIdle;
    if (ftp_who_draining() || !w->gate.compare_exchange_strong(idle, kGateCmd)) return false;
    w->cmd_word.store(pack_word(word), std::memory_order_relaxed);
    if (slot < 0 || slot >= FTP_WHO_CMDS) slot = FTP_WHO_CMDS - 1;
    add(w->cmds[slot], 1);
    return true;
}

void ftp_who_cmd_done(ftp_session* ctx) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    w->last_ms.store(mono_ms(), std::memory_order_relaxed);
    // the drain may claim the session from here on; the loop's next look
    // at the drain (after this store) sees a drain that began before it
    w->gate.store(kGateIdle);
}

void ftp_who_reply(ftp_session* ctx, int code) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    const int cls = code >= 100 && code < 600 ? code / 100 : 0;
    add(w->replies[cls], 1);
}

void ftp_who_login(ftp_session* ctx, bool ok, const char* user) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    add(w->logins[ok ? 0 : 1], 1);
    std::lock_guard<std::mutex> l(w->mu);
    w->user = ok && user != nullptr ? user : "";
}

void ftp_who_logout(ftp_session* ctx) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    std::lock_guard<std::mutex> l(w->mu);
    w->user.clear();
}

void ftp_who_tls(ftp_session* ctx) {
    ftp_who* w = ctx->who;
    const auto* s = static_cast<const ssl_sess*>(ctx->hdr.nc.tls);
    const char* proto = ssl_sess_proto(s);
    if (std::strcmp(proto, "TLSv1.3") == 0)
        g_tls_hs[1].fetch_add(1, std::memory_order_relaxed);
    else
        g_tls_hs[0].fetch_add(1, std::memory_order_relaxed);
    if (w == nullptr) return;
    std::string text = std::string(proto) + " " + ssl_sess_cipher(s);
    std::lock_guard<std::mutex> l(w->mu);
    w->tls = std::move(text);
}

void ftp_who_tls_fail() { g_tls_fail.fetch_add(1, std::memory_order_relaxed); }

void ftp_who_pasv(ftp_session* ctx, int port) {
    if (ctx->who != nullptr) ctx->who->pasv_port.store(port, std::memory_order_relaxed);
}

void ftp_who_xfer_begin(ftp_session* ctx, int dir, const char* file, uint64_t total) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    {
        std::lock_guard<std::mutex> l(w->mu);
        w->file = file != nullptr ? file : "";
    }
    w->done.store(0, std::memory_order_relaxed);
    w->total.store(total, std::memory_order_relaxed);
    w->xfer_start_ms.store(mono_ms(), std::memory_order_relaxed);
    add(w->xfer_seq, 1);
    w->xfer.store(dir, std::memory_order_release);
}

void ftp_who_xfer_bytes(ftp_session* ctx, uint64_t n) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    add(w->done, n);
    const int dir = w->xfer.load(std::memory_order_relaxed);
    add(w->bytes[dir], n);
}

void ftp_who_xfer_end(ftp_session* ctx, bool ok) {
    ftp_who* w = ctx->who;
    if (w == nullptr) return;
    const int dir = w->xfer.load(std::memory_order_relaxed);
    if (dir == FTP_WHO_NONE) return;
    add(w->xfers[dir][ok ? 0 : 1], 1);
    w->xfer.store(FTP_WHO_NONE, std::memory_order_release);
}

bool ftp_who_kicked(const ftp_session* ctx) {
    return ctx->who != nullptr && ctx->who->kicked.load(std::memory_order_relaxed);
}

void ftp_who_list(std::vector<ftp_who_row>* out) {
    out->clear();
    registry& r = reg();
    const uint64_t now = mono_ms();
    std::lock_guard<std::mutex> l(r.mu);
    out->reserve(r.live.size());
    for (auto& [ctx, w] : r.live) {
        ftp_who_row row;
        row.id = w->id;
        row.addr = w->addr;
        row.port = w->port;
        row.since_ms = w->since_ms;
        const uint64_t last = get(w->last_ms);
        row.idle_ms = w->gate.load(std::memory_order_relaxed) == kGateCmd || now < last ? 0 : now - last;
        row.cmd = unpack_word(get(w->cmd_word));
        row.pasv_port = w->pasv_port.load(std::memory_order_relaxed);
        row.kicked = w->kicked.load(std::memory_order_relaxed);
        row.xfer = w->xfer.load(std::memory_order_acquire);
        {
            std::lock_guard<std::mutex> tl(w->mu);
            row.user = w->user;
            row.tls = w->tls.empty() ? "plain" : w->tls;
            if (row.xfer != FTP_WHO_NONE) row.file = w->file;
        }
        if (row.xfer != FTP_WHO_NONE) {
            row.done = get(w->done);
            row.total = get(w->total);
            const uint64_t seq = get(w->xfer_seq);
            if (seq != w->rate_seq) {
                w->rate_seq = seq;
                w->win_ms = w->mid_ms = get(w->xfer_start_ms);
                w->win_done = w->mid_done = 0;
            }
            if (now >= w->mid_ms + 5000) {
                w->win_ms = w->mid_ms;
                w->win_done = w->mid_done;
                w->mid_ms = now;
                w->mid_done = row.done;
            }
            if (now > w->win_ms && row.done >= w->win_done)
                row.rate = (row.done - w->win_done) * 1000 / (now - w->win_ms);
        }
        out->push_back(std::move(row));
    }
    std::sort(out->begin(), out->end(), [](const ftp_who_row& a, const ftp_who_row& b) { return a.id < b.id; });
}

void ftp_who_sum(ftp_who_totals* out) {
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    *out = r.ended;
    out->sessions_total = r.sessions_total;
    out->sessions_open = r.live.size();
    out->transfers_open = 0;
    out->pasv_in_use = 0;
    for (auto& [ctx, w] : r.live) {
        sum_into(w, out);
        if (w->xfer.load(std::memory_order_relaxed) != FTP_WHO_NONE) out->transfers_open++;
        if (w->pasv_port.load(std::memory_order_relaxed) != 0) out->pasv_in_use++;
    }
    for (int i = 0; i < 2; i++) out->tls_handshakes[i] = g_tls_hs[i].load(std::memory_order_relaxed);
    out->tls_failures = g_tls_fail.load(std::memory_order_relaxed);
}

int ftp_who_kick_id(uint64_t id) {
    return kick_where([id](const ftp_who* w) { return w->id == id; });
}

int ftp_who_kick_user(std::string_view user) {
    return kick_where([user](ftp_who* w) {
        std::lock_guard<std::mutex> l(w->mu);
        return !w->user.empty() && w->user == user;
    });
}

int ftp_who_kick_addr(std::string_view addr) {
    const std::string key = ipcheck_addr_key(addr);
    return kick_where([&key](const ftp_who* w) { return ipcheck_addr_key(w->addr) == key; });
}

int ftp_who_drain_start() {
    // set before the sessions are looked at: a session that clears its gate
    // after the look below sees the drain at its next look
    g_draining.store(true);
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    int n = 0;
    for (auto& [ctx, w] : r.live) {
        int idle = kGateIdle;
        if (!w->gate.compare_exchange_strong(idle, kGateWoken)) continue;
        // the session waits (or is about to) for a command: its wait ends at
        // once; under the registry lock, which the session takes before it
        // writes again (ftp_who_drain_end)
        if (sock_tcp_ctx_kick(ctx->hdr.srv, &ctx->hdr, ctx->hdr.serial) == 0) n++;
    }
    return n;
}

bool ftp_who_draining() { return g_draining.load(); }

void ftp_who_drain_reset() { g_draining.store(false); }

bool ftp_who_drain_end(ftp_session* ctx) {
    ftp_who* w = ctx->who;
    // a session outside the registry is never woken: it only looks
    if (w == nullptr) return ftp_who_draining();
    int g = w->gate.load();
    if (g == kGateEnded) return true;
    if (g == kGateCmd || (g == kGateIdle && !ftp_who_draining())) return false;
    g = kGateIdle;
    if (!w->gate.compare_exchange_strong(g, kGateEnded)) {
        // claimed by the drain: its wake is set under the registry lock, so
        // once the lock was free the wake has landed and is not to come
        { std::lock_guard<std::mutex> l(reg().mu); }
        w->gate.store(kGateEnded);
    }
    if (net_stop_get(&ctx->hdr.nc) == NET_STOP_KICK) net_stop_mark(&ctx->hdr.nc, 0);
    return true;
}

bool ftp_who_drain_woken(const ftp_session* ctx) {
    return ctx->who != nullptr && ctx->who->gate.load() == kGateWoken;
}
