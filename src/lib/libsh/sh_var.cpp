// The shell's own runtime variables and functions: info, memory, llog, dvar,
// log.level and the test functions kill, null, thread_except, stack_over and
// tlog.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_stdio.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/libsh.h"
#include "libsh/sh_imp.h"

namespace {

std::string duration_text(double seconds) {
    char buf[128];
    return str_duration(seconds, buf, sizeof buf);
}

// Builds the text as one key=value line per item. Free text goes through str_dump_quote, while
// numbers, flags, the version and the level name are written bare. The finished string is local,
// so app_text_dup makes the copy that is returned.
char* get_info() {
    const os_sys_info* si = os_sys_info_get();
    int64_t now = os_get_ms();
    std::string out;
    out += std::string("ver=") + (g_app.app_ver != nullptr ? g_app.app_ver : "") + "\n";
    out += "ver_date=" + str_dump_quote(g_app.app_ver_date) + "\n";
    // Both times are in milliseconds, so a start 90500 ms ago is passed on as 90.5 seconds.
    out += "start_time=" + str_dump_quote(duration_text(static_cast<double>(now - si->start_ms) / 1000.0).c_str()) + "\n";
    out += std::string("is_root=") + (os_is_root() ? "1" : "0") + "\n";
    out += std::string("log_level=") + log2_get_level_str(nullptr) + "\n";
    // no binary-record pipe is opened in this system
    out += "bsv_pipe_name=" + str_dump_quote("") + "\n";
    out += "cpu_endian=little\n";
    out += "os_info=" + str_dump_quote(os_get_info()) + "\n";
    // A 64-bit value has at most 16 hex digits, so 32 bytes hold it with its terminator.
    char hw[32];
    std::snprintf(hw, sizeof hw, "%llx", static_cast<unsigned long long>(os_get_hw_addr()));
    out += std::string("hw_info=") + hw + "\n";
    int64_t boot = os_get_boot_ms();
    // A boot time of zero or less counts as unknown and gives an uptime of 0 instead of the whole
    // span since the clock's zero point.
    double up = boot > 0 ? static_cast<double>(now - boot) / 1000.0 : 0.0;
    out += "os_start_time=" + str_dump_quote(duration_text(up).c_str()) + "\n";
    return app_text_dup(out);
}

char* get_memory() { return app_text_dup(os_mem_stat_str()); }

char* get_llog() {
    char buf[1024];
    size_t n = log2_get_last_lines(nullptr, buf, sizeof buf);
    // The string is built from the returned count, so the text in buf needs no terminator.
    return app_text_dup(std::string(buf, n));
}

char* get_dvar() {
    dvar_mgr* m = libsh_dvar_mgr();
    // Null when there is no manager. The dump is passed on as it comes, without the app_text_dup
    // step of the other getters.
    return m != nullptr ? dvar_mgr_dump(m) : nullptr;
}

// Returns 0 when the level name is accepted. Otherwise it returns -1 with a message in err, which
// must have room for DVAR_ERR_SIZE bytes.
int log_level_set(const char* value, char* err) {
    if (log2_set_level_str(nullptr, value) != 0) {
        str_snprintf(err, DVAR_ERR_SIZE, "invalid param [%s]\n", value);
        return -1;
    }
    return 0;
}

int log_level_get(char* buf, int size) {
    // Reads the level with the same null first argument that log_level_set uses, so a get reports
    // what a set changed. A negative size would turn into a huge bound in the cast.
    str_lcpy(buf, log2_get_level_str(nullptr), static_cast<size_t>(size));
    return 0;
}

// Ends the command's reply; does nothing without a context or an out_end callback. Handlers that
// bring down the process call it first, as they get no later chance.
void end_output(dbgsh_srv_ctx* ctx) {
    if (ctx != nullptr && ctx->out_end != nullptr) ctx->out_end(ctx->out);
}

int fn_kill(dbgsh_srv_ctx* ctx, int, char**) {
    ZL_LOG(LOG2_WARN, "mish", "user req exit!!\n");
    end_output(ctx);
    // _Exit runs no exit handlers or static destructors and need not flush stdio, so buffered
    // output of all open streams is written here.
    std::fflush(nullptr);
    std::_Exit(0);
}

int fn_null(dbgsh_srv_ctx* ctx, int, char**) {
    ZL_LOG(LOG2_WARN, "mish", "user req null=0 !!\n");
    end_output(ctx);
    // Faults on the thread that runs the command, whereas thread_except faults on a thread of its
    // own.
    os_raise_segv();
    return 0;
}

int panic_thread(void*) {
    ZL_LOG(LOG2_DBG, "mish", "==>\n");
    os_raise_segv();
    return 0;
}

int fn_thread_except(dbgsh_srv_ctx* ctx, int, char**) {
    ZL_LOG(LOG2_WARN, "mish", "test thread_panic\n");
    // The reply ends before the thread starts, since its fault may stop the process at any moment
    // afterwards.
    end_output(ctx);
    (void)os_thread_start_detached("panic_thread", panic_thread, nullptr, 0);
    return 0;
}

int stack_over_thread(void*) {
    ZL_LOG(LOG2_DBG, "mish", "stack_size=%d n_size=%d\n", 262144, 221184);
    ZL_LOG(LOG2_DBG, "mish", "<==\n");
    return 0;
}

int fn_stack_over(dbgsh_srv_ctx* ctx, int, char**) {
    ZL_LOG(LOG2_WARN, "mish", "stack_over pass!\n");
    end_output(ctx);
    (void)os_thread_start_detached("stack_over", stack_over_thread, nullptr, 262144);
    return 0;
}

int fn_tlog(dbgsh_srv_ctx* ctx, int, char**) {
    ZL_LOG(LOG2_VERB, "mish", "log_verb\n");
    ZL_LOG(LOG2_DBG, "mish", "log_debug\n");
    ZL_LOG(LOG2_INFO, "mish", "log_info\n");
    ZL_LOG(LOG2_NOTI, "mish", "log_notice\n");
    ZL_LOG(LOG2_WARN, "mish", "log_warn\n");
    ZL_LOG(LOG2_ERR, "mish", "log_error\n");
    // LOG2_NOEXIT is added because the handler must still end its output and return after a
    // critical message.
    ZL_LOG(LOG2_CRIT | LOG2_NOEXIT, "mish", "log_crit2\n");
    end_output(ctx);
    return 0;
}

dvar g_log_level = {"log.level", VALUE_TYPE_ENUM, LOG2_LEVEL_NAMES, "Set log output level", log_level_set,
                    log_level_get};

rvar g_rvars[] = {
    {"info", "View program running global info", get_info},
    {"memory", "View program memory stats", get_memory},
    {"llog", "show last log", get_llog},
    {"dvar", "View program Dynamic variable", get_dvar},
};

fvar g_fvars[] = {
    {"kill", "Execute exit() to exit the process", fn_kill},
    {"null", "null memory access exception", fn_null},
    {"thread_except", "Thread exception handling test", fn_thread_except},
    {"stack_over", "Test thread stack exceeded limit", fn_stack_over},
    {"tlog", "Test All log level output", fn_tlog},
};

}  // namespace

// Results of the add calls are dropped, so one failed registration does not keep the others from
// being tried.
void sh_var_register() {
    (void)libsh_dvar_add(&g_log_level);
    // The loop variable must be a reference: a copy would register the address of a local that is
    // gone after the iteration.
    for (rvar& v : g_rvars) (void)libsh_rvar_add(&v);
    for (fvar& f : g_fvars) (void)libsh_fvar_add(&f);
}
