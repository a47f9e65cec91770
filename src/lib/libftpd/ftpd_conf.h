// The FTP server's process-wide settings record `ftpd_conf`: its library
// values, the loader that reads it from the configuration file
// (app_priv_conf_init), the credential character rule and the settings dump.
//
// Thread safety: ftpd_conf is written only on the main thread during start-up
// (ftpd_conf_lib_init, app_priv_conf_init, ftpd_start's start values) and at
// shutdown (ftpd_conf_exit). While the service runs it is read without a lock
// by every session thread and must not change, but for the rate limits,
// which a reload (ftpd_conf_reload) stores atomically.
#ifndef ZELD_LIBFTPD_FTPD_CONF_H
#define ZELD_LIBFTPD_FTPD_CONF_H

#include <cstdint>

struct conf_ctx;
struct ssl_srv_opts;

// The FTP settings. Texts are owned copies (allocated with ftpd_conf_str_set)
// or null ("none") until a value is given; ftpd_conf_exit frees them.
struct ftpd_conf_t {
    char* ver;                     // version text of the greeting
    char* name;                    // program name of the greeting
    char* ini_path;                // configuration file read at start-up
    char* ftp_server_addr;         // plain listener address; "" means all addresses
    int32_t ftp_server_port;       // plain port; below 2 means no plain listener
    char* ftps_server_addr;        // implicit-TLS listener address
    int32_t ftps_server_port;      // implicit-TLS port; below 2 means none
    char* ftps_key_file;           // private key file of the TLS listener
    char* ftps_crt_file;           // certificate file of the TLS listener
    int32_t ftps_explicit;         // 1: AUTH TLS on the plain port (explicit FTPS)
    int32_t ftps_required;         // 1: USER and PASS only on a TLS control connection
    int32_t ftps_data_required;    // 1: TLS control connections move data only after PROT P
    char* tls_session_reuse;       // data-connection resumption: "off", "prefer", "require"
    char* tls_min_version;         // lowest TLS version offered: "1.2" or "1.3"
    char* tls_ciphers;             // TLS 1.2 suites, OpenSSL's list syntax; "" the built-in list
    char* tls_ciphersuites;        // TLS 1.3 suites; "" the standard ones
    char* user;                    // the one account; "" means anonymous access
    char* passwd;                  // its password (never logged or dumped)
    char* root_dir;                // served root: "/" the whole host, else sessions are confined to it
    int32_t readonly;              // non-zero refuses every changing command
    int32_t max_clients;           // most sessions at once; 0 no limit
    int32_t login_fail_count;      // failures before an address is locked out
    int32_t login_fail_wait_m;     // lock-out time in minutes
    int32_t read_timeout;          // data read/write time-out, ms
    int32_t idle_session_timeout;  // idle session time-out, ms; 0 never
    uint32_t upload_max_rate;      // bytes per second; 0 no limit
    uint32_t download_max_rate;    // bytes per second; 0 no limit
    int32_t passive_begin_port;    // first port of the passive range
    int32_t passive_end_port;      // last port of the passive range
    char* login_file;              // login file ("" none)
    int32_t login_file_size;       // size limit of the login file, bytes
    int32_t ctrl_timeout;          // one command-line read, ms
    int32_t connect_timeout;       // active data connect time-out, ms
    int32_t accept_timeout;        // passive accept wait, rounds of 1 ms
    int32_t upload_bs;             // size of one upload read
    int32_t download_bs;           // size of one download read / listing buffer
    int32_t file_mode;             // mode handed to the VFS at login
    char* passive_address;         // PASV's address, or network=address pairs (ftpd_pasv_addr.h); "" local
    int32_t anon_readonly;         // non-zero (the default) refuses every changing command of anonymous sessions
    char* local_data_congestion;   // congestion control of big downloads to this host; "" the system's
    int32_t max_per_ip;            // most sessions from one address at once; 0 no limit
    int32_t command_spin_us;       // how long a session watches for the next command after a reply; 0 never
    char* run_as_user;             // account served as after the start (libapp); "" the starting one
    char* run_as_group;            // its group; "" the user's primary group
    int32_t login_timeout;         // a session not logged in after this long is closed (421), ms; 0 never
    char* umask;                   // creation mask of uploads and new directories, octal ("022")
    char* users_file;              // the users file (libpwd, pwd_users.h); "" none
    char* anon_upload_dir;         // anonymous upload folder under the anonymous root; "" none
    char* pid_file;                // the process number file of the serving process (libapp); "" none
    char* xferlog_file;            // transfer log ("log:xferlog_file", ftpd_xferlog.h); "" none
    char* upload_hook;             // program run after each complete upload (ftpd_hook.h); "" none
    int32_t upload_hook_timeout;   // a hook running longer is killed, ms
    int32_t health_port;           // the balancer's health check (ftpd_health.h); 0 none
    char* health_addr;             // its address; "" every address
    int32_t drain_time;            // a stop lets running transfers finish this long, ms; 0 not at all
    char* proxy_protocol;          // PROXY header on the listeners: "off", "v1", "v2", "any" (ftpd_proxy.h)
    char* proxy_trusted;           // balancers that may send it: addresses and ranges, ';' or ','; "" nobody
};

extern ftpd_conf_t ftpd_conf;

// The ten characters a user name or password must not contain, in this order.
extern const char FTPD_CRED_BAD_CHARS[];

// The fixed text that stands for a password in dumps and log records.
extern const char FTPD_PASSWD_MASK[];

// Sets the library values of ftpd_conf (every text none). Called by
// libftpd_init; calling it again frees the texts first.
void ftpd_conf_lib_init();

// Frees every text of ftpd_conf (the password's bytes are overwritten with
// zeros first) and leaves them null. Called by libftpd_exit.
void ftpd_conf_exit();

// Replaces *dst by an owned copy of src (null src gives null); the old text is
// freed. Returns 0, or -1 when the copy cannot be allocated (*dst is then
// null).
int ftpd_conf_str_set(char** dst, const char* src);

// Gives every text still null its start value ("" for the addresses, user,
// passwd and login file; "zeld.key", "zeld.crt", "/" for root_dir, and the
// program's version and name for ver and name). Called
// by ftpd_start, which matters when no configuration file could be read.
void ftpd_conf_fill_start_values();

// What "zeld:tls_session_reuse" asks of protected data connections: a full
// handshake every time (off), resumption of the control connection's TLS
// session accepted and a full handshake too (prefer), or only resumption
// (require).
constexpr int FTPD_TLS_REUSE_OFF = 0;
constexpr int FTPD_TLS_REUSE_PREFER = 1;
constexpr int FTPD_TLS_REUSE_REQUIRE = 2;
// The mode of a setting text (case-insensitive; null or "" is prefer), or -1
// for any other text.
int ftpd_tls_reuse_mode(const char* text);

// The lowest protocol version of "zeld:tls_min_version": SSL_TLS12 for "1.2"
// (also for null or ""), SSL_TLS13 for "1.3", -1 for any other text.
int ftpd_tls_min_version(const char* text);

// The options of the TLS server configuration from the settings: the lowest
// version and the TLS 1.2 and 1.3 suite lists (texts of ftpd_conf; empty or
// null lists leave the built-in ones). Returns 0, or -1 after logging
// "tls_min_version=[%s] is invalid: 1.2 or 1.3" (out is then untouched).
int ftpd_tls_srv_opts(ssl_srv_opts* out);

// The mask of an "umask" text: one to four octal digits up to 0777 ("" is
// the default 022). -1 when the text is not such a number.
int ftpd_umask_value(const char* text);

// 1 when "zeld:root_dir" names a directory other than "/": sessions then
// mount it as their root and see it as "/".
int ftpd_root_confined();

// 1 when text is null or contains none of FTPD_CRED_BAD_CHARS, else 0.
int ftpd_cred_chars_ok(const char* text);

// Reads the [zeld] and [login] keys from the loaded configuration `conf`
// (path: the file it came from) into ftpd_conf, applying the clamps, and sets
// ini_path, ver ("1.0.0.0") and name ("zeld"). A user name or password that
// breaks the credential character rule writes a critical record, which ends
// the process. Numbers are read strictly: a value that is not a whole number
// (a size with unit for sizes and rates), lies outside the key's accepted
// range, or a passive range turned round (begin above end, or only one of
// them given) is logged at error level with the key, the value, the file and
// line and the accepted range. An empty value means 0 as it always did.
// Returns 0, or -1 after such an error (every row is still read).
int app_priv_conf_init(conf_ctx* conf, const char* path);

// The reload of the settings that may change while the service runs: the
// server-wide rate limits ("zeld:upload_max_rate", "zeld:download_max_rate")
// from the loaded configuration `conf`, on the terms of app_priv_conf_init.
// Sessions read the new values from their next block on (the fields are
// stored and read atomically). 0, or -1 after logging a value that is not
// one (the limits in force stay).
int ftpd_conf_reload(conf_ctx* conf, const char* path);

// The settings dump: one "key=value\n" line per setting in the fixed order,
// texts through the dump quoting rule, the password masked. Returns a text
// allocated with new[] (free with delete[]), or null when out of memory.
char* ftpd_conf_dump();

#endif  // ZELD_LIBFTPD_FTPD_CONF_H
