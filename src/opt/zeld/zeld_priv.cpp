// zeld's identity, the runtime-settings table behind "-s", the one-shot step
// and the single-instance guard.
#include "opt/zeld/zeld_priv.h"

#include "libftpd/ftpd_conf.h"
#include "libnet/net_open.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"
#include "libpal/tframe/app_frame.h"
#include "liblog/log2.h"
#include "libssl/ssl.h"
#include "opt/zeld/zeld_action.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Targets of the one-shot rows of the settings table.
struct zeld_actions {
    int create_user_pwd;
    int new_key_x509_file;
    int show_app_info;
    char* update_check_url;
    int update_stability_minute;
    char* if_url;
    char* of_file;
    char* new_wconf;
    char* old_rconf;
    char* conf_file;
    char* conf_get_key;
    char* ver_cmp1;
    char* ver_cmp2;
    char* user_add;
    char* user_passwd;
    char* user_del;
    int user_list;
};

zeld_actions g_act{};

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
    {"user_add", &g_act.user_add, OS_OPT_KV_STR, nullptr},
    {"user_passwd", &g_act.user_passwd, OS_OPT_KV_STR, nullptr},
    {"user_del", &g_act.user_del, OS_OPT_KV_STR, nullptr},
    {"user_list", &g_act.user_list, OS_OPT_KV_INT, nullptr},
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
    {[] { return has(g_act.user_add); }, [] { return zeld_act_user_add(ftpd_conf.users_file, g_act.user_add); }},
    {[] { return has(g_act.user_passwd); },
     [] { return zeld_act_user_passwd(ftpd_conf.users_file, g_act.user_passwd); }},
    {[] { return has(g_act.user_del); }, [] { return zeld_act_user_del(ftpd_conf.users_file, g_act.user_del); }},
    {[] { return g_act.user_list != 0; }, [] { return zeld_act_user_list(ftpd_conf.users_file); }},
};

}  // namespace

// There is no break after a match: running a single action rests on app_quit not returning. The
// first two rows read ftpd_conf, so the configuration has to be loaded before this step.
int app_priv_opt_proc() {
    for (const zeld_action_row& a : g_actions)
        if (a.wanted()) app_quit(a.run());
    return 0;
}

namespace {

// What the single-instance guard found on one address of a listener.
enum class port_use { free, zeld, other, refused };

// The addresses a listener binds for this address text (as the FTP service
// does: each of a ";" or "," list, or the IPv4 and IPv6 wildcards).
std::vector<std::string> listener_addrs(const char* addrs) {
    std::vector<std::string> out;
    std::string all = addrs != nullptr ? addrs : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find_first_of(";,", start);
        if (end == std::string::npos) end = all.size();
        if (end > start) out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (out.empty()) out = {"0.0.0.0", "::"};
    return out;
}

// Binds and listens on addr:port the way a listener does (address reuse on)
// and closes the socket again. 0 when that worked, else the system's errno.
int probe_listen(const std::string& addr, int port) {
    os_ipaddr a{};
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, addr.c_str(), 0)) return EINVAL;
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    os_socket_t s = os_socket_init(OS_SOCKET_TYPE_TCP, os_ipaddr_family(&a));
    if (s == 0) return errno != 0 ? errno : EINVAL;
    (void)os_socket_ctrl(s, OS_SOCKET_CTRL_SET_REUSEADDR, 1);
    int e = 0;
    if (!os_socket_bind(s, &a) || !os_socket_listen(s, 1)) e = errno != 0 ? errno : EADDRINUSE;
    (void)os_socket_exit(s);
    return e;
}

// Whether what listens on addr:port answers as zeld does: its greeting
// "220 (zeld ..." or the 421 of its connection limits.
bool answers_as_zeld(const std::string& addr, int port) {
    std::string host = addr == "0.0.0.0" ? "127.0.0.1" : addr == "::" ? "::1" : addr;
    sock_connect_opts opts{};
    opts.timeout = 1000;
    verr_info err{};
    int64_t sock = sock_tcp_connect(host.c_str(), port, &opts, &err);
    ZL_LOG(LOG2_VERB, "tag", "sock_connect %s:%d sock=%p\n", host.c_str(), port,
           reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
    if (sock == 0) return false;
    std::string line;
    const int64_t deadline = os_get_mono_ms() + 1000;
    char buf[256];
    while (line.find('\n') == std::string::npos && line.size() < 512) {
        const int64_t left = deadline - os_get_mono_ms();
        if (left <= 0 || os_socket_wait(sock, OS_SOCKET_WAIT_READ, static_cast<int>(left)) <= 0) break;
        int n = os_socket_recv(sock, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    (void)os_socket_exit(sock);
    const std::string greeting = std::string("220 (") + (g_app.app_name != nullptr ? g_app.app_name : "zeld") + " ";
    return line.rfind(greeting, 0) == 0 || line.rfind("421 Too many connections", 0) == 0;
}

// Checks every address of one listener. The first address in use decides.
port_use check_listener(const char* what, const char* addrs, int port, bool greets) {
    const std::vector<std::string> list = listener_addrs(addrs);
    const bool wildcard = addrs == nullptr || addrs[0] == '\0';
    char reason[256];
    for (const std::string& addr : list) {
        const int e = probe_listen(addr, port);
        if (e == 0) continue;
        os_errno_str(e, reason, sizeof reason);
        if (e == EADDRINUSE) {
            if (greets && answers_as_zeld(addr, port)) return port_use::zeld;
            ZL_LOG(LOG2_ERR, "tag", "%s port [%d] on [%s] is taken by another program: %s\n", what, port,
                   addr.c_str(), reason);
            return port_use::other;
        }
        if (e == EACCES) {
            ZL_LOG(LOG2_ERR, "tag", "cannot listen on %s port [%d] on [%s]: %s\n", what, port, addr.c_str(), reason);
            return port_use::refused;
        }
        // an address this host lacks (IPv6 off): the listener skips it and
        // starts on the others, as it always did
        if (!wildcard)
            ZL_LOG(LOG2_WARN, "tag", "cannot listen on %s port [%d] on [%s]: %s\n", what, port, addr.c_str(),
                   reason);
    }
    return port_use::free;
}

}  // namespace

int app_priv_check_instance() {
    ZL_LOG(LOG2_VERB, "tag", "==>\n");
    // the plain port greets in clear: only there can a second zeld be told
    // from another program
    port_use use = port_use::free;
    int port = ftpd_conf.ftp_server_port;
    if (port >= 2) use = check_listener("ftp", ftpd_conf.ftp_server_addr, port, true);
    if (use == port_use::free && ftpd_conf.ftps_server_port >= 2) {
        port = ftpd_conf.ftps_server_port;
        use = check_listener("ftps", ftpd_conf.ftps_server_addr, port, false);
    }
    if (use == port_use::zeld) ZL_LOG(LOG2_ERR, "tag", "Can only run one instance, bind port=[%d] failed\n", port);
    return use == port_use::free ? 0 : -1;
}
