// Debug shell endpoints: the session loop shared by the console, TCP and
// named-pipe sessions, the small wire protocol they speak, the TCP shell
// server "netsh_srv", the named-pipe server and the remote-execution client
// of "zeld -e".
//
// Wire protocol (TCP and named pipe): the client sends a command line ended
// by a line feed or a zero byte; carriage returns are dropped. Output is sent
// while it is produced, every "\n" as "\r\n" and blanks before a line end
// removed; one zero byte follows each command's output. No prompt, no
// greeting, so telnet and nc work too. A TCP shell with a password takes
// the first line for it (see debug_shell_server_init).
//
// Thread safety: each TCP connection runs on its own worker thread, the
// pipe server on one "pipe_srv" thread, the console on the caller's thread.
// Open and close of the endpoints run on the main thread.
#ifndef ZELD_LIBDBG_DBGSH_H
#define ZELD_LIBDBG_DBGSH_H

#include <cstddef>
#include <cstdint>

#include "libnet/net.h"
#include "libsh/libsh.h"

// Read time-out of a session's stream (ms).
constexpr int DBGSH_READ_TIMEOUT = 1000;
// Size of one command line read from a session.
constexpr int DBGSH_CMD_SIZE = 8192;

// Fills ctx and its stream nc for a session of kind mode on handle (the
// accepted socket for DBGSH_MODE_NET, the os_name_pipe_srv* for
// DBGSH_MODE_PIPE, ignored for the console). Returns 0, or -1 for another
// mode ("mode=%d invalid"). In console mode it also waits 300 ms and writes
// the hint "Type `help` to learn how to use prompt".
[[nodiscard]] int dbgsh_srv_ctx_init(dbgsh_srv_ctx* ctx, net* nc, int mode, intptr_t handle);

// The session loop: read a command, run it, until exit_flag, a stream error
// or (console) the end of input. Returns 0, or -1 for an unknown mode.
[[nodiscard]] int dbgsh_srv_imp(dbgsh_srv_ctx* ctx);

// Writes text (len bytes) to the session stream `out` (a net*): on TCP and
// pipe streams with "\r\n" line ends; blanks before a line end removed.
// Returns len, or -1 on a stream error.
[[nodiscard]] int dbgout_write_imp(void* out, const char* text, int len);

// Copies the console prompt (at most 31 characters) for the console loop.
void debug_shell_init(const char* prompt);

// Hook asked by the console loop on every pass while it waits for input
// (about four times a second when standard input is no terminal): non-zero
// ends the console session (the service has stopped). Null: none.
void debug_shell_set_idle_proc(int (*proc)());

// TCP shell server on addr (empty: all IPv4 and IPv6 addresses; several
// separated by ";" or ",") and port. 0 or -1. The port actually bound is
// returned by debug_shell_server_port.
//
// Who is served: a client on this host only when the socket it connected
// with belongs to root or to the user the server runs as (its effective
// user id when the connection comes), as the kernel's socket diagnostics
// tell; any other gets the one line "refused: this shell serves root and the
// user the server runs as only", is closed, and the refusal is logged at
// warning level with its user id. With a password set
// (debug_shell_server_set_passwd), every client sends it as its first line
// and gets one end-of-output marker (a zero byte) when it was right, else
// "refused: wrong password". An address that is not loopback only (empty
// among them) is refused (-1, logged) without a password.
[[nodiscard]] int debug_shell_server_init(const char* addr, int port);
// The password of the TCP shell (empty: none). Call before
// debug_shell_server_init.
void debug_shell_server_set_passwd(const char* passwd);
// True when every address of the text (as for debug_shell_server_init) is a
// loopback address (127.0.0.0/8, ::1, "localhost"); false for an empty text.
[[nodiscard]] bool dbgsh_addr_is_loopback(const char* addrs);
[[nodiscard]] int debug_shell_server_port();
// Closes the listener and ends every session. Nothing when not running.
void debug_shell_server_exit();

// Endpoint record of dbgsrv_open.
struct dbgsrv;
// "tcp://host:port" starts a TCP shell server, "pipe://./NAME" a named-pipe
// server on NAME_0 and NAME_1 of the pipe directory (os_name_pipe_dir_set).
// Null on failure (logged).
[[nodiscard]] dbgsrv* dbgsrv_open(const char* url);
// Stops the endpoint and frees it. Returns its kind (0 TCP, 1 pipe) or -1.
int dbgsrv_close(dbgsrv* srv);

// The binary-record pipe service: not provided in this system. Returns -1.
[[nodiscard]] int debug_bsv_pipe_srv_init(const char* app_name);
void debug_bsv_pipe_srv_exit();

// Remote-execution client record.
struct dbgcli {
    char prompt[128];
    const char* cmds;        // ";"-separated commands; null or "sh": interactive
    int timeout_ms;          // reply time-out per byte; 0: 60000
    int use_editor;          // 1: interactive lines through the line editor
    int (*read_fn)(char* buf, int size);  // interactive reader without the editor
    void (*out_fn)(const char* text);     // writes one reply
    char* result;            // when set, the first reply lands here and the client stops
    int result_size;
    int state;               // 0 idle, 1 reading a command, 2 waiting for a reply
};

// The password the client sends first over TCP (empty: none), as the
// server's debug_shell_server_set_passwd.
void dbgcli_set_passwd(const char* passwd);

// Runs commands in the running instance through its pipe (when pipe_name is
// not empty) or its TCP shell on 127.0.0.1:port. Returns the last status;
// -1 ("No debugging interface defined") when neither is given.
[[nodiscard]] int dbgcli_local_exec_cmd(const char* pipe_name, int port, const char* cmds);
// Same for a URL ("tcp://host:port" or "pipe://./NAME"). With result, the
// first reply is copied there (result_size bytes) and the client stops.
[[nodiscard]] int dbgcli_exec_cmd(const char* url, const char* cmds, char* result, int result_size);
// Connects to host:port and runs the exchange. -1 when unreachable.
[[nodiscard]] int debug_shell_connet_exec_cmd(const char* host, int port, dbgcli* cli);
// The exchange on a connected stream; closes it at the end. Returns the
// status of the last exchange (the reply length, 0 on a time-out, negative
// on an error).
[[nodiscard]] int debug_shell_exec_loop(net* nc, dbgcli* cli);

#endif  // ZELD_LIBDBG_DBGSH_H
