// The application library: the callbacks through which the generic frame
// (libpal/tframe/app_frame.h) runs this daemon, and the start, wait and stop of
// its services.
//
// Thread safety: app_main, app_start_server and the start-up callbacks run on
// the main thread. app_stop_server may be called from any thread (the shell's
// exit command or the signal path); it stops the services once. app_reload
// may be called from any thread while the services run.
#ifndef ZELD_LIBAPP_APP_LIB_H
#define ZELD_LIBAPP_APP_LIB_H

// Installs the callbacks into g_app, runs start-up (app_opt_init), the
// services (app_start_server) and app_exit. Returns the process status: 0
// after a normal stop, -1 when the FTP service could not start.
[[nodiscard]] int app_main(int argc, char** argv);

// Library start (platform layer, FTP library defaults and command table).
// Returns 0, or -1 when the FTP library cannot start.
[[nodiscard]] int app_lib_init();

// Library release in reverse order, the log core last, then the binary
// record log (app_bsv_log_detach). Returns 0.
int app_lib_exit();

// The binary record log under the log core: app_bsv_log_attach sets its
// record writer as the log core's record hook and installs its capture file
// and UDP outputs (called by app_main before anything is logged);
// app_bsv_log_detach removes both and releases the binary record log (after
// log2_exit, which has closed the outputs).
void app_bsv_log_attach();
void app_bsv_log_detach();

// The option parser over "c:o:l:dqpiue:vhs:w". Ends the process for -v, -h
// and the unhandled options. Returns 0.
[[nodiscard]] int app_opt_proc(int argc, char** argv);

// Loads the configuration file at path, reads the FTP and debug settings and
// releases it. Returns 0, or -1 after logging "load [path] error" when the
// file cannot be loaded (the built-in values then stay in force).
[[nodiscard]] int app_conf_file_init(const char* path);

// The configuration dump: FTP settings, debug settings, log settings. Returns
// a new[]-allocated text (free with delete[]).
[[nodiscard]] char* app_conf_dump();

// Starts the debug services and the FTP service, then waits for the stop
// (signal in the foreground, the stopped flag as a daemon). The listeners,
// the certificate and the key are opened first, while no thread serves;
// then the process changes to "zeld:run_as_user" (and its group and
// supplementary groups) with no capability left, and checks that change;
// only then do the serving threads and the named-pipe shell start. Started
// as root without run_as_user it logs a warning; started unprivileged it
// keeps its account (another run_as_user is refused) and gives up the
// capabilities it was handed. Returns 0, -1 at once when the FTP service
// cannot start, or 1 when run_as_user cannot be looked up or the change or
// its check fails (the reason is logged).
[[nodiscard]] int app_start_server();

// Stops the services once (a second call does nothing). Returns 0.
[[nodiscard]] int app_stop_server();

// Starts the configured debug listeners (TCP shell, web page); failures are
// logged and skipped. -1 (logged) when the shell would listen beyond
// loopback without shell_server_passwd: the start fails then.
[[nodiscard]] int app_dbg_start();

// Starts the named-pipe shell when configured (after the change of account:
// the pipes belong to the account that serves). Returns 0.
[[nodiscard]] int app_dbg_pipe_start();

// The shell's exit action: asks for the stop of the services, which the
// waiting thread (console waiter or daemon wait) then performs. Returns 0.
[[nodiscard]] int app_request_stop();

// The console session on standard input and output (shell_stdio_loop).
// Returns when the session ends (exit, quit, end of input, or the services
// stopped).
[[nodiscard]] int app_console_loop();

// The -e client (shell_connet_cmd): runs cmd in the running instance.
[[nodiscard]] int app_shell_connet_cmd(const char* pipe_name, int port, const char* cmd, int flags);

// The reload action, the one place every reload of the running service goes
// through (SIGHUP and the shell's reload command): today the TLS certificate
// and key (ftpd_tls_reload). Each reload logs its own outcome and keeps what
// is in force when it fails; the others still run. Reloads run one at a
// time, on any thread. Returns 0 when every reload succeeded (or had nothing
// to do), -1 when one failed.
[[nodiscard]] int app_reload();

// The signal action: for SIGINT and SIGTERM logs, stops the services,
// releases the libraries and ends the process with status 0; for SIGHUP runs
// app_reload and returns.
void app_sig_handler(int signo);

#endif  // ZELD_LIBAPP_APP_LIB_H
