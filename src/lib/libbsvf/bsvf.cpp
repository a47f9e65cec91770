// Packet-capture writer for binary records.
#include "libbsvf/bsvf.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libbsv/bsv_value.h"
#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_file.h"

namespace {

constexpr uint32_t FILE_MODE = 0640;
constexpr size_t WRITE_BUF = 8192;

void put32(uint8_t* p, uint32_t v, bool big) {
    // Shifting takes the lowest byte first, so only the target index depends on the order:
    // 0xa1b2c3d4 becomes a1 b2 c3 d4 with big set, d4 c3 b2 a1 without.
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v, bool big) {
    p[big ? 1 : 0] = static_cast<uint8_t>(v);
    p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t* p, bool big) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[big ? 3 - i : i]) << (8 * i);
    return v;
}

// Logs a failed file call with its system error text.
void log_os_error(const char* what, int neg_err) {
    errno = -neg_err;
    ZL_LOG(LOG2_ERR | LOG2_ERRNO, "bsvf", "%s", what);
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // A write may take fewer bytes than asked, so the loop resumes where it stopped; zero
        // counts as failure, or it could spin.
        const int64_t w = os_file_write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

struct bsvf_pcap {
    std::mutex lock;
    std::string path;
    int fd = -1;
    int type_id = 0;
    bool big = false;  // header fields in big-endian order
    uint8_t head[BSVF_PCAP_HEAD_SIZE];
    bsv_value_ctx* table = nullptr;
    int f_sec = 0, f_usec = 0;  // field indexes
    uint8_t buf[WRITE_BUF];
    size_t used = 0;

    ~bsvf_pcap() {
        if (fd >= 0) (void)os_file_close(fd);  // the record is going: nobody is left to tell
        bsv_value_exit(table);
    }
};

namespace {

bool flush_locked(bsvf_pcap* w) {
    if (w->used == 0) return true;
    const bool ok = write_all(w->fd, w->buf, w->used);
    w->used = 0;  // a failed write drops the buffered records
    return ok;
}

bool emit(bsvf_pcap* w, const uint8_t* p, size_t n) {
    // With 8150 bytes used, a 100-byte piece would reach 8250, so the buffer is flushed and the
    // piece lands at offset 0; filling it to exactly 8192 still fits.
    if (w->used + n > sizeof w->buf && !flush_locked(w)) return false;
    // Such a piece has already forced the flush above, so writing it directly keeps the file
    // order.
    if (n > sizeof w->buf) return write_all(w->fd, p, n);
    std::memcpy(w->buf + w->used, p, n);
    w->used += n;
    return true;
}

}  // namespace

int bsvf_type_2_dlt(int type_id) {
    if (type_id < 1 || type_id > 15) {
        ZL_LOG(LOG2_ERR, "bsvf", "type=%d error\n", type_id);
        return -1;
    }
    return 146 + type_id;
}

bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type_id) {
    PL_ASSERT(path != nullptr, nullptr);
    const int dlt = bsvf_type_2_dlt(type_id);
    if (dlt < 0) return nullptr;
    auto* w = new (std::nothrow) bsvf_pcap;
    if (!w) return nullptr;
    w->table = bsv_type_open_value(type_id);
    if (!w->table) {
        ZL_LOG(LOG2_DBG, "bsvf", "bsv_value_init_form_type failed.\n");
        delete w;
        return nullptr;
    }
    w->f_sec = bsv_value_find(w->table, "sec");
    w->f_usec = bsv_value_find(w->table, "usec");
    if (w->f_sec < 0 || w->f_usec < 0 || w->table->val[w->f_sec].offset != 0 ||
        w->table->val[w->f_usec].offset != 8) {
        ZL_LOG(LOG2_DBG, "bsvf", "pcap_open_dead failed.\n");
        delete w;
        return nullptr;
    }
    w->type_id = type_id;
    w->big = bsv_type_get_endian(type_id) == 1;
    put32(w->head, BSVF_PCAP_MAGIC, w->big);
    put16(w->head + 4, 2, w->big);
    put16(w->head + 6, 4, w->big);
    put32(w->head + 8, 0, w->big);
    put32(w->head + 12, 0, w->big);
    put32(w->head + 16, BSVF_PCAP_SNAPLEN, w->big);
    put32(w->head + 20, static_cast<uint32_t>(dlt), w->big);
    w->path = path;

    // never through a symlink and only into a file of our own (see
    // os_file_open_own); a missing folder is made 0750
    const uint32_t flags = OS_FILE_RDWR | (append ? OS_FILE_APPEND : OS_FILE_TRUNC);
    w->fd = os_file_open_own(path, flags, FILE_MODE, 0750);
    if (w->fd < 0) {
        char buf[128];
        ZL_LOG(LOG2_ERR, "bsvf", "pcap_dump_open [%s] failed: %s\n", path, os_file_own_error_str(w->fd, buf, sizeof buf));
        delete w;
        return nullptr;
    }
    os_file_stat st{};
    if (os_file_fstat(w->fd, &st) != 0 || st.size == 0) {
        if (!write_all(w->fd, w->head, sizeof w->head)) {
            ZL_LOG(LOG2_DBG, "bsvf", "pcap_dump_open failed.\n");
            delete w;
            return nullptr;
        }
    }
    return w;
}

int bsvf_pcap_write(bsvf_pcap* w, const void* rec, size_t len) {
    PL_ASSERT(w != nullptr && rec != nullptr, -1);
    PL_ASSERT(len > BSVF_REC_SKIP, -1);
    if (len - BSVF_REC_SKIP > BSVF_PCAP_SNAPLEN) return -1;
    const auto sec = static_cast<uint32_t>(bsv_value_get_u64(w->table, rec, len, w->f_sec));
    const uint32_t usec = bsv_value_get_u32(w->table, rec, len, w->f_usec);
    const auto n = static_cast<uint32_t>(len - BSVF_REC_SKIP);
    uint8_t h[BSVF_PCAP_REC_HEAD_SIZE];
    put32(h, sec, w->big);
    put32(h + 4, usec, w->big);
    put32(h + 8, n, w->big);
    put32(h + 12, n, w->big);
    std::lock_guard<std::mutex> lk(w->lock);
    if (w->fd < 0) return -1;
    // Both pieces go out under one hold of the lock, so records of different threads cannot
    // interleave.
    if (!emit(w, h, sizeof h) || !emit(w, static_cast<const uint8_t*>(rec) + BSVF_REC_SKIP, n)) return -1;
    return 0;
}

int bsvf_pcap_flush(bsvf_pcap* w) {
    if (!w) return -1;
    std::lock_guard<std::mutex> lk(w->lock);
    if (w->fd < 0) return -1;
    return flush_locked(w) ? 0 : -1;
}

int pcap_dump_set_fsize(bsvf_pcap* w, uint64_t size) {
    PL_ASSERT(w != nullptr, -1);
    std::lock_guard<std::mutex> lk(w->lock);
    if (w->fd < 0) return -1;
    flush_locked(w);
    const int64_t fsize = os_file_lseek(w->fd, 0, OS_SEEK_END);
    if (fsize < 0) {
        log_os_error("ftell error: ", static_cast<int>(fsize));
        return -1;
    }
    if (static_cast<uint64_t>(fsize) < size) return 0;

    std::vector<uint8_t> data(static_cast<size_t>(fsize));
    size_t got = 0;
    while (got < data.size()) {
        const int64_t r = os_file_pread(w->fd, data.data() + got, data.size() - got, static_cast<int64_t>(got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    // walk whole records until half the limit is passed
    uint64_t off = BSVF_PCAP_HEAD_SIZE;
    while (off < size / 2 && off < got) {
        if (off + BSVF_PCAP_REC_HEAD_SIZE > got) {
            off = got + 1;
            break;
        }
        off += BSVF_PCAP_REC_HEAD_SIZE + get32(data.data() + off + 8, w->big);
    }
    if (off > got) {
        ZL_LOG(LOG2_ERR, "bsvf", "file error offset=%d fsize=%d\n", static_cast<int>(off), static_cast<int>(got));
        return -1;
    }

    // cut through the descriptor: the name may meanwhile lead elsewhere
    const int fd = w->fd;
    int rc = os_file_ftruncate(fd, 0);
    if (rc == 0 && os_file_lseek(fd, 0, OS_SEEK_SET) < 0) rc = -EIO;
    if (rc != 0) {
        log_os_error("ftruncate error: ", rc);
        return -1;
    }
    const bool ok = write_all(fd, w->head, sizeof w->head) &&
                    write_all(fd, data.data() + off, got - static_cast<size_t>(off));
    return ok ? 0 : -1;
}

void bsvf_pcap_close(bsvf_pcap* w) {
    if (!w) return;
    {
        // The inner scope releases the lock before delete, because the mutex is a member of the
        // object being destroyed.
        std::lock_guard<std::mutex> lk(w->lock);
        if (w->fd >= 0) flush_locked(w);
    }
    delete w;
}
