// Thread-name registry: kernel thread id -> "<name>_<tag>", read by every log
// line. One mutex guards the map; the registry is created on first use and
// dropped by pl_exit.
#include <time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_util.h"

namespace {

enum class reg_state { not_created, failed, ready };

// Constant-initialised, so usable from threads that log before or after
// the registry's own lifetime.
std::mutex g_lock;
reg_state g_state = reg_state::not_created;
std::map<unsigned long, std::string>* g_names = nullptr;

// A fork while another thread holds the registry lock would leave it locked
// for ever in the child (where only the forking thread goes on): the lock is
// held across every fork instead.
void fork_prepare() { g_lock.lock(); }
void fork_release() { g_lock.unlock(); }
const int g_fork_hook = os_atfork(fork_prepare, fork_release, fork_release);

// Creates the map; the caller holds g_lock.
bool create_locked() {
    if (g_state == reg_state::ready) return true;
    if (g_state == reg_state::failed) return false;
    g_names = new (std::nothrow) std::map<unsigned long, std::string>();
    g_state = g_names ? reg_state::ready : reg_state::failed;
    return g_names != nullptr;
}

}  // namespace

int os_thread_name_init() {
    bool ok;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ok = create_locked();
    }
    if (!ok) {
        ZL_LOG(LOG2_ERR, "pal", "avl_new filed\n");
        return -1;
    }
    return 0;
}

void os_thread_name_exit() {
    std::lock_guard<std::mutex> g(g_lock);
    delete g_names;
    g_names = nullptr;
    g_state = reg_state::not_created;
}

int os_thread_name_set(const char* name) {
    if (!name) return -1;
    // The tag only tells apart threads that reuse a name; nothing reads it back.
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned char raw[16];
    for (int i = 0; i < 8; ++i) {
        raw[i] = static_cast<unsigned char>(static_cast<uint64_t>(ts.tv_sec) >> (8 * i));
        raw[8 + i] = static_cast<unsigned char>(static_cast<uint64_t>(ts.tv_nsec) >> (8 * i));
    }
    // the name is cut so that name, "_" and the tag fit the 63 characters
    char cut[OS_THREAD_NAME_MAX - 4];
    str_lcpy(cut, name, sizeof cut);
    char text[OS_THREAD_NAME_MAX + 8];
    std::snprintf(text, sizeof text, "%s_%04x", cut, crc16(raw, sizeof raw));
    unsigned long id = os_thread_id();
    std::lock_guard<std::mutex> g(g_lock);
    if (!create_locked()) return -1;
    try {
        (*g_names)[id] = text;
    } catch (...) {
        return -1;
    }
    return 0;
}

char* os_thread_name_get(char* out, size_t size) {
    if (!out || size == 0) return out;
    unsigned long id = os_thread_id();
    char text[OS_THREAD_NAME_MAX + 1] = "";
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (create_locked()) {
            auto it = g_names->find(id);
            if (it != g_names->end()) str_lcpy(text, it->second.c_str(), sizeof text);
        }
    }
    if (text[0])
        std::snprintf(out, size, "%s_%lu", text, id);
    else
        std::snprintf(out, size, "%lu", id);
    return out;
}

void os_thread_name_del() {
    unsigned long id = os_thread_id();
    std::lock_guard<std::mutex> g(g_lock);
    if (g_state == reg_state::ready) g_names->erase(id);
}
