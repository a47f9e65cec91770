// The binary record log: type registry, readers, the log record and the
// hooks of the binary outputs.
#include "libbsv/bsv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libbsv/bsv_net.h"
#include "libbsv/rbuf.h"
#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_util.h"

#ifndef ZELD_BSV_SRC_PREFIX
#define ZELD_BSV_SRC_PREFIX ""
#endif

struct bsv_type;

// Owns its ring and its own parsed table, both released by reader_free; type is only borrowed. The
// batch, fill and pos belong to the reading thread and are used without the registry lock, while
// active and the filter pair are read by logging threads under it.
struct bsv_reader {
    bsv_type* type = nullptr;
    rbuf* ring = nullptr;
    uint8_t batch[BSV_READ_BATCH];
    size_t fill = 0;  // bytes in the batch
    size_t pos = 0;   // read position in the batch
    bsv_value_ctx* table = nullptr;
    bool active = false;
    // Runs inside bsv_write_log on the logging thread with g_reg_lock held. It must not open,
    // close or register anything, because that lock is not recursive.
    bsv_filter_fn filter = nullptr;
    void* filter_arg = nullptr;
};

struct bsv_type {
    char name[32];
    char schema[256];
    int type_id;
    // Handed to rbuf_init as the record limit of each reader's ring.
    size_t max_rec;
    int max_readers;
    bsv_value_ctx* table;  // for record filters
    bsv_reader* readers[BSV_READER_MAX];
    int active;  // readers attached
};

namespace {

// The registry lives in static storage: records may be written from any
// thread at any time, also while the process shuts down.
std::mutex g_reg_lock;
// Slots fill from the front and never move, so g_log_type and the type pointer in a reader stay
// valid until bsv_exit clears the array.
bsv_type g_types[BSV_TYPE_REG_MAX];
int g_type_count = 0;            // guarded by g_reg_lock
bsv_type* g_log_type = nullptr;  // guarded by g_reg_lock
// Read without the lock on every record: the "log" type exists, and the
// number of its readers.
std::atomic<bool> g_log_ready{false};
// Copy of the log type's active count, stored under g_reg_lock whenever a log reader opens or
// closes. Both must change together, or bsv_write_log would skip a live reader.
std::atomic<int> g_log_readers{0};

// lock guards fn and ctx as a pair; set mirrors whether fn is non-null, so hook_call can skip an
// empty slot without locking.
struct hook_slot {
    std::mutex lock;
    bsv_hook_fn fn = nullptr;
    void* ctx = nullptr;
    std::atomic<bool> set{false};
};
hook_slot g_udp_hook, g_pcap_hook;

// A record written while this thread already builds one (an output that
// logs, an assertion inside a ring) is not stored again.
thread_local bool t_in_write = false;

// Holds the registry lock; records logged meanwhile by this thread (an
// assertion, a trace) are not stored, so they never take the lock again.
class reg_lock {
public:
    // The old flag is saved rather than assumed false because the lock is also taken inside
    // bsv_write_log. There was_ is true and stays true after the release, so the rest of that call
    // remains protected against nested records.
    reg_lock() : lk_(g_reg_lock), was_(t_in_write) { t_in_write = true; }
    // The body runs before lk_ is destroyed, so the flag is restored while the lock is still held.
    ~reg_lock() { t_in_write = was_; }
    reg_lock(const reg_lock&) = delete;
    reg_lock& operator=(const reg_lock&) = delete;

private:
    std::lock_guard<std::mutex> lk_;
    bool was_;
};

// The caller must hold g_reg_lock.
bsv_type* find_type(const char* name) {
    for (int i = 0; i < g_type_count; ++i)
        if (std::strcmp(g_types[i].name, name) == 0) return &g_types[i];
    return nullptr;
}

int reg_type_locked(const char* name, const char* schema, int type_id, size_t max_rec, int max_readers) {
    // Registering a name again with the same id succeeds but keeps the first schema, record limit
    // and reader limit; the new ones are not compared.
    if (bsv_type* t = find_type(name)) return t->type_id == type_id ? 0 : -1;
    // The comparison with >= keeps room for the ending zero: a name of 31 characters fits the
    // 32-byte field, one of 32 is refused.
    if (g_type_count >= BSV_TYPE_REG_MAX || std::strlen(name) >= sizeof g_types[0].name ||
        std::strlen(schema) >= sizeof g_types[0].schema)
        return -1;
    // Parsed before the slot is touched, so a bad schema leaves the registry unchanged.
    bsv_value_ctx* table = bsv_value_init(schema, 0);
    if (!table) return -1;
    bsv_type& t = g_types[g_type_count];
    t = bsv_type{};
    str_lcpy(t.name, name, sizeof t.name);
    str_lcpy(t.schema, schema, sizeof t.schema);
    t.type_id = type_id;
    t.max_rec = max_rec;
    // Clamped because bsv_open uses this limit to index the fixed readers array.
    t.max_readers = max_readers < BSV_READER_MAX ? max_readers : BSV_READER_MAX;
    t.table = table;
    ++g_type_count;
    return 0;
}

void hook_set(hook_slot& h, bsv_hook_fn fn, void* ctx) {
    std::lock_guard<std::mutex> lk(h.lock);
    h.fn = fn;
    h.ctx = ctx;
    h.set.store(fn != nullptr);
}

void hook_call(hook_slot& h, uint32_t level, const void* data, size_t len) {
    if (!h.set.load()) return;
    std::lock_guard<std::mutex> lk(h.lock);
    // Checked again because the hook may have been removed between the test of set and the lock.
    // The lock stays held through the call, so a hook must not replace or remove itself.
    if (h.fn) h.fn(h.ctx, level, data, len);
}

// The reader must already be detached from its type, or never attached. bsv_open also passes
// half-built readers, whose ring or table may still be null.
void reader_free(bsv_reader* rd) {
    rbuf_exit(rd->ring);
    bsv_value_exit(rd->table);
    delete rd;
}

const char* strip_prefix(const char* file) {
    if (!file) return "";
    // sizeof counts the ending zero, hence the subtraction; a prefix of length zero turns
    // stripping off.
    constexpr size_t n = sizeof(ZELD_BSV_SRC_PREFIX) - 1;
    if (n > 0 && std::strncmp(file, ZELD_BSV_SRC_PREFIX, n) == 0) return file + n;
    return file;
}

}  // namespace

int bsv_reg_type(const char* name, const char* schema, int type_id, size_t max_rec, int max_readers) {
    PL_ASSERT(name != nullptr && schema != nullptr, -1);
    reg_lock lk;
    return reg_type_locked(name, schema, type_id, max_rec, max_readers);
}

int bsv_reg_log() {
    // Lock-free path for every record after the first. Threads that pass it together are sorted
    // out by the g_log_type test under the lock.
    if (g_log_ready.load()) return 0;
    reg_lock lk;
    if (g_log_type) return 0;
    ZL_LOG(LOG2_VERB, "bsv", "==>\n");
    if (reg_type_locked("log", BSV_SCHEMA_LOG, BSV_TYPE_LOG, BSV_LOG_TYPE_MAX, BSV_READER_MAX) == 0)
        g_log_type = find_type("log");
    // Set only after g_log_type is in place. After a failed registration it stays false, so the
    // next record tries again.
    g_log_ready.store(g_log_type != nullptr);
    return 0;
}

size_t bsv_log_build(uint8_t* out, size_t size, int64_t sec, uint32_t usec, uint32_t pid, uint32_t tid,
                     uint8_t level, const char* tag, const char* tid_name, const char* file, int line,
                     const char* func, const char* msg) {
    // Needs the 21 bytes of numbers plus at least one byte for string data.
    if (!out || size < BSV_LOG_HEAD_SIZE + 1) return 0;
    if (size > BSV_LOG_REC_MAX) size = BSV_LOG_REC_MAX;
    // the log type's numbers are little-endian, the same as the host's here
    auto put = [out](size_t off, uint64_t v, size_t w) {
        // Writes the low byte first: usec 500000 is 0x7A120 and becomes 20 A1 07 00 at offsets 8
        // to 11.
        for (size_t i = 0; i < w; ++i, v >>= 8) out[off + i] = static_cast<uint8_t>(v);
    };
    put(0, static_cast<uint64_t>(sec), 8);
    put(8, usec, 4);
    put(12, pid, 4);
    put(16, tid, 4);
    // The numbers fill offsets 0 to 19 and the level takes 20, so the strings start at
    // BSV_LOG_HEAD_SIZE, 21.
    out[20] = level;
    char line_txt[16];
    std::snprintf(line_txt, sizeof line_txt, "%d", line);
    size_t pos = BSV_LOG_HEAD_SIZE;
    // This order must match the field enum in bsv_read_log. The line number travels as text.
    const char* strs[] = {tag, tid_name, file, line_txt, func, msg};
    for (const char* s : strs)
        if (!bsv_value_put_str(out, size, &pos, s ? s : "")) break;
    return pos;
}

int bsv_write_log(uint32_t level, const char* tag, const char* file, int line, const char* func,
                  const char* msg) {
    if (tag && (std::strcmp(tag, "bsv") == 0 || std::strcmp(tag, "net") == 0)) return 0;
    if (t_in_write) return 0;
    t_in_write = true;
    struct leave {
        ~leave() { t_in_write = false; }
    } leave_guard;

    bsv_reg_log();

    os_timeval tv{};
    (void)os_get_tv(&tv);  // a clock that cannot be read leaves the zero time
    char tname[OS_THREAD_NAME_BUF];
    os_thread_name_get(tname, sizeof tname);
    uint8_t rec[BSV_LOG_TYPE_MAX];
    const size_t len = bsv_log_build(rec, sizeof rec, tv.sec, static_cast<uint32_t>(tv.usec),
                                     static_cast<uint32_t>(os_getpid()), static_cast<uint32_t>(os_thread_id()),
                                     static_cast<uint8_t>(level & 0xff), tag ? tag : "", tname, strip_prefix(file),
                                     line, func, msg);
    if (len == 0) return -1;

    if (level & (LOG2_BSVNET | LOG2_BSVONLY)) {
        uint8_t pkt[BSV_NET_PACKET_MAX];
        const int n = bsv_pack_net(pkt, sizeof pkt, 0, rec, len);
        if (n > 0) hook_call(g_udp_hook, level, pkt, static_cast<size_t>(n));
    }
    hook_call(g_pcap_hook, level, rec, len);

    if (g_log_readers.load() == 0) return static_cast<int>(len);
    reg_lock lk;
    bsv_type* t = g_log_type;
    if (!t || t->active == 0) return static_cast<int>(len);
    for (bsv_reader* rd : t->readers) {
        if (!rd || !rd->active) continue;
        if (rd->filter && !rd->filter(rd->filter_arg, rd->table, rec, len)) continue;
        (void)rbuf_write(rd->ring, rec, len);  // refuses only a bad length; len fits every log ring
    }
    return static_cast<int>(len);
}

bsv_reader* bsv_open(const char* name, char* err) {
    char local_err[BSV_ERR_SIZE];
    if (!err) err = local_err;
    err[0] = '\0';
    PL_ASSERT(name != nullptr, nullptr);

    std::string type_name(name);
    size_t ring_size = BSV_RBUF_DEFAULT;
    // For "log?bsv_rbuf_size=4096", q is 3, the query starts at name + 4 and the resize leaves
    // "log" for the lookup.
    if (const size_t q = type_name.find('?'); q != std::string::npos) {
        char val[64];
        if (url_query_get(name + q + 1, "bsv_rbuf_size", val, sizeof val) == 0 && val[0]) {
            const uint64_t v = str_size_parse(val);
            // Capped before the cast, so a 64-bit value is not truncated where size_t is narrower.
            // Zero keeps the default.
            if (v > 0) ring_size = v > SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<size_t>(v);
        }
        type_name.resize(q);
    }
    // Must come before reg_lock below, because bsv_reg_log takes the same mutex. It lets a log
    // reader open before anything was logged.
    if (type_name == "log") bsv_reg_log();

    reg_lock lk;
    bsv_type* t = find_type(type_name.c_str());
    if (!t) {
        str_lcpy(err, "name does not exist", BSV_ERR_SIZE);
        return nullptr;
    }
    int slot = -1;
    for (int i = 0; i < t->max_readers && slot < 0; ++i)
        if (!t->readers[i]) slot = i;
    if (slot < 0) {
        str_lcpy(err, "too many readers", BSV_ERR_SIZE);
        return nullptr;
    }
    auto* rd = new (std::nothrow) bsv_reader;
    if (!rd || !(rd->ring = rbuf_init(ring_size, t->max_rec)) || !(rd->table = bsv_value_init(t->schema, 0))) {
        if (rd) reader_free(rd);
        str_lcpy(err, "memory allocation failed", BSV_ERR_SIZE);
        return nullptr;
    }
    rd->type = t;
    rd->active = true;
    // From here on logging threads can reach the reader, so its ring, table and type are complete
    // first.
    t->readers[slot] = rd;
    ++t->active;
    if (t == g_log_type) g_log_readers.store(t->active);
    return rd;
}

bsv_reader* bsv_open_log() {
    char err[BSV_ERR_SIZE];
    bsv_reader* rd = bsv_open("log", err);
    if (!rd) ZL_LOG(LOG2_ERR, "bsv", "bsv_open(log), error: %s\n", err);
    return rd;
}

void bsv_close_log(bsv_reader* rd) {
    if (!rd) return;
    {
        reg_lock lk;
        if (bsv_type* t = rd->type) {
            for (bsv_reader*& slot : t->readers)
                if (slot == rd) {
                    slot = nullptr;
                    --t->active;
                }
            if (t == g_log_type) g_log_readers.store(t->active);
        }
    }
    // Once the slot is cleared under the lock, no logging thread can still hold the reader, so it
    // can be freed outside.
    reader_free(rd);
}

void bsv_reader_set_filter(bsv_reader* rd, bsv_filter_fn fn, void* arg) {
    if (!rd) return;
    reg_lock lk;
    rd->filter = fn;
    rd->filter_arg = arg;
}

int bsv_read_raw_log(bsv_reader* rd, const uint8_t** out) {
    PL_ASSERT(rd != nullptr && out != nullptr, -1);
    *out = nullptr;
    if (rd->pos >= rd->fill) {
        rd->pos = rd->fill = 0;
        // Fetches several records at once, each behind its length. With records of 100 and 60
        // bytes, fill is 164; the first call returns 100 and leaves pos at 102, the second returns
        // 60 and ends the batch.
        const int n = rbuf_read_imp(rd->ring, rd->batch, sizeof rd->batch, RBUF_READ_PACKED, 0);
        if (n <= 0) return n < 0 ? -1 : 0;
        rd->fill = static_cast<size_t>(n);
    }
    // the log type's records are below 65536 bytes: 16-bit length prefixes
    uint16_t vlen = 0;
    if (rd->fill - rd->pos >= 2) std::memcpy(&vlen, rd->batch + rd->pos, 2);
    if (vlen == 0 || rd->pos + 2 + vlen > rd->fill) {
        // Without a believable length the next record cannot be located, so the rest of the batch
        // is dropped and the next call refills.
        rd->pos = rd->fill;
        PL_ASSERT(vlen != 0, -1);
        return -1;
    }
    *out = rd->batch + rd->pos + 2;
    rd->pos += 2 + vlen;
    return vlen;
}

int bsv_read_log(bsv_reader* rd, int* level, char* text, size_t size) {
    PL_ASSERT(rd != nullptr && text != nullptr && size > 0, -1);
    text[0] = '\0';
    const uint8_t* rec = nullptr;
    const int n = bsv_read_raw_log(rd, &rec);
    if (n <= 0) return n;
    const bsv_value_ctx* tb = rd->table;
    const auto len = static_cast<size_t>(n);
    // field order of the log schema
    enum { F_SEC, F_USEC, F_PID, F_TID, F_LEVEL, F_TAG, F_TID_NAME, F_FILE, F_LINE, F_FUNC, F_MSG };
    const int lv = bsv_value_get_u8(tb, rec, len, F_LEVEL);
    if (level) *level = lv;
    const os_timeval tv{static_cast<int64_t>(bsv_value_get_u64(tb, rec, len, F_SEC)),
                        static_cast<int64_t>(bsv_value_get_u32(tb, rec, len, F_USEC))};
    char when[40];
    os_time_str_at(1, &tv, when, sizeof when);
    const char* upper = log_level_2_upper(lv);
    const int w = std::snprintf(text, size, "%s %-5s %d --- [%s] %s %s(): %s", when,
                                upper ? upper : log_level_2_str(lv),
                                static_cast<int>(bsv_value_get_u32(tb, rec, len, F_PID)),
                                bsv_value_get_str(tb, rec, len, F_TID_NAME), bsv_value_get_str(tb, rec, len, F_TAG),
                                bsv_value_get_str(tb, rec, len, F_FUNC), bsv_value_get_str(tb, rec, len, F_MSG));
    if (w < 0) {
        text[0] = '\0';
        return 0;
    }
    // snprintf reports the uncut length: with size 80 and w 120 the text holds 79 characters, and
    // 79 is returned.
    return static_cast<size_t>(w) < size ? w : static_cast<int>(size - 1);
}

int bsv_log_stats(bsv_reader* rd, char* out, size_t size) {
    if (!out || size == 0) return 0;
    // Ended before the reader is tested, so a null reader yields an empty text.
    out[0] = '\0';
    if (!rd) return 0;
    rbuf_stat st;
    rbuf_get_stat(rd->ring, &st);
    size_t pos = 0;
    str_appendf(out, size, &pos, "write_byte=%li\n", static_cast<long>(st.write_byte));
    str_appendf(out, size, &pos, "read_byte=%li\n", static_cast<long>(st.read_byte));
    str_appendf(out, size, &pos, "drop_byte=%li\n", static_cast<long>(st.drop_byte));
    str_appendf(out, size, &pos, "write_count=%li\n", static_cast<long>(st.write_count));
    str_appendf(out, size, &pos, "read_count=%li\n", static_cast<long>(st.read_count));
    str_appendf(out, size, &pos, "drop_count=%li\n", static_cast<long>(st.drop_count));
    return static_cast<int>(pos);
}

// The ring stays owned by the reader; the pointer ends with bsv_close_log or bsv_exit.
rbuf* bsv_reader_rbuf(bsv_reader* rd) { return rd ? rd->ring : nullptr; }

void bsv_set_udp_hook(bsv_hook_fn fn, void* ctx) { hook_set(g_udp_hook, fn, ctx); }
void bsv_set_pcap_hook(bsv_hook_fn fn, void* ctx) { hook_set(g_pcap_hook, fn, ctx); }

void bsv_exit() {
    reg_lock lk;
    for (int i = 0; i < g_type_count; ++i) {
        bsv_type& t = g_types[i];
        for (bsv_reader*& rd : t.readers) {
            // Frees readers still held by their owners, so an owner must not pass such a reader to
            // bsv_close_log afterwards.
            if (rd) reader_free(rd);
            rd = nullptr;
        }
        bsv_value_exit(t.table);
        t = bsv_type{};
    }
    g_type_count = 0;
    g_log_type = nullptr;
    // With the flag and g_log_type cleared, a later bsv_reg_log registers the type afresh.
    g_log_ready.store(false);
    g_log_readers.store(0);
}
