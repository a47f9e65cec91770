// The generic application frame: start-up order, banner, usage, the signal
// hooks and the process end.
#include "libpal/tframe/app_frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_getopt.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_sig.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"
#include "libpal/string/str_util.h"
#include "liblog/log2.h"

app_info g_app{};

static_assert(APP_SIGINT == OS_SIGINT && APP_SIGTERM == OS_SIGTERM && APP_SIGHUP == OS_SIGHUP, "signal numbers");

namespace {

constexpr size_t k_cmdline_max = 4096;
constexpr size_t k_banner_max = 256;

void free_text(char** p) {
    delete[] *p;
    *p = nullptr;
}

void free_secret(char** p) {
    if (*p != nullptr) os_mem_wipe(*p, std::strlen(*p));
    free_text(p);
}


void join_cmdline(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        if (i > 0) line += ' ';
        line += argv[i];
    }
    if (line.size() > k_cmdline_max - 1) line.resize(k_cmdline_max - 1);
    (void)app_str_set(&g_app.cmdline, line.c_str());
}

void check_identity() {
    // a missing identity field is reported but start-up goes on
    auto check = [](bool ok, const char* expr) {
        if (!ok) {
            ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", expr);
            assert_dump_stack();
        }
    };
    check(g_app.app_name != nullptr, "g_app.app_name!=NULL");
    check(g_app.app_desc != nullptr, "g_app.app_desc!=NULL");
    check(g_app.app_ver != nullptr, "g_app.app_ver!=NULL");
    check(g_app.app_ver_date != nullptr, "g_app.app_ver_date!=NULL");
}

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

int app_sig_hook_install() { return os_sig_install(); }

void app_quit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    app_exit();
    std::exit(status);
}

int app_str_set(char** dst, const char* src) {
    char* copy = src != nullptr ? app_text_dup(src) : nullptr;
    free_text(dst);
    *dst = copy;
    return src != nullptr && copy == nullptr ? -1 : 0;
}

char* app_text_dup(std::string_view text) {
    char* out = new (std::nothrow) char[text.size() + 1];
    if (out == nullptr) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(text.size() + 1));
        return nullptr;
    }
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void app_conf_dump_str(std::string& out, const char* key, const char* value) {
    out += key;
    out += '=';
    out += str_dump_quote(value);
    out += '\n';
}

void app_conf_dump_int(std::string& out, const char* key, long long value) {
    out += key;
    out += '=';
    out += std::to_string(value);
    out += '\n';
}

void app_usage() {
    std::fprintf(stderr,
                 "Usage: %s [opt] [arguments] ...\n\t-c [config_file]  set config file\n\t-p dump current config\n"
                 "\t-s [list|key=val] Set configuration options\n\t-e [\"cmd;...\"] execute string 'cmd'\n"
                 "\t-v show version\n\t-q Do not display the startup banner and copyright message\n"
                 "\t-d Run as a daemon\n\t-o [log_file]     set output log file\n"
                 "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n\t-h display this help\n",
                 or_empty(g_app.app_name));
    std::fflush(stderr);
}

void app_baner_line(char* out, size_t size) {
    const os_sys_info* si = os_sys_info_get();
    std::snprintf(out, size, "%s-%s-%s v%s (%s) - %s", or_empty(g_app.app_name), or_empty(si->os_name),
                  or_empty(si->arch_name), or_empty(g_app.app_ver), or_empty(g_app.app_ver_date),
                  or_empty(g_app.app_desc));
}

void app_baner() {
    char line[k_banner_max];
    app_baner_line(line, sizeof line);
    if (g_app.daemon || g_app.log_banner) {
        ZL_LOG(LOG2_DBG, "pal", "%s\n", line);
        if (g_app.log_cmdline) {
            ZL_LOG(LOG2_DBG | LOG2_BSVNET, "pal", "cmdline=[%s] os=[%s]\n", or_empty(g_app.cmdline), or_empty(os_get_info()));
        }
    }
    if (!g_app.quiet) {
        std::fprintf(stderr, "%s\n", line);
        if (g_app.app_notice != nullptr) std::fprintf(stderr, "%s\n", g_app.app_notice);
        if (g_app.daemon) std::fputs("daemon startup is complete, press any key to continue\n", stderr);
        std::fflush(stderr);
    }
}

int app_init_env() {
    if (g_app.sig_proc != nullptr) (void)app_sig_hook_install();

    char dir[PL_MAX_PATH];
    if (os_exe_get_dir(dir, sizeof dir) == 0) {
        (void)app_str_set(&g_app.exe_dir, dir);
        if (g_app.chdir_exe_dir) {
            if (int rc = os_chdir(dir); rc != 0) {
                errno = -rc;
                ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "os_chdir(%s) error: ", dir);
            }
        }
    }

    if (g_app.log_ops != nullptr) g_app.log_ops->start();

    if (g_app.conf_path == nullptr) {
        if (g_app.app_conf_file == nullptr) {
            ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", "g_app.app_conf_file!=NULL");
            assert_dump_stack();
        } else {
            char path[PL_MAX_PATH];
            std::snprintf(path, sizeof path, "%s%c%s", or_empty(g_app.exe_dir), '/', g_app.app_conf_file);
            (void)app_str_set(&g_app.conf_path, path);
        }
    }
    if (g_app.log_ops != nullptr) g_app.log_ops->configure(g_app.conf_path, g_app.log_file_opt, g_app.log_level_opt);
    return 0;
}

int app_opt_set() {
    // a file named with -c is read as named (conf_init_proc refuses it when
    // it cannot be); only the derived path falls back to the bare name
    if (!g_app.conf_path_given && (g_app.conf_path == nullptr || os_file_access(g_app.conf_path, OS_ACCESS_EXISTS) != 0)) {
        ZL_LOG(LOG2_VERB, "pal", "Load default %s\n", or_empty(g_app.app_conf_file));
        (void)app_str_set(&g_app.conf_path, g_app.app_conf_file);
    }
    if (g_app.conf_init_proc != nullptr && g_app.conf_path != nullptr) (void)g_app.conf_init_proc(g_app.conf_path);
    (void)os_opt_kv_apply(g_app.opt_table);
    return 0;
}

int app_opt_init(int argc, char** argv) {
    (void)pl_init();
    (void)os_thread_name_set("main");
    check_identity();
    if (g_app.app_ver != nullptr) os_panic_set_app_ver(g_app.app_ver);
    join_cmdline(argc, argv);
    if (g_app.opt_proc == nullptr) return 0;
    (void)g_app.opt_proc(argc, argv);

    (void)app_init_env();
    if (g_app.lib_init_proc != nullptr) (void)g_app.lib_init_proc();
    (void)app_opt_set();
    app_baner();

    if (g_app.dump_conf) {
        if (g_app.conf_dump_proc == nullptr) {
            ZL_LOG(LOG2_ERR, "pal", "g_app.conf_dump_proc = NULL!\n");
            app_quit(0);
        }
        char* text = g_app.conf_dump_proc();
        if (text != nullptr) std::fputs(text, stdout);
        delete[] text;
        app_quit(0);
    }
    if (g_app.exec_cmd != nullptr) {
        if (g_app.log_ops != nullptr) g_app.log_ops->set_level("info");
        if (g_app.shell_connet_cmd == nullptr) {
            ZL_LOG(LOG2_ERR, "pal", "g_app.shell_connet_cmd = NULL!\n");
            app_quit(1);
        }
        (void)g_app.shell_connet_cmd(g_app.debug_pipe_name, g_app.shell_server_port, g_app.exec_cmd, 0);
        app_quit(0);
    }

    if (g_app.priv_opt_proc != nullptr) (void)g_app.priv_opt_proc();
    if (g_app.check_instance_proc != nullptr && g_app.check_instance_proc() < 0) app_quit(1);
    // only the serving process writes the log files
    if (g_app.log_ops != nullptr && g_app.log_ops->open_files != nullptr && g_app.log_ops->open_files() != 0)
        app_quit(1);

    if (g_app.require_root && !os_is_root()) {
        ZL_LOG(LOG2_WARN, "pal", "%s privileges are required to run the program\n", "root");
    }
    if (g_app.panic_dump_dir != nullptr && g_app.panic_dump_dir[0] != 0) {
        if (g_app.panic_dump_dir[0] != '/' && g_app.exe_dir != nullptr) {
            std::string abs = std::string(g_app.exe_dir) + "/" + g_app.panic_dump_dir;
            (void)app_str_set(&g_app.panic_dump_dir, abs.c_str());
        }
        (void)os_painc_set_dump_dir(g_app.panic_dump_dir, or_empty(g_app.app_name));
    }
    if (g_app.daemon) {
        if (os_daemonize() != 0) app_quit(1);
        (void)os_thread_name_set("main");
    }
    return 0;
}

int app_sig_wait(int timeout_ms) { return os_sig_wait(timeout_ms); }

int app_getopt(int argc, char** argv, const char* optstring, const char** arg) {
    return os_getopt(argc, argv, optstring, arg);
}

void app_exit() {
    if (g_app.lib_exit_proc != nullptr) (void)g_app.lib_exit_proc();
    os_opt_kv_free(g_app.opt_table);
    for (char** p : {&g_app.cmdline, &g_app.conf_path, &g_app.log_file_opt, &g_app.log_level_opt, &g_app.exec_cmd,
                     &g_app.exe_dir, &g_app.panic_dump_dir, &g_app.debug_pipe_name, &g_app.shell_server_addr,
                     &g_app.http_server_addr, &g_app.http_server_user, &g_app.debug_pipe_dir}) {
        free_text(p);
    }
    free_secret(&g_app.http_server_pwd);
    free_secret(&g_app.shell_server_passwd);
    if (pl_is_init()) {
        os_thread_name_del();
        pl_exit();
    }
    os_sig_exit();
}
