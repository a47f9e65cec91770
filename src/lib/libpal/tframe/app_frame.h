// The generic application frame: the process-wide application record g_app,
// the start-up sequence (app_opt_init), the banner, the configuration dump
// helpers, the runtime-settings table behind "-s" and the process end
// (app_exit).
//
// The frame knows nothing about the application it runs: it calls it only
// through the callbacks stored in g_app, each checked for presence first.
//
// Thread safety: everything here runs on the main thread. g_app is written
// during start-up and only read once services run, except `stopped`, which
// app_stop_server sets from whichever thread stops the services. The raw
// signal handlers only record the signal (async-signal-safe); the stop and
// the reload run on the thread that waits with app_sig_wait.
#ifndef ZELD_LIBPAL_TFRAME_APP_FRAME_H
#define ZELD_LIBPAL_TFRAME_APP_FRAME_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Value types of a runtime-settings entry.
constexpr int OS_OPT_KV_INT = 14;
constexpr int OS_OPT_KV_STR = 20;

// One row of a runtime-settings table; a table ends with a row whose name is
// null. target is an int* (OS_OPT_KV_INT) or a char** holding an owned text
// (OS_OPT_KV_STR, freed and replaced when applied). pending is the owned
// value given with -s until it is applied.
struct os_opt_kv {
    const char* name;
    void* target;
    int type;
    char* pending;
};

// Stores the "-s" text `kv` ("key=value") as the pending value of its row
// (key compared without regard to letter case; key and value cut at the
// second "="). Returns 0, or -1 after logging a syntax error or an unknown
// key. The text "list" prints the key names to standard error and ends the
// process with status 0.
[[nodiscard]] int os_opt_kv_get(os_opt_kv* table, const char* kv);

// Converts every pending value into its target and frees it. Returns the
// number of values applied.
[[nodiscard]] int os_opt_kv_apply(os_opt_kv* table);

// Frees every pending value without applying it.
void os_opt_kv_free(os_opt_kv* table);

// Log control as the start-up needs it. The frame itself includes only the
// log call; the layer that owns the log core fills this record (libapp).
struct app_log_ops {
    // Threshold and line fields of the start-up ("info", "time|tid|func").
    void (*start)();
    // Reads the log section of the configuration file at conf_path (null:
    // none), then applies the -o file and the -l level (null: not given).
    void (*configure)(const char* conf_path, const char* log_file, const char* level);
    // Sets the threshold by level name.
    void (*set_level)(const char* name);
    // Opens the log files that configure only recorded; called once the
    // process is known to serve (after the actions and the instance check).
    // 0, or -1 after logging the path and the reason.
    int (*open_files)();
};

struct app_info {
    // Identity, filled by the entry point.
    const char* app_name;
    const char* app_ver;
    uint32_t app_ver_num;
    const char* app_ver_date;
    const char* app_desc;
    const char* app_notice;       // second banner line, or null
    const char* app_conf_file;    // bare name of the configuration file
    const char* web_title;
    const char* shell_prompt;
    os_opt_kv* opt_table;         // what -s may set
    int require_root;
    int log_cmdline;
    int log_banner;
    int chdir_exe_dir;

    // Callbacks installed by the application library.
    int (*opt_proc)(int argc, char** argv);
    int (*lib_init_proc)();
    int (*conf_init_proc)(const char* path);
    char* (*conf_dump_proc)();    // new[]-allocated text, freed with delete[]
    int (*shell_stdio_loop)();
    int (*shell_connet_cmd)(const char* pipe_name, int port, const char* cmd, int flags);
    int (*priv_opt_proc)();
    int (*check_instance_proc)();
    void (*sig_proc)(int signo);
    int (*lib_exit_proc)();
    const app_log_ops* log_ops;   // null: the log keeps its defaults

    // Options and derived values (owned texts, freed by app_exit).
    char* cmdline;
    char* conf_path;
    int conf_path_given;          // 1: conf_path came from -c (no fallback, must load)
    char* log_file_opt;
    char* log_level_opt;
    char* exec_cmd;
    int daemon;
    int quiet;
    int dump_conf;
    char* exe_dir;                // the executable's directory

    // Debug settings (owned texts). The ports and addresses hold the built-in
    // values until a configuration file has been read.
    char* panic_dump_dir;
    char* debug_pipe_name;
    int shell_server_port;
    char* shell_server_addr;
    int http_server_port;
    char* http_server_addr;
    char* http_server_user;
    char* http_server_pwd;
    char* shell_server_passwd;    // the TCP shell's password (empty: none)
    char* debug_pipe_dir;         // directory of the named pipes (null: the built-in one)

    // Set once the services have been stopped (written by the stopping
    // thread, polled by the main thread's wait).
    std::atomic<int> stopped;
};

extern app_info g_app;

// Replaces *dst by an owned copy of src (null gives null). Returns 0, or -1
// when out of memory (*dst is then null).
[[nodiscard]] int app_str_set(char** dst, const char* src);

// Start-up up to the point where services start. May end the process itself
// (help, version, dump, -e, one-shot actions, second instance). Returns 0.
[[nodiscard]] int app_opt_init(int argc, char** argv);

// Installs the signal hooks (app_sig_hook_install), works out the executable's
// directory and changes to it (when chdir_exe_dir is set), sets the start-up
// log threshold and line fields, derives conf_path when -c was not given and
// lets the log core read its settings, then applies -o and -l. Returns 0.
[[nodiscard]] int app_init_env();

// Picks the configuration file (falling back to the bare name unless
// conf_path_given), reads it through conf_init_proc and applies the -s
// settings. Returns 0.
[[nodiscard]] int app_opt_set();

// Prints (and, in daemon mode or with log_banner, logs) the banner.
void app_baner();

// Formats the banner line into out: "name-os-arch vVER (DATE) - DESC".
void app_baner_line(char* out, size_t size);

// Prints the usage text to standard error.
void app_usage();

// Releases the libraries (lib_exit_proc), every option and debug text, the
// main thread's name and the platform layer.
void app_exit();

// Ends the process from a start-up step: app_exit, then exit with status.
[[noreturn]] void app_quit(int status);

// Appends "key=value\n" to out, the value shown by the dump quoting rule
// (null or "" as two single quotes; a value with a blank, a tab or ";" that
// does not begin with a single quote wrapped in single quotes).
void app_conf_dump_str(std::string& out, const char* key, const char* value);

// Appends "key=N\n" to out.
void app_conf_dump_int(std::string& out, const char* key, long long value);

// An owned new[] copy of text (freed with delete[]), always ended by a zero
// byte; null when out of memory (logged). The one copy of the texts that
// records and settings own.
[[nodiscard]] char* app_text_dup(std::string_view text);

// The signal hooks: SIGINT and SIGTERM are recorded once (the default action
// comes back, so a second one ends the process at once); SIGHUP is recorded
// every time and never ends the process. SIGHUP is blocked on the calling
// thread, and so on every thread it starts afterwards: it arrives only while
// a thread waits in app_sig_wait, and interrupts no other call. Called by
// app_init_env when g_app.sig_proc is set. Returns 0, or -1 after logging
// when a hook could not be installed.
[[nodiscard]] int app_sig_hook_install();

// Waits up to timeout_ms (negative: no limit) for SIGINT, SIGTERM or SIGHUP.
// Returns the signal number (a stop signal before a SIGHUP that arrived with
// it; several SIGHUP since the last call count as one), or 0 when none
// arrived in time.
[[nodiscard]] int app_sig_wait(int timeout_ms);

// The standard option scanner: the next option character of argv (its
// argument in *arg), '?' for an unknown option or a missing argument, -1 at
// the end.
[[nodiscard]] int app_getopt(int argc, char** argv, const char* optstring, const char** arg);

// Signal numbers the frame hooks.
constexpr int APP_SIGINT = 2;
constexpr int APP_SIGTERM = 15;
constexpr int APP_SIGHUP = 1;

#endif  // ZELD_LIBPAL_TFRAME_APP_FRAME_H
