// The capture file of the log: the writer, its size limit and the capture
// hook of the binary record log.
#include "libbsvf/bsvf_log_cap.h"

#include <atomic>
#include <mutex>
#include <new>

#include "libbsv/bsv.h"
#include "libbsv/bsv_value.h"
#include "libbsvf/bsvf.h"

namespace {

struct capture_out {
    bsvf_pcap* writer = nullptr;
    std::atomic<uint64_t> max_size{0};
};

// The capture file that holds the (process-wide) capture hook.
std::mutex g_owner_mu;
capture_out* g_owner = nullptr;  // guarded by g_owner_mu

// Every binary record goes into the file, which then keeps to its size limit
// and is flushed.
int capture_hook(void* arg, uint32_t, const void* rec, size_t len) {
    auto* out = static_cast<capture_out*>(arg);
    if (bsvf_pcap_write(out->writer, rec, len) != 0) return -1;
    (void)pcap_dump_set_fsize(out->writer, out->max_size.load());
    return bsvf_pcap_flush(out->writer);
}

}  // namespace

void* bsvf_log_capture_open(const char* path, bool append, uint64_t max_size) {
    bsvf_pcap* w = bsvf_pcap_create_imp(path, append ? 1 : 0, BSV_TYPE_LOG);
    auto* out = w ? new (std::nothrow) capture_out : nullptr;
    if (!out) {
        bsvf_pcap_close(w);
        return nullptr;
    }
    out->writer = w;
    out->max_size.store(max_size);
    std::lock_guard<std::mutex> lk(g_owner_mu);
    g_owner = out;
    bsv_set_pcap_hook(capture_hook, out);
    return out;
}

void bsvf_log_capture_size(void* handle, uint64_t max_size) {
    if (handle) static_cast<capture_out*>(handle)->max_size.store(max_size);
}

void bsvf_log_capture_close(void* handle) {
    auto* out = static_cast<capture_out*>(handle);
    if (!out) return;
    {
        std::lock_guard<std::mutex> lk(g_owner_mu);
        if (g_owner == out) {
            bsv_set_pcap_hook(nullptr, nullptr);  // waits for a running call
            g_owner = nullptr;
        }
    }
    bsvf_pcap_close(out->writer);
    delete out;
}
