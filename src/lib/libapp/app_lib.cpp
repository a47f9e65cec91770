// The application library: the callbacks of this daemon for the generic
// frame, the configuration file, the start, wait and stop of the services,
// the signal stop and the reload.
#include "libapp/app_lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "libconf/ini/conf.h"
#include "libdbg/dbg_http.h"
#include "libdbg/dbgsh.h"
#include "libftpd/ftpd.h"
#include "libftpd/ftpd_conf.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"
#include "libpal/os/os_time.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/libsh.h"
#include "libssl/ssl.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"

namespace {

// The running FTP service; set and cleared on the main thread.
ftpd_handle* g_ftpd = nullptr;
bool g_ftpd_lib = false;
// Makes the stop happen once even when the shell's exit command and a
// signal race.
std::atomic<int> g_stopping{0};
bool g_sh_lib = false;
// The shell's exit command asks for the stop; the waiting thread performs
// it (stopping the shell servers from one of their own sessions would wait
// for that session).
std::atomic<int> g_stop_req{0};
// Foreground: the console session has returned.
std::atomic<int> g_console_done{0};
// The named-pipe shell endpoint, when configured.
dbgsrv* g_pipe_srv = nullptr;
// How often the waiting thread looks at signals and stop requests.
constexpr int kWaitStepMs = 200;

char* conf_var_get() { return app_conf_dump(); }
char* status_var_get() { return app_text_dup(""); }

rvar g_conf_var = {"config", "View configuration parameters", conf_var_get};
rvar g_status_var = {"status", "Show the status of the program", status_var_get};

// One step of the wait. A stop request stops the services. SIGHUP runs the
// reload. A stop signal runs the signal stop, which ends the process; on the
// console's waiter (in_process false) it only stops the services, so that
// the main thread leaves the console and ends the process itself.
void wait_step(int ms, bool in_process) {
    int signo = app_sig_wait(ms);
    if (signo == APP_SIGHUP) {
        ZL_LOG(LOG2_INFO, "tag", "signal=%d: reload\n", signo);
        (void)app_reload();
    } else if (signo != 0) {
        if (in_process && g_app.sig_proc != nullptr) {
            g_app.sig_proc(signo);
        } else if (signo == APP_SIGINT || signo == APP_SIGTERM) {
            ZL_LOG(LOG2_DBG, "tag", "signal=%d\n", signo);
            ZL_LOG(LOG2_DBG, "tag", "stop_server ==>\n");
            (void)app_stop_server();
        }
    }
    if (g_stop_req.load() != 0 && !g_app.stopped) (void)app_stop_server();
}

// Foreground: signals and stop requests are handled here while the main
// thread runs the console. When the services stop while the console still
// waits in the line editor (a stop from another session, a signal), the
// process ends from here.
int waiter_thread(void*) {
    while (!g_app.stopped) wait_step(kWaitStepMs, false);
    for (int i = 0; i < 10 && g_console_done.load() == 0; ++i) os_msleep(100);
    if (g_console_done.load() == 0) app_quit(0);
    return 0;
}

// The console's idle hook: the console ends once the services stopped.
int console_idle() { return g_app.stopped ? 1 : 0; }

// Tells whether every address of a listener text is a loopback address.
bool loopback_only(const char* addrs) {
    if (addrs == nullptr || addrs[0] == '\0') return false;
    std::string all(addrs);
    size_t start = 0;
    bool any = false;
    while (start <= all.size()) {
        size_t end = all.find_first_of(";,", start);
        if (end == std::string::npos) end = all.size();
        std::string a = all.substr(start, end - start);
        if (!a.empty()) {
            any = true;
            bool lo = a.rfind("127.", 0) == 0 || a == "::1" || a == "[::1]" || a == "localhost";
            if (!lo) return false;
        }
        start = end + 1;
    }
    return any;
}

[[noreturn]] void usage_exit(int status) {
    app_baner();
    app_usage();
    std::exit(status);
}

// Reads the [debug] section. Once a file has been read, an absent key turns
// the debug service off: the built-in ports hold only without a file.
void read_debug_settings(conf_ctx* cf) {
    (void)app_str_set(&g_app.panic_dump_dir, conf_get_str(cf, "debug:panic_dump_dir", ""));
    (void)app_str_set(&g_app.debug_pipe_name, conf_get_str(cf, "debug:debug_pipe_name", ""));
    g_app.shell_server_port = conf_get_int(cf, "debug:shell_server_port", 0);
    (void)app_str_set(&g_app.shell_server_addr, conf_get_str(cf, "debug:shell_server_addr", ""));
    g_app.http_server_port = conf_get_int(cf, "debug:http_server_port", 0);
    (void)app_str_set(&g_app.http_server_addr, conf_get_str(cf, "debug:http_server_addr", ""));
    (void)app_str_set(&g_app.http_server_user, conf_get_str(cf, "debug:http_server_user", ""));
    (void)app_str_set(&g_app.http_server_pwd, conf_get_str(cf, "debug:http_server_pwd", ""));
}

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// path made absolute against the current working directory
std::string abs_from_cwd(const char* path) {
    if (path == nullptr || path[0] == '\0' || path[0] == '/') return or_empty(path);
    char cwd[4096];
    if (os_getcwd(cwd, sizeof cwd) != 0) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

int app_opt_proc(int argc, char** argv) {
    const char* arg = nullptr;
    int c;
    while ((c = app_getopt(argc, argv, "c:o:l:dqpiue:vhs:w", &arg)) != -1) {
        switch (c) {
            case 'c':
                // The process changes to its executable's directory before it
                // reads the file: a relative name is taken from where the
                // user started it, not silently looked up somewhere else.
                (void)app_str_set(&g_app.conf_path, abs_from_cwd(arg).c_str());
                break;
            case 'o':
                (void)app_str_set(&g_app.log_file_opt, arg);
                break;
            case 'l':
                (void)app_str_set(&g_app.log_level_opt, arg);
                break;
            case 'd':
                g_app.daemon = 1;
                break;
            case 'q':
                g_app.quiet = 1;
                break;
            case 'p':
                g_app.dump_conf = 1;
                break;
            case 'e':
                (void)app_str_set(&g_app.exec_cmd, arg);
                break;
            case 's':
                // a bad setting is logged and parsing goes on
                (void)os_opt_kv_get(g_app.opt_table, arg);
                break;
            case 'v':
                std::printf("%s\n", or_empty(g_app.app_ver));
                std::fflush(stdout);
                std::exit(0);
            case 'h':
                usage_exit(0);
            default:
                // -i, -u, -w and anything unknown
                usage_exit(1);
        }
    }
    return 0;
}

int app_lib_init() {
    ZL_LOG(LOG2_VERB, "tag", "==>\n");
    (void)pl_init();
    // the TLS hooks of the stream object (FTPS sessions, outbound "tcps" and
    // "https" connections)
    (void)libssl_init();
    (void)libsh_init();
    g_sh_lib = true;
    (void)libsh_rvar_add(&g_conf_var);
    (void)libsh_rvar_add(&g_status_var);
    (void)alias_set("st", "show status");
    (void)alias_set("sr", "show rule");
    libsh_set_exit_proc(app_request_stop);
    libsh_set_reload_proc(app_reload);
    debug_shell_init(g_app.shell_prompt);
    (void)debug_bsv_pipe_srv_init(g_app.app_name);
    int rc = libftpd_init();
    g_ftpd_lib = rc == 0;
    if (rc != 0) ZL_LOG(LOG2_ERR, "tag", "libftpd_init failed\n");
    ZL_LOG(LOG2_VERB, "tag", "<==\n");
    return rc == 0 ? 0 : -1;
}

int app_lib_exit() {
    ZL_LOG(LOG2_VERB, "tag", "==>\n");
    if (g_ftpd_lib) {
        (void)libftpd_exit();
        g_ftpd_lib = false;
    }
    if (g_sh_lib) {
        debug_bsv_pipe_srv_exit();
        (void)libsh_exit();
        g_sh_lib = false;
    }
    libssl_exit();
    ZL_LOG(LOG2_DBG, "tag", "<==\n");
    os_thread_name_del();
    log2_exit(nullptr);
    pl_exit();
    return 0;
}

int app_conf_file_init(const char* path) {
    conf_ctx* cf = conf_load(path);
    if (cf == nullptr) {
        ZL_LOG(LOG2_DBG, "tag", "load [%s] error\n", or_empty(path));
        return -1;
    }
    (void)app_priv_conf_init(cf, path);
    read_debug_settings(cf);
    conf_close(cf);
    return 0;
}

char* app_conf_dump() {
    std::string out;
    char* ftp = ftpd_conf_dump();
    if (ftp != nullptr) out += ftp;
    delete[] ftp;
    app_conf_dump_str(out, "panic_dump_dir", g_app.panic_dump_dir);
    app_conf_dump_str(out, "debug_pipe_name", g_app.debug_pipe_name);
    app_conf_dump_int(out, "debug_server_port", g_app.shell_server_port);
    app_conf_dump_str(out, "debug_server_addr", g_app.shell_server_addr);
    app_conf_dump_int(out, "http_server_port", g_app.http_server_port);
    app_conf_dump_str(out, "http_server_addr", g_app.http_server_addr);
    out += log2_conf_dump(nullptr);
    return app_text_dup(out);
}

int app_dbg_start() {
    if (g_app.debug_pipe_name != nullptr && g_app.debug_pipe_name[0] != 0) {
        std::string url = std::string("pipe://./") + g_app.debug_pipe_name;
        g_pipe_srv = dbgsrv_open(url.c_str());
    }
    if (g_app.shell_server_port != 0) {
        const char* addr = or_empty(g_app.shell_server_addr);
        if (debug_shell_server_init(addr, g_app.shell_server_port) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "debug_shell_server_init failed\n");
        } else if (!loopback_only(addr)) {
            // the shell has no login of its own
            ZL_LOG(LOG2_WARN, "tag",
                   "debug shell listens on [%s]:%d without login: anyone who reaches this port can run commands "
                   "and stop the server\n",
                   addr, g_app.shell_server_port);
        }
    }
    if (g_app.http_server_port != 0) {
        const char* addr = or_empty(g_app.http_server_addr);
        debug_http_server_set_conf(g_app.web_title, g_app.http_server_user, g_app.http_server_pwd, g_app.shell_prompt);
        if (debug_http_server_init(addr, g_app.http_server_port) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "debug_http_server_init failed\n");
        } else if (!loopback_only(addr) &&
                   (or_empty(g_app.http_server_user)[0] == '\0' || or_empty(g_app.http_server_pwd)[0] == '\0')) {
            // without both credentials the page asks for none
            ZL_LOG(LOG2_WARN, "tag",
                   "web debug listens on [%s]:%d without login: anyone who reaches this port can run commands "
                   "and stop the server\n",
                   addr, g_app.http_server_port);
        }
    }
    return 0;
}

int app_request_stop() {
    g_stop_req = 1;
    return 0;
}

int app_console_loop() {
    dbgsh_srv_ctx ctx{};
    net nc{};
    if (dbgsh_srv_ctx_init(&ctx, &nc, DBGSH_MODE_STDIO, 0) != 0) return -1;
    debug_shell_set_idle_proc(console_idle);
    int rc = dbgsh_srv_imp(&ctx);
    debug_shell_set_idle_proc(nullptr);
    return rc;
}

int app_shell_connet_cmd(const char* pipe_name, int port, const char* cmd, int /*flags*/) {
    return dbgcli_local_exec_cmd(pipe_name, port, cmd);
}

int app_start_server() {
    ZL_LOG(LOG2_VERB, "tag", "==>\n");
    (void)app_dbg_start();
    g_ftpd = ftpd_start();
    if (g_ftpd == nullptr) return -1;

    if (g_app.daemon) ZL_LOG(LOG2_DBG, "tag", "run_as_daemon loop...\n");
    os_thread* waiter = nullptr;
    if (!g_app.daemon && g_app.shell_stdio_loop != nullptr)
        waiter = os_thread_init("app_wait", waiter_thread, nullptr, 0);
    if (waiter != nullptr) {
        (void)g_app.shell_stdio_loop();
        g_console_done = 1;
        // The console may end before the service (quit, end of input): the
        // service goes on until exit from another session or a signal.
        if (!g_app.stopped) ZL_LOG(LOG2_INFO, "tag", "console closed, service keeps running\n");
        while (!g_app.stopped) os_msleep(kWaitStepMs);
        (void)os_thread_wait_kill_exit(waiter, -1, nullptr);
    } else {
        // steps of a fraction of a second, so that a stop from another
        // thread is seen
        while (!g_app.stopped) wait_step(kWaitStepMs, true);
    }
    ZL_LOG(LOG2_VERB, "tag", "<==\n");
    return 0;
}

int app_stop_server() {
    ZL_LOG(LOG2_DBG, "tag", "==>\n");
    if (g_app.stopped || g_stopping.exchange(1) != 0) return 0;
    if (g_ftpd != nullptr) {
        ftpd_stop(g_ftpd);
        g_ftpd = nullptr;
    }
    if (g_pipe_srv != nullptr) {
        (void)dbgsrv_close(g_pipe_srv);
        g_pipe_srv = nullptr;
    }
    debug_shell_server_exit();
    dbg_http_server_stop();
    g_app.stopped = 1;
    return 0;
}

int app_reload() {
    // one reload at a time: a SIGHUP and the shell's command may meet
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    ZL_LOG(LOG2_INFO, "tag", "reload ==>\n");
    // every reload runs, also after one of them failed
    int rc = 0;
    if (ftpd_tls_reload() != 0) rc = -1;
    if (rc == 0)
        ZL_LOG(LOG2_INFO, "tag", "reload done\n");
    else
        ZL_LOG(LOG2_ERR, "tag", "reload failed\n");
    return rc;
}

void app_sig_handler(int signo) {
    ZL_LOG(LOG2_DBG, "tag", "signal=%d\n", signo);
    if (signo == APP_SIGHUP) {
        (void)app_reload();
        return;
    }
    if (signo == APP_SIGINT || signo == APP_SIGTERM) {
        ZL_LOG(LOG2_DBG, "tag", "stop_server ==>\n");
        (void)app_stop_server();
        app_exit();
        std::fflush(stdout);
        std::exit(0);
    }
}

namespace {

// The frame's log steps (app_log_ops), done here where the log core's
// control belongs.
void app_log_start() {
    (void)log2_ioctl_str(nullptr, LOG2_IOCTL_SET_LEVEL_STR, "info");
    (void)log2_ioctl_str(nullptr, LOG2_IOCTL_SET_FLAGS_STR, "time|tid|func");
}

void app_log_configure(const char* conf_path, const char* log_file, const char* level) {
    if (conf_path != nullptr) (void)log2_init_imp("ini_file", conf_path, nullptr);
    if (log_file != nullptr) {
        (void)log2_ioctl_str(nullptr, LOG2_IOCTL_FILE_OPEN, log_file);
        (void)log2_ioctl_int(nullptr, LOG2_IOCTL_FILE_ON, 1);
    }
    if (level != nullptr) (void)log2_ioctl_str(nullptr, LOG2_IOCTL_SET_LEVEL_STR, level);
}

void app_log_set_level(const char* name) { (void)log2_ioctl_str(nullptr, LOG2_IOCTL_SET_LEVEL_STR, name); }

const app_log_ops k_app_log_ops = {app_log_start, app_log_configure, app_log_set_level};

}  // namespace

int app_main(int argc, char** argv) {
    g_app.opt_proc = app_opt_proc;
    g_app.lib_init_proc = app_lib_init;
    g_app.conf_init_proc = app_conf_file_init;
    g_app.conf_dump_proc = app_conf_dump;
    g_app.sig_proc = app_sig_handler;
    g_app.lib_exit_proc = app_lib_exit;
    g_app.shell_stdio_loop = app_console_loop;
    g_app.shell_connet_cmd = app_shell_connet_cmd;
    g_app.log_ops = &k_app_log_ops;
    (void)app_opt_init(argc, argv);
    int rc = app_start_server();
    app_exit();
    return rc;
}
