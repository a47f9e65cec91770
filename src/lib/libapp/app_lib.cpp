// The application library: the callbacks of this daemon for the generic
// frame, the configuration file, the start, wait and stop of the services,
// the signal stop and the reload.
#include "libapp/app_lib.h"
#include "libapp/app_pid.h"
#include "libapp/app_users.h"
#include "libapp/app_who.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libbsv/bsv.h"
#include "libbsv/bsv_log_udp.h"
#include "libbsvf/bsvf_log_cap.h"
#include "libconf/ini/conf.h"
#include "libdbg/dbg_http.h"
#include "libdbg/dbgsh.h"
#include "libftpd/ftpd.h"
#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_conf.h"
#include "libnet/sock_event.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_pipe.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"
#include "libpal/os/os_time.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/libsh.h"
#include "libssl/ssl.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log_file.h"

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
// The FTP service has served (its start went through): a stop drains it.
std::atomic<bool> g_served{false};
// How often the waiting thread looks at signals and stop requests.
constexpr int kWaitStepMs = 200;

char* conf_var_get() { return app_conf_dump(); }
char* status_var_get() { return app_who_status(); }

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

[[noreturn]] void usage_exit(int status) {
    app_baner();
    app_usage();
    std::exit(status);
}

// Reads the [debug] section. Once a file has been read, an absent key turns
// the debug service off: the built-in ports hold only without a file.
// A port of the [debug] section: absent or empty 0 (off), else a whole
// number from 0 to 65535. false after logging a value that is not one.
bool read_debug_port(conf_ctx* cf, const char* key, const char* path, int* out) {
    const char* text = conf_get_str(cf, key, "");
    long long v = 0;
    if (text == nullptr || text[0] == '\0') {
        *out = 0;
        return true;
    }
    if (conf_parse_int_strict(text, &v) && v >= 0 && v <= 65535) {
        *out = static_cast<int>(v);
        return true;
    }
    ZL_LOG(LOG2_ERR, "tag", "%s=[%s] is invalid (%s line %d): accepted 0 to 65535\n", key, text,
           path != nullptr ? path : "", conf_line(cf, "debug", std::strchr(key, ':') + 1));
    return false;
}

// Returns false when a port is not one (every key is still read).
bool read_debug_settings(conf_ctx* cf, const char* path) {
    bool ok = true;
    (void)app_str_set(&g_app.panic_dump_dir, conf_get_str(cf, "debug:panic_dump_dir", ""));
    (void)app_str_set(&g_app.debug_pipe_name, conf_get_str(cf, "debug:debug_pipe_name", ""));
    ok &= read_debug_port(cf, "debug:shell_server_port", path, &g_app.shell_server_port);
    (void)app_str_set(&g_app.shell_server_addr, conf_get_str(cf, "debug:shell_server_addr", ""));
    ok &= read_debug_port(cf, "debug:http_server_port", path, &g_app.http_server_port);
    (void)app_str_set(&g_app.http_server_addr, conf_get_str(cf, "debug:http_server_addr", ""));
    (void)app_str_set(&g_app.http_server_user, conf_get_str(cf, "debug:http_server_user", ""));
    (void)app_str_set(&g_app.http_server_pwd, conf_get_str(cf, "debug:http_server_pwd", ""));
    (void)app_str_set(&g_app.shell_server_passwd, conf_get_str(cf, "debug:shell_server_passwd", ""));
    (void)app_str_set(&g_app.debug_pipe_dir, conf_get_str(cf, "debug:debug_pipe_dir", OS_NAME_PIPE_DIR_DEFAULT));
    return ok;
}

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// path made absolute against the current working directory
std::string abs_from_cwd(const char* path) {
    if (path == nullptr || path[0] == '\0' || path[0] == '/') return or_empty(path);
    char cwd[4096];
    if (os_getcwd(cwd, sizeof cwd) != 0) return path;
    return std::string(cwd) + "/" + path;
}

// --- serving as run_as_user ----------------------------------------------
//
// The order of the start: everything that needs the rights zeld was started
// with is opened first (the log files at start-up; the listeners of the FTP
// service, the debug shell and the web page, the certificate and key), while
// the event thread is held so that no thread serves. Then the process
// changes to run_as_user for good, and only then do the threads that serve
// start (event thread, session workers, shell and web clients, the pipe
// server), inheriting the unprivileged account and the empty capability
// sets. The certificate and key are read again by name on a reload: they
// must be readable by run_as_user.

// The account the services run as, once looked up (run_as_prepare).
struct run_as_plan {
    bool change = false;  // os_run_as_drop runs after the listeners
    bool from_root = false;
    os_run_as who{};
};
run_as_plan g_run_as;

// The pause for threads of the start-up (a log target resolving its host)
// to end before the change, so that none keeps the starting rights.
constexpr int kDropWaitSteps = 40;
constexpr int kDropWaitStepMs = 50;

// Looks up run_as_user and run_as_group before anything is opened. False
// after logging the reason: the start ends.
bool run_as_prepare() {
    const char* user = or_empty(ftpd_conf.run_as_user);
    const char* group = or_empty(ftpd_conf.run_as_group);
    g_run_as = run_as_plan{};
    g_run_as.from_root = os_is_root();
    char why[512] = "";
    if (user[0] == '\0') {
        if (group[0] != '\0') {
            ZL_LOG(LOG2_ERR, "tag", "run_as_group=[%s] needs run_as_user\n", group);
            return false;
        }
        if (g_run_as.from_root) {
            ZL_LOG(LOG2_WARN, "tag",
                   "zeld serves as root (run_as_user is not set): every session can read and change every file "
                   "of this host\n");
            return true;
        }
        // an unprivileged start (the installed unit) still gives up the
        // capabilities it was handed once its listeners are open
        g_run_as.who.uid = os_getuid();
        g_run_as.who.gid = os_getgid();
        std::snprintf(g_run_as.who.user, sizeof g_run_as.who.user, "%u", g_run_as.who.uid);
        g_run_as.change = true;
        return true;
    }
    if (os_run_as_lookup(user, group, &g_run_as.who, why, sizeof why) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "run_as_user=[%s] run_as_group=[%s] error: %s\n", user, group, why);
        return false;
    }
    if (g_run_as.who.uid == 0) {
        ZL_LOG(LOG2_ERR, "tag", "run_as_user=[%s] is the superuser: name an unprivileged account\n", user);
        return false;
    }
    if (!g_run_as.from_root) {
        // an unprivileged process cannot become another account
        if (g_run_as.who.uid != os_getuid()) {
            ZL_LOG(LOG2_ERR, "tag",
                   "run_as_user=[%s] error: zeld runs as uid %u, not as root, and cannot change to uid %u\n", user,
                   os_getuid(), g_run_as.who.uid);
            return false;
        }
        if (group[0] != '\0' && g_run_as.who.gid != os_getgid()) {
            ZL_LOG(LOG2_ERR, "tag",
                   "run_as_group=[%s] error: zeld runs as gid %u, not as root, and cannot change to gid %u\n", group,
                   os_getgid(), g_run_as.who.gid);
            return false;
        }
        g_run_as.who.gid = os_getgid();
    }
    g_run_as.change = true;
    return true;
}

// A file the reload reads again by name that run_as_user cannot read.
void warn_unreadable(const char* key, const char* path) {
    if (path == nullptr || path[0] == '\0' || os_file_access(path, OS_ACCESS_R) == 0) return;
    ZL_LOG(LOG2_WARN, "tag",
           "%s [%s] is not readable by run_as_user [%s]: a reload (SIGHUP) will fail; make it readable by that "
           "user\n",
           key, path, or_empty(ftpd_conf.run_as_user));
}

// The change itself, after the listeners and files are open and before any
// thread serves. False after logging the reason: the start ends.
bool run_as_apply() {
    if (!g_run_as.change) return true;
    // a start-up thread still running would keep the starting rights
    for (int i = 0; i < kDropWaitSteps && os_proc_thread_count() > 1; ++i) os_msleep(kDropWaitStepMs);
    char why[512] = "";
    const os_run_as& who = g_run_as.who;
    if (os_run_as_drop(&who, why, sizeof why) != 0 || os_run_as_check(&who, g_run_as.from_root, why, sizeof why) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "run_as_user=[%s] uid=%u gid=%u: the change failed: %s\n",
               or_empty(ftpd_conf.run_as_user), who.uid, who.gid, why);
        return false;
    }
    if (g_run_as.from_root) {
        ZL_LOG(LOG2_INFO, "tag", "serving as run_as_user=[%s] uid=%u gid=%u, no capabilities\n", who.user, who.uid,
               who.gid);
        if (ftpd_conf.ftps_server_port >= 2 || ftpd_conf.ftps_explicit != 0) {
            warn_unreadable("ftps_crt_file", ftpd_conf.ftps_crt_file);
            warn_unreadable("ftps_key_file", ftpd_conf.ftps_key_file);
        }
        // the users file is read again by a reload too
        warn_unreadable("users_file", ftpd_conf.users_file);
    }
    return true;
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
                g_app.conf_path_given = 1;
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
    (void)app_users_register();
    (void)app_who_register();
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
    app_bsv_log_detach();
    pl_exit();
    return 0;
}

namespace {

const log2_bin_outputs k_bin_outputs = {bsvf_log_capture_open, bsvf_log_capture_size, bsvf_log_capture_close,
                                        bsv_log_udp_open, bsv_log_udp_close};

}  // namespace

void app_bsv_log_attach() {
    log2_set_bin_outputs(&k_bin_outputs);
    log2_set_record_hook(bsv_write_log);
}

void app_bsv_log_detach() {
    log2_set_record_hook(nullptr);
    log2_set_bin_outputs(nullptr);
    bsv_exit();
}

int app_conf_file_init(const char* path) {
    std::string why;
    conf_ctx* cf = conf_load_why(path, &why);
    if (cf == nullptr) {
        // a file named with -c is meant: the open defaults never stand in
        if (g_app.conf_path_given) {
            ZL_LOG(LOG2_ERR, "tag", "cannot read the configuration file [%s]: %s\n", or_empty(path), why.c_str());
            app_quit(1);
        }
        ZL_LOG(LOG2_DBG, "tag", "load [%s] error\n", or_empty(path));
        return -1;
    }
    bool ok = app_priv_conf_init(cf, path) == 0;
    ok &= read_debug_settings(cf, path);
    ok &= log2_conf_check(cf, path) == 0;
    // what none of the readers asked for is unknown to this version
    for (const char* section : {"zeld", "login", "debug"}) (void)conf_warn_unknown(cf, section);
    conf_close(cf);
    if (!ok) {
        ZL_LOG(LOG2_ERR, "tag", "the configuration file [%s] has errors (above): zeld does not start\n", path);
        app_quit(1);
    }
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
    app_conf_dump_str(out, "debug_pipe_dir", g_app.debug_pipe_dir != nullptr ? g_app.debug_pipe_dir
                                                                              : OS_NAME_PIPE_DIR_DEFAULT);
    app_conf_dump_str(out, "shell_server_passwd", or_empty(g_app.shell_server_passwd)[0] != '\0' ? "******" : "");
    out += log2_conf_dump(nullptr);
    return app_text_dup(out);
}

// The pipe directory and the shell's password, for the server and for the
// -e client alike.
void dbg_apply_settings() {
    if (g_app.debug_pipe_dir != nullptr && os_name_pipe_dir_set(g_app.debug_pipe_dir) != 0)
        ZL_LOG(LOG2_ERR, "tag", "debug_pipe_dir=[%s] is not an absolute path: [%s] is used\n", g_app.debug_pipe_dir,
               os_name_pipe_dir().c_str());
    debug_shell_server_set_passwd(g_app.shell_server_passwd);
    dbgcli_set_passwd(g_app.shell_server_passwd);
}

int app_dbg_pipe_start() {
    if (g_app.debug_pipe_name != nullptr && g_app.debug_pipe_name[0] != 0) {
        std::string url = std::string("pipe://./") + g_app.debug_pipe_name;
        g_pipe_srv = dbgsrv_open(url.c_str());
    }
    return 0;
}

int app_dbg_start() {
    dbg_apply_settings();
    if (g_app.shell_server_port != 0) {
        const char* addr = or_empty(g_app.shell_server_addr);
        // beyond loopback the shell needs its password: without one the
        // start fails rather than open the server to the network
        if (!dbgsh_addr_is_loopback(addr) && or_empty(g_app.shell_server_passwd)[0] == '\0') {
            ZL_LOG(LOG2_ERR, "tag",
                   "shell_server_addr=[%s] reaches beyond loopback: set shell_server_passwd in [debug] or a loopback "
                   "address\n",
                   addr);
            return -1;
        }
        if (debug_shell_server_init(addr, g_app.shell_server_port) != 0)
            ZL_LOG(LOG2_ERR, "tag", "debug_shell_server_init failed\n");
    }
    if (g_app.http_server_port != 0) {
        const char* addr = or_empty(g_app.http_server_addr);
        debug_http_server_set_conf(g_app.web_title, g_app.http_server_user, g_app.http_server_pwd, g_app.shell_prompt);
        if (debug_http_server_init(addr, g_app.http_server_port) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "debug_http_server_init failed\n");
        } else if (!dbgsh_addr_is_loopback(addr) &&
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
    dbg_apply_settings();
    return dbgcli_local_exec_cmd(pipe_name, port, cmd);
}

int app_start_server() {
    ZL_LOG(LOG2_VERB, "tag", "==>\n");
    if (!run_as_prepare()) return 1;
    if (app_pid_file_check(ftpd_conf.pid_file) != 0) return 1;
    // listeners and files first; no thread serves until sock_env_release
    sock_env_hold();
    if (app_dbg_start() != 0) {
        (void)app_stop_server();
        return 1;
    }
    g_ftpd = ftpd_start();
    if (g_ftpd == nullptr) return -1;
    // the listeners stand: the number file is written while the process
    // still has the rights of its start (it goes again if the start fails
    // from here)
    if (app_pid_file_write(ftpd_conf.pid_file) != 0) {
        (void)app_stop_server();
        return 1;
    }
    if (!run_as_apply()) {
        (void)app_stop_server();
        return 1;
    }
    if (sock_env_release() != 0) {
        (void)app_stop_server();
        return -1;
    }
    // the pipes are made by the account that serves, in its own directory
    (void)app_dbg_pipe_start();
    // the service serves: a daemon's starting process may exit with 0 now
    g_served = true;
    os_daemon_ready(0);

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

namespace {

// The drain of a stop ("zeld:drain_time"): no new sessions, the idle ones
// end, the running transfers get up to drain_time to finish. A SIGHUP
// meanwhile still reloads; a further SIGINT or SIGTERM cuts the drain short
// and the stop goes on at once (the sessions left end with it, status 0).
void drain_ftp() {
    if (g_ftpd == nullptr || !g_served || ftpd_conf.drain_time <= 0) return;
    // the stop signal that began the stop gave its default action back
    // (which would kill the process outright): hooked again for the drain
    if (g_app.sig_proc != nullptr) (void)app_sig_hook_install();
    const int64_t start = os_get_mono_ms();
    int left = ftpd_drain_begin(g_ftpd);
    int cut_by = 0;
    while (left > 0 && os_get_mono_ms() - start < ftpd_conf.drain_time) {
        const int64_t rest = ftpd_conf.drain_time - (os_get_mono_ms() - start);
        const int signo = app_sig_wait(static_cast<int>(std::min<int64_t>(rest, 100)));
        if (signo == APP_SIGHUP) {
            (void)app_reload();
        } else if (signo == APP_SIGINT || signo == APP_SIGTERM) {
            cut_by = signo;
            break;
        }
        left = ftpd_sessions(g_ftpd);
    }
    const long long ms = static_cast<long long>(os_get_mono_ms() - start);
    if (cut_by != 0)
        ZL_LOG(LOG2_INFO, "tag", "drain cut short after %lld ms by signal=%d: %d sessions left, stopped now\n", ms,
               cut_by, ftpd_sessions(g_ftpd));
    else if (left == 0)
        ZL_LOG(LOG2_INFO, "tag", "drain done after %lld ms: every session ended\n", ms);
    else
        ZL_LOG(LOG2_INFO, "tag", "drain time over after %lld ms: %d sessions left, stopped now\n", ms, left);
}

}  // namespace

int app_stop_server() {
    ZL_LOG(LOG2_DBG, "tag", "==>\n");
    if (g_app.stopped || g_stopping.exchange(1) != 0) return 0;
    // the number file stays while the process drains: it still serves
    drain_ftp();
    app_pid_file_remove();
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

namespace {

// Opens the log (or capture) file, the login file and the transfer log
// again by their names, for a rotation that renamed them away. -1 when one
// could not be opened (logged; it stays on its old file).
int reopen_files() {
    int rc = 0;
    char why[4400];
    if (log_file_reopen(why, sizeof why) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "%s: the old file stays in use\n", why);
        rc = -1;
    }
    if (ftpd_logs_reopen() != 0) rc = -1;
    return rc;
}

// The settings that may change while the service runs, read again from the
// configuration file: the log level (unless -l set it) and the rate limits.
int reload_settings() {
    const char* path = g_app.conf_path;
    if (path == nullptr || path[0] == '\0') return 0;
    std::string why;
    conf_ctx* cf = conf_load_why(path, &why);
    if (cf == nullptr) {
        // a file that was never there is no failure of the reload
        if (!g_app.conf_path_given && os_file_access(path, OS_ACCESS_EXISTS) != 0) return 0;
        ZL_LOG(LOG2_ERR, "tag", "reload: cannot read the configuration file [%s]: %s\n", path, why.c_str());
        return -1;
    }
    int rc = ftpd_conf_reload(cf, path);
    const char* level = conf_get(cf, "log", "level", "");
    if (or_empty(g_app.log_level_opt)[0] == '\0' && level != nullptr && level[0] != '\0' &&
        log2_ioctl_str(nullptr, LOG2_IOCTL_SET_LEVEL_STR, level) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "reload: log:level=[%s] is invalid\n", level);
        rc = -1;
    }
    conf_close(cf);
    return rc;
}

}  // namespace

int app_reload() {
    // one reload at a time: a SIGHUP and the shell's command may meet
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    // the files first, so that the records of the reload go to the new ones
    int rc = reopen_files();
    ZL_LOG(LOG2_INFO, "tag", "reload ==>\n");
    // every reload runs, also after one of them failed
    if (ftpd_tls_reload() != 0) rc = -1;
    if (ftpd_users_reload() != 0) rc = -1;
    if (reload_settings() != 0) rc = -1;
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
    // the log file is opened by the serving process only (app_log_open_files)
    (void)log_file_hold();
}

int app_log_open_files() {
    // files of the account the service will serve as are its own too (it
    // may have made them anew); an account that is not found ends the start
    // later, in run_as_prepare
    const char* user = ftpd_conf.run_as_user;
    os_run_as who{};
    char why[4400];
    if (user != nullptr && user[0] != '\0' &&
        os_run_as_lookup(user, ftpd_conf.run_as_group != nullptr ? ftpd_conf.run_as_group : "", &who, why,
                         sizeof why) == 0)
        os_file_own_uid_set(who.uid);
    if (log_file_start(why, sizeof why) == 0) return 0;
    ZL_LOG(LOG2_ERR, "tag", "%s\n", why);
    return -1;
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

const app_log_ops k_app_log_ops = {app_log_start, app_log_configure, app_log_set_level, app_log_open_files};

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
    app_bsv_log_attach();
    (void)app_opt_init(argc, argv);
    int rc = app_start_server();
    // a daemon whose start failed tells its starting process the status
    os_daemon_ready(rc);
    app_exit();
    return rc;
}
