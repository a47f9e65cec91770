// The web debug service: one built-in page (console, live log view,
// settings table) and its small request handlers on the HTTP engine of
// libhttpd, listening on the debug address and port of the application.
//
// Handlers, all in the directory "/" of the engine:
//   ""            the page (template variables $title, $sh_psa, $token_value)
//   "cmd"         runs a shell command line: [{"resp":"<escaped output>"}]
//   "log"         new records of the binary record log: [{"log":..,"level":..},..]
//   "config"      the settable runtime variables (dvar_mgr_json)
//   "update"      sets one of them: { "success" : true|false, "msg" : ".." }
//   "metrics"     a fixed text
//   "prometheus"  the application's figures in Prometheus's text exposition
//                 format (debug_http_set_prometheus), same access as "metrics"
//   "favicon.ico" the built-in 256x256 PNG icon
//
// Who is served. Every request first names this service in its Host
// header (a loopback address, "localhost" or the configured address, any
// port): else "421 Misdirected Request", so that a page of another site
// whose name resolves to this host (DNS rebinding) cannot reach it.
// The page token is a random value made at every start (16 bytes of the
// system's random source as 32 hexadecimal digits), logged once at start
// as the page's address "web page: http://HOST:PORT/?token=TOKEN" and
// compared in constant time. Without Basic credentials configured every
// request needs it in its "token" parameter, the page included (403
// otherwise), but for the built-in icon, which asks for nothing (a browser
// fetches it on its own, also for a refused page); the page embeds the
// token and its script adds it to every request it makes. With a user and
// a password configured (realm "dorve"), the page, the metrics and the data
// handlers ask for them (401) and the data handlers need the token as well.
// "cmd", "log", "config" and "update" further refuse (403) a request whose
// Origin header names another origin than "http://" and its Host: a page of
// another site open in the same browser cannot drive the service. The page
// is never shown inside a frame and hands its address on to nobody.
//
// Thread safety: start and stop run on the main thread (start-up and the
// services' stop). Every request runs on its own detached "http_cli"
// thread; the settings, the page and the token are written before the
// listener starts and only read while it runs; log requests are serialised
// by one mutex. The stop waits (bounded) for running requests to end before
// it frees what they use.
#ifndef ZELD_LIBDBG_DBG_HTTP_H
#define ZELD_LIBDBG_DBG_HTTP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reply buffer sizes (NUL included).
constexpr size_t DBG_HTTP_CMD_REPLY_SIZE = 16384;
constexpr size_t DBG_HTTP_LOG_REPLY_SIZE = 16384;
constexpr size_t DBG_HTTP_UPDATE_REPLY_SIZE = 512;
// Largest text of one log record, and the room a reply must still have
// before the next record is taken (the record and its JSON wrapping).
constexpr size_t DBG_HTTP_LOG_TEXT_MAX = 1471;
constexpr size_t DBG_HTTP_LOG_ELEM_MAX = DBG_HTTP_LOG_TEXT_MAX + 64;
// Realm of the Basic challenge.
constexpr const char* DBG_HTTP_REALM = "dorve";
// Length of the page token (hexadecimal digits of 16 random bytes).
constexpr size_t DBG_HTTP_TOKEN_LEN = 32;

// Hands the web settings over (copied): page title, Basic user and
// password (the check is on only when both are non-empty), shell prompt.
// Null texts count as empty. Call before debug_http_server_init.
void debug_http_server_set_conf(const char* title, const char* user, const char* pwd, const char* prompt);

// Hands over the maker of the "prometheus" answer (null: 404). Call before
// debug_http_server_init; it runs on the request threads, several at once.
void debug_http_set_prometheus(std::string (*text)());

// Starts the service on `addr` (empty or null: every address) and `port`.
// Port 0: nothing starts, 0. Otherwise loads the page ("debug.html" in the
// working directory when it can be read, else the built-in page), makes the
// page token, opens the log reader, registers the handlers and starts the
// listener "dbg_http". Returns 0, or -1 (logged; nothing is left running).
[[nodiscard]] int debug_http_server_init(const char* addr, int port);
// The port the listener got (useful with port 0 in tests: not used here),
// 0 when the service is not running.
[[nodiscard]] int debug_http_server_port();
// Stops the listener, waits up to 5 s for running requests, then frees the
// server record, the log reader and the page. Nothing when not running.
void dbg_http_server_stop();

// Runs the command line in a web session (mode 2) and writes the reply into
// `reply` (size bytes): empty when the commands wrote nothing, else
// [{"resp":"<output, escaped>"}] cut at a character boundary to fit.
// Returns the interpreter's status.
[[nodiscard]] int http_exec_cmd(const char* line, char* reply, size_t size);

// --- pure helpers, exposed for the tests ---

// The value of the raw query parameter `name` (not decoded): the query is
// cut into items at "&" (empty items skipped), each item at its first "=",
// key and value trimmed of white space; the first item whose key equals
// `name` gives the value, cut to `size` - 1 bytes. An item without "=" ends
// the search. Returns 0 found, -1 absent (out emptied).
[[nodiscard]] int dbg_http_query_param(const char* query, const char* name, char* out, size_t size);

// Appends `text` (len bytes) escaped for a JSON string: '"' and '\' get a
// backslash; backspace, tab, line feed, form feed and carriage return
// become \b \t \n \f \r; every other byte below 32 (zero bytes too) becomes
// \u00XX; other bytes are copied.
void dbg_http_json_escape(std::string& out, const char* text, size_t len);

// Appends open + the escaped text + close, the whole at most `limit` bytes:
// when the escaped text does not fit, it is cut before the first character
// that does not fit (a whole UTF-8 sequence or escape is kept or dropped,
// never split). Returns the number of bytes of `text` used.
size_t dbg_http_json_wrap(std::string& out, const char* open, const char* text, size_t len, const char* close,
                          size_t limit);

// `len` shortened so that `text` does not end inside a UTF-8 sequence (an
// incomplete sequence at the end is dropped).
size_t dbg_http_utf8_trim(const char* text, size_t len);

// The reply of the "cmd" handler for the collected output (len bytes):
// empty when nothing was collected, else [{"resp":"<escaped>"}] within
// `size` - 1 bytes.
std::string dbg_http_cmd_reply(const char* text, size_t len, size_t size = DBG_HTTP_CMD_REPLY_SIZE);

// Source of log records for dbg_http_log_reply: the next record's text into
// buf (size bytes) and its level; returns the text length, 0 when there is
// no further record, negative on error (ends the reply).
typedef int (*dbg_http_log_next_fn)(void* arg, int* level, char* buf, size_t size);
// The reply of the "log" handler: "[" and one {"log":"..","level":".."}
// per record, taken while at least DBG_HTTP_LOG_ELEM_MAX bytes of `size`
// are free, then "]"; "[]" when there was none. The level is the short
// name of the log levels ("verb", "dbg", "info", "noti", "warn", "err", "crit").
// A record whose escaped text needs more than DBG_HTTP_LOG_TEXT_MAX bytes
// is sent with an empty text.
std::string dbg_http_log_reply(dbg_http_log_next_fn next, void* arg, size_t size = DBG_HTTP_LOG_REPLY_SIZE);

// 1 when the Host header value `host` names this service: its host part
// (port and IPv6 brackets removed, any case) is "localhost", a loopback
// address (127.0.0.0/8, ::1) or one of the addresses of `addrs` (the
// configured address text, several separated by ";" or ","; wildcards name
// nothing). 0 otherwise, an empty or missing Host among them.
[[nodiscard]] int dbg_http_host_allowed(const char* host, const char* addrs);

// 1 when the Origin header value is the page's own origin: "http://" and
// the Host header value (both compared without regard to case). 0 for any
// other, "null" among them.
[[nodiscard]] int dbg_http_origin_same(const char* origin, const char* host);

// Compares a text received (the token parameter, Basic credentials) with
// the expected one in time independent of where they differ. 1 equal, 0
// not; an empty expected text matches nothing.
[[nodiscard]] int dbg_http_token_equal(const char* expected, const char* got);

// The built-in page and icon.
const char* dbg_http_builtin_page();
const std::vector<uint8_t>& dbg_http_icon_png();

#endif  // ZELD_LIBDBG_DBG_HTTP_H
