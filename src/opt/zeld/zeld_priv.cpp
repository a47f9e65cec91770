// zeld's identity, the runtime-settings table behind "-s", the one-shot step
// and the single-instance guard.
#include "opt/zeld/zeld_priv.h"

#include "libftpd/ftpd_conf.h"
#include "libnet/net_open.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/tframe/app_frame.h"
#include "liblog/log2.h"
#include "libssl/ssl.h"
#include "opt/zeld/zeld_action.h"

#include <cstdio>

namespace {

// Targets of the one-shot rows of the settings table.
struct zeld_actions {
    // The first three are switches: zero means not asked for, and a value other than zero selects
    // the action.
    int create_user_pwd;
    int new_key_x509_file;
    int show_app_info;
    // Text settings start as null, which means "not given". The test is for null alone, so an
    // empty string counts as given.
    char* update_check_url;
    // Only qualifies the update check; given without the URL it starts no action.
    int update_stability_minute;
    // This and the fields below form pairs, and an action runs only when both halves of its pair
    // are given.
    char* if_url;
    char* of_file;
    char* new_wconf;
    char* old_rconf;
    char* conf_file;
    char* conf_get_key;
    char* ver_cmp1;
    char* ver_cmp2;
};

zeld_actions g_act{};

// Each row ties a setting name to the address and kind of its target, and the row with the null
// name closes the list. Some targets lie in g_app, others in g_act. Note that "debug_server_port"
// writes shell_server_port. A new one-shot setting needs a field in zeld_actions, a row here and a
// row in g_actions.
os_opt_kv g_opt_table[] = {
    {"http_server_port", &g_app.http_server_port, OS_OPT_KV_INT, nullptr},
    {"debug_server_port", &g_app.shell_server_port, OS_OPT_KV_INT, nullptr},
    {"create_user_pwd", &g_act.create_user_pwd, OS_OPT_KV_INT, nullptr},
    {"new_key_x509_file", &g_act.new_key_x509_file, OS_OPT_KV_INT, nullptr},
    {"show_app_info", &g_act.show_app_info, OS_OPT_KV_INT, nullptr},
    {"update_check_url", &g_act.update_check_url, OS_OPT_KV_STR, nullptr},
    {"update_stability_minute", &g_act.update_stability_minute, OS_OPT_KV_INT, nullptr},
    {"if", &g_act.if_url, OS_OPT_KV_STR, nullptr},
    {"of", &g_act.of_file, OS_OPT_KV_STR, nullptr},
    {"new_wconf", &g_act.new_wconf, OS_OPT_KV_STR, nullptr},
    {"old_rconf", &g_act.old_rconf, OS_OPT_KV_STR, nullptr},
    {"conf_file", &g_act.conf_file, OS_OPT_KV_STR, nullptr},
    {"conf_get_key", &g_act.conf_get_key, OS_OPT_KV_STR, nullptr},
    {"ver_cmp1", &g_act.ver_cmp1, OS_OPT_KV_STR, nullptr},
    {"ver_cmp2", &g_act.ver_cmp2, OS_OPT_KV_STR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Must run before app_main, which works from g_app. The values set here are defaults: the two port
// fields are also targets of the settings table, so "-s" can replace them.
void zeld_identity_init() {
    g_app.app_name = "zeld";
    // Also handed to the update check as the program's own version, so it decides whether a
    // published version counts as newer.
    g_app.app_ver = "1.0.0.0";
    g_app.app_ver_num = 0x01000000;
    g_app.app_ver_date = "2024-7-18";
    g_app.app_desc = "DORVE FTP Server";
    g_app.app_notice = nullptr;
    g_app.app_conf_file = "zeld.ini";
    g_app.web_title = "ZELD Web Debug Tool";
    g_app.shell_prompt = "zeld>";
    g_app.shell_server_port = 12681;
    g_app.http_server_port = 12680;
    (void)app_str_set(&g_app.shell_server_addr, "127.0.0.1");
    (void)app_str_set(&g_app.http_server_addr, "127.0.0.1");
    g_app.opt_table = g_opt_table;
    g_app.require_root = 0;
    g_app.log_cmdline = 1;
    g_app.log_banner = 0;
    g_app.chdir_exe_dir = 1;
    // The two steps defined further down are reached through these pointers; main does not call
    // them itself.
    g_app.priv_opt_proc = app_priv_opt_proc;
    g_app.check_instance_proc = app_priv_check_instance;
}

namespace {

bool has(const char* text) { return text != nullptr; }

// The key and certificate files of the FTPS port, as configured.
int act_new_key_x509_file() {
    // The fallback names are relative, so they land in the directory current at the time of the
    // call.
    const char* key = ftpd_conf.ftps_key_file != nullptr ? ftpd_conf.ftps_key_file : "zeld.key";
    const char* crt = ftpd_conf.ftps_crt_file != nullptr ? ftpd_conf.ftps_crt_file : "zeld.crt";
    if (ssl_create_key_x509_file(key, crt) != 0) return 1;
    ZL_LOG(LOG2_INFO, "tag", "Certificate creation completed\n");
    return 0;
}

// The platform and processor this build runs on.
int act_show_app_info() {
    // Null names are printed as empty text, because a null argument for %s is undefined. Both
    // lines therefore appear in the output either way.
    const os_sys_info* si = os_sys_info_get();
    std::printf("plat=%s\n", si->os_name != nullptr ? si->os_name : "");
    std::printf("arch=%s\n", si->arch_name != nullptr ? si->arch_name : "");
    std::fflush(stdout);
    return 0;
}

// The one-shot actions in the order they are tried: the first whose
// settings are given runs and its result is the exit status.
struct zeld_action_row {
    // The test only reads g_act, so trying a row has no side effect. Lambdas without captures
    // convert to these plain function pointers.
    bool (*wanted)();
    int (*run)();
};

// Order decides when several settings are given: with create_user_pwd=1 and show_app_info=1 only
// the first runs. A half-given pair, such as conf_file without conf_get_key, matches no row and
// start-up goes on.
const zeld_action_row g_actions[] = {
    {[] { return g_act.create_user_pwd != 0; }, [] { return zeld_act_create_user_pwd(ftpd_conf.ini_path); }},
    {[] { return g_act.new_key_x509_file != 0; }, act_new_key_x509_file},
    {[] { return g_act.show_app_info != 0; }, act_show_app_info},
    {[] { return has(g_act.if_url) && has(g_act.of_file); },
     [] { return zeld_act_download(g_act.if_url, g_act.of_file); }},
    {[] { return has(g_act.new_wconf) && has(g_act.old_rconf); },
     [] { return zeld_act_conf_carry(g_act.new_wconf, g_act.old_rconf); }},
    {[] { return has(g_act.update_check_url); },
     [] { return zeld_act_update_check(g_act.update_check_url, g_act.update_stability_minute, g_app.app_ver); }},
    {[] { return has(g_act.conf_file) && has(g_act.conf_get_key); },
     [] { return zeld_act_conf_get_key(g_act.conf_file, g_act.conf_get_key); }},
    {[] { return has(g_act.ver_cmp1) && has(g_act.ver_cmp2); },
     [] { return zeld_act_ver_cmp(g_act.ver_cmp1, g_act.ver_cmp2); }},
};

}  // namespace

// There is no break after a match: running a single action rests on app_quit not returning. The
// first two rows read ftpd_conf, so the configuration has to be loaded before this step.
int app_priv_opt_proc() {
    for (const zeld_action_row& a : g_actions)
        if (a.wanted()) app_quit(a.run());
    return 0;
}

// Probes by connecting as a client and sends nothing, so whatever program listens on that port
// counts as a running instance.
int app_priv_check_instance() {
    ZL_LOG(LOG2_VERB, "tag", "==>\n");
    int port = ftpd_conf.ftp_server_port;
    if (port <= 1) port = ftpd_conf.ftps_server_port;
    sock_connect_opts opts{};
    // Bounds the wait, so a probe without an answer cannot hold up start-up.
    opts.timeout = 1000;
    verr_info err{};
    int64_t sock = sock_tcp_connect("127.0.0.1", port, &opts, &err);
    ZL_LOG(LOG2_VERB, "tag", "sock_connect 127.0.0.1:%d sock=%p\n", port,
           reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
    // Zero is the failure value here, and failure is the good case: nobody listens. That is why
    // the reason in err is not logged.
    if (sock != 0) {
        (void)os_socket_exit(sock);
        ZL_LOG(LOG2_ERR, "tag", "Can only run one instance, bind port=[%d] failed\n", port);
        return -1;
    }
    return 0;
}
