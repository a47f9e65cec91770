// The upload hook: its queue, its worker thread and the programs it runs.
#include "libftpd/ftpd_hook.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_spawn.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"

namespace {

struct hook_job {
    std::string user, path, size, addr;
};

struct hook_run {
    int64_t pid;
    int64_t start_ms;  // monotonic
    hook_job job;
};

// How often the worker looks at the programs it runs, and how long it
// sleeps without any.
constexpr int kPollMs = 20;
constexpr int kIdleMs = 1000;

struct hook_state {
    std::mutex mu;  // guards every field below
    std::string program;
    int timeout_ms = 60000;
    std::deque<hook_job> queue;
    size_t running = 0;  // programs of the worker that run
    bool stop = false;
    os_thread* worker = nullptr;
    os_event* wake = nullptr;
};
hook_state g_hook;

// The client address without the brackets of an IPv6 literal.
std::string bare_addr(const char* a) {
    std::string out;
    for (; a != nullptr && *a != '\0'; a++)
        if (*a != '[' && *a != ']') out += *a;
    return out;
}

void log_end(const std::string& program, const hook_run& r, int status, bool killed) {
    const int64_t ms = os_get_mono_ms() - r.start_ms;
    if (killed)
        ZL_LOG(LOG2_WARN, "tag", "upload_hook [%s] for [%s] ran longer than its time-out: killed after %" PRId64 " ms\n",
               program.c_str(), r.job.path.c_str(), ms);
    else
        ZL_LOG(status == 0 ? LOG2_INFO : LOG2_WARN, "tag",
               "upload_hook [%s] for [%s] of [%s] ended with status %d after %" PRId64 " ms\n", program.c_str(),
               r.job.path.c_str(), r.job.user.c_str(), status, ms);
}

// Starts a job's program; false after logging when it cannot start.
bool run_job(const std::string& program, hook_job&& job, std::vector<hook_run>* runs) {
    const char* argv[] = {program.c_str(), job.user.c_str(), job.path.c_str(), job.size.c_str(), job.addr.c_str(),
                          nullptr};
    const int64_t pid = os_spawn(argv);
    if (pid <= 0) {
        char buf[128];
        ZL_LOG(LOG2_ERR, "tag", "upload_hook [%s] for [%s] cannot start: %s\n", program.c_str(), job.path.c_str(),
               os_errno_str(static_cast<int>(-pid), buf, sizeof buf));
        return false;
    }
    runs->push_back(hook_run{pid, os_get_mono_ms(), std::move(job)});
    return true;
}

int worker_main(void*) {
    std::vector<hook_run> runs;
    while (true) {
        std::string program;
        int timeout_ms = 0;
        std::vector<hook_job> starts;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lk(g_hook.mu);
            stop = g_hook.stop;
            program = g_hook.program;
            timeout_ms = g_hook.timeout_ms;
            while (!stop && runs.size() + starts.size() < FTP_HOOK_RUN_MAX && !g_hook.queue.empty()) {
                starts.push_back(std::move(g_hook.queue.front()));
                g_hook.queue.pop_front();
            }
            g_hook.running = runs.size() + starts.size();
        }
        for (hook_job& j : starts) (void)run_job(program, std::move(j), &runs);
        for (size_t i = 0; i < runs.size();) {
            int status = 0;
            const int rc = os_spawn_wait(runs[i].pid, 0, &status);
            bool killed = false;
            if (rc == 0 && (stop || os_get_mono_ms() - runs[i].start_ms > timeout_ms)) {
                (void)os_spawn_kill(runs[i].pid);
                // SIGKILL cannot be held off: the program ends at once
                (void)os_spawn_wait(runs[i].pid, 5000, &status);
                killed = true;
            } else if (rc == 0) {
                i++;
                continue;
            }
            if (rc >= 0) log_end(program, runs[i], status, killed);
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
        }
        {
            std::lock_guard<std::mutex> lk(g_hook.mu);
            g_hook.running = runs.size();
            if (stop && runs.empty()) return 0;
        }
        if (runs.empty()) {
            (void)os_event_wait(g_hook.wake, kIdleMs);
            os_event_reset(g_hook.wake);
        } else {
            os_msleep(kPollMs);
        }
    }
}

}  // namespace

int ftpd_hook_start(const char* program, int timeout_ms) {
    ftpd_hook_stop();
    std::lock_guard<std::mutex> lk(g_hook.mu);
    g_hook.program.clear();
    g_hook.timeout_ms = timeout_ms < 1000 ? 1000 : timeout_ms;
    g_hook.stop = false;
    if (program == nullptr || program[0] == '\0') return 0;
    // no search of PATH: the administrator names the program exactly
    if (program[0] != '/') {
        ZL_LOG(LOG2_ERR, "tag", "upload_hook=[%s] is not an absolute path\n", program);
        return -1;
    }
    g_hook.program = program;
    return 0;
}

void ftpd_hook_stop() {
    os_thread* worker = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_hook.mu);
        g_hook.stop = true;
        if (!g_hook.queue.empty())
            ZL_LOG(LOG2_WARN, "tag", "upload_hook: %zu jobs not run at the stop\n", g_hook.queue.size());
        g_hook.queue.clear();
        worker = g_hook.worker;
        g_hook.worker = nullptr;
    }
    if (worker != nullptr) {
        os_event_set(g_hook.wake);
        (void)os_thread_wait_kill_exit(worker, -1, nullptr);
    }
    std::lock_guard<std::mutex> lk(g_hook.mu);
    g_hook.running = 0;
    if (g_hook.wake != nullptr) {
        os_event_free(g_hook.wake);
        g_hook.wake = nullptr;
    }
}

bool ftp_upload_hook_on() {
    std::lock_guard<std::mutex> lk(g_hook.mu);
    return !g_hook.program.empty();
}

bool ftpd_hook_queue(const char* user, const char* path, int64_t size, const char* addr) {
    std::lock_guard<std::mutex> lk(g_hook.mu);
    if (g_hook.program.empty() || g_hook.stop) return false;
    if (g_hook.queue.size() >= FTP_HOOK_QUEUE_MAX) {
        ZL_LOG(LOG2_WARN, "tag", "upload_hook: %zu jobs wait already, the one for [%s] is dropped\n",
               g_hook.queue.size(), path != nullptr ? path : "");
        return false;
    }
    // the worker starts with the first job, when the service already serves
    // as its account
    if (g_hook.worker == nullptr) {
        if (g_hook.wake == nullptr) g_hook.wake = os_event_malloc();
        if (g_hook.wake != nullptr) g_hook.worker = os_thread_init("ftp_hook", worker_main, nullptr, 0);
        if (g_hook.worker == nullptr) {
            ZL_LOG(LOG2_ERR, "tag", "upload_hook: the worker cannot start, the hook for [%s] is not run\n",
                   path != nullptr ? path : "");
            return false;
        }
    }
    g_hook.queue.push_back(hook_job{user != nullptr && user[0] != '\0' ? user : "anonymous",
                                    path != nullptr ? path : "", std::to_string(size < 0 ? 0 : size), bare_addr(addr)});
    os_event_set(g_hook.wake);
    return true;
}

size_t ftpd_hook_pending() {
    std::lock_guard<std::mutex> lk(g_hook.mu);
    return g_hook.queue.size() + g_hook.running;
}

void ftp_upload_hook(const ftp_session* ctx, const char* path, int64_t size) {
    // false when no hook is set: nothing to do
    (void)ftpd_hook_queue(ctx->user, path, size, ctx->peer_addr);
}
