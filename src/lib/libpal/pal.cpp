// Start and stop of the platform layer.
#include "libpal/pal.h"

#include <atomic>
#include <cstdlib>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"

namespace {
std::atomic<int> g_init{0};
}  // namespace

int pl_init() {
    if (g_init.exchange(1) != 0) return 0;
    ZL_LOG(LOG2_VERB, "pal", "==>\n");
    // start-up goes on without a step that fails (as the header says)
    (void)os_sys_info_init();
    (void)os_ulimit(OS_RLIMIT_NOFILE);
    (void)os_ulimit(OS_RLIMIT_FSIZE);
    // one thread a session: the tasks of the serving account are counted
    (void)os_ulimit(OS_RLIMIT_NPROC);
    (void)os_file_umask(0);
    int64_t ms = os_get_ms();
    srand(static_cast<unsigned>(ms));
    srandom(static_cast<unsigned>(ms));
    (void)os_panic_install();
    // a write to a connection whose peer has gone must fail, not end the process
    if (os_socket_init_env() != 0) ZL_LOG(LOG2_ERR, "pal", "os_socket_init_env failed\n");
    // a write past the file-size limit must fail, not end the process
    if (os_file_init_env() != 0) ZL_LOG(LOG2_ERR, "pal", "os_file_init_env failed\n");
    os_mem_init();
    return 0;
}

void pl_exit() {
    if (g_init.exchange(0) == 0) return;
    os_thread_name_exit();
}

int pl_is_init() { return g_init.load(); }
