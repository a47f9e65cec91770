// The embedded HTTP engine of the web debug service.
//
// The engine reads one HTTP/1.x request from an accepted connection, finds
// the content entry registered for the request path in a tree of
// directories, lets the entry's handler write the answer through the output
// functions below, and leaves the connection to be closed. Every answer says
// "Connection: close" and carries no Content-Length: the body ends when the
// connection closes. Listening, accepting and threads belong to the caller:
// the engine starts working when it is handed an accepted socket
// (httpd_conn_open).
//
// Input comes from the network and is bounded everywhere: a line is cut at
// 65535 bytes, every stored field at its size below. A request target whose
// path or query does not fit its field is not served in part: it gets the
// 404 answer. The path is cleaned up ("//", "/./" and "/../" removed) before
// the lookup, which only ever walks the registered tree: no request reaches
// anything that was not registered.
//
// Thread safety: the server record and its tree are written only while
// handlers are registered (before the listener starts) and only read while
// requests run, so any number of connection threads may use one server
// without a lock. A request record belongs to the one thread that serves
// its connection.
#ifndef ZELD_LIBHTTPD_HTTPD_H
#define ZELD_LIBHTTPD_HTTPD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libnet/net.h"

// Request methods (the `method` field).
constexpr int HTTPD_METHOD_NONE = 0;
constexpr int HTTPD_METHOD_GET = 1;
constexpr int HTTPD_METHOD_POST = 2;

// Content entry kinds. httpd_add_callback registers handler entries; the
// engine serves no files from disk (the file and disk-directory kinds, 1 and
// 5, are not part of it).
constexpr int HTTPD_CONTENT_FUNC = 2;      // a handler function
constexpr int HTTPD_CONTENT_STATIC = 4;    // a static text through the template output
constexpr int HTTPD_CONTENT_WILDCARD = 6;  // a handler answering any name of its directory

// Field sizes of the request record, NUL included.
constexpr size_t HTTPD_FIELD_SIZE = 1024;     // path, query, host, status, header lines, content type
constexpr size_t HTTPD_ADDR_SIZE = 80;        // client address text
constexpr size_t HTTPD_AUTH_SIZE = 128;       // auth user, auth password
constexpr size_t HTTPD_READ_BUF_SIZE = 4096;  // input not yet consumed
// Longest request or header line kept; the rest of a longer line is dropped.
constexpr size_t HTTPD_LINE_MAX = 65535;
// Read time-outs (ms): for the first byte of the request, and for each
// further part of it.
constexpr int HTTPD_READ_TIMEOUT = 2000;
constexpr int HTTPD_READ_NEXT_TIMEOUT = 200;
// The whole request head must come within this (ms) of its first part: a
// client that trickles header lines holds its thread no longer. Then the
// input counts as ended, as after a time-out.
constexpr int HTTPD_HEAD_TIMEOUT = 10000;
// The template output's limit (bytes of the result) and longest name.
constexpr size_t HTTPD_TEMPLATE_MAX = 65535;
constexpr size_t HTTPD_TEMPLATE_NAME_MAX = 80;
// Most bytes of the response header block.
constexpr size_t HTTPD_HEADER_BLOCK_MAX = 4095;

// Initial values of a response.
constexpr const char* HTTPD_DEFAULT_STATUS = "200 Output Follows\r\n";
constexpr const char* HTTPD_DEFAULT_HEADERS = "Server: DORVE Http Server\r\n";
constexpr const char* HTTPD_DEFAULT_CONTENT_TYPE = "text/html\r\n";

struct httpd_server;
struct httpd_request;

// A handler writes the answer of one request.
typedef void (*httpd_handler_proc)(httpd_server* server, httpd_request* request);
// Called before the handler; a negative result skips the handler.
typedef int (*httpd_preload_proc)(httpd_server* server, httpd_request* request);

// A content entry, kept in a list per directory, newest first.
struct httpd_content {
    std::string name;
    int kind = HTTPD_CONTENT_FUNC;
    int index = 0;  // non-zero: also answers a request for the directory itself
    httpd_handler_proc handler = nullptr;
    httpd_preload_proc preload = nullptr;
    std::string text;  // HTTPD_CONTENT_STATIC: the text
    httpd_content* next = nullptr;
};

// A directory node of the content tree; the root has the empty name.
struct httpd_dir {
    std::string name;
    httpd_dir* children = nullptr;  // first child; new nodes go to the front
    httpd_dir* next = nullptr;      // next sibling
    httpd_content* entries = nullptr;
};

// The server record: the content tree, an optional check that every
// request with a path passes before the lookup (a negative result means it
// has answered the request itself, and nothing else runs), and optional
// replacements of the fixed 304, 403 and 404 answers (null: the built-in
// answers).
struct httpd_server {
    httpd_dir* root = nullptr;
    httpd_preload_proc check = nullptr;
    httpd_handler_proc on_304 = nullptr;
    httpd_handler_proc on_403 = nullptr;
    httpd_handler_proc on_404 = nullptr;
};

// One request variable: a name and its values (the first one counts).
struct httpd_var {
    std::string name;
    std::vector<std::string> values;
};

// One request and its answer. Text fields are NUL-terminated and cut at
// their sizes.
struct httpd_request {
    net stream;                        // the connection (TCP), read time-out 2000 ms
    httpd_server* server;              // the server the connection belongs to
    char client_addr[HTTPD_ADDR_SIZE];  // peer address text, filled by the caller
    int method;                        // HTTPD_METHOD_*
    int version;                       // 1: "HTTP/1.0", else 2
    int gzip;                          // Accept-Encoding begins with "gzip" (recorded only)
    int bad_target;                    // the path or query did not fit: answered with 404
    char path[HTTPD_FIELD_SIZE];       // without the query, cleaned up
    char query[HTTPD_FIELD_SIZE];      // text after the first "?"
    char host[HTTPD_FIELD_SIZE];       // Host header value
    char origin[HTTPD_FIELD_SIZE];     // Origin header value
    int has_origin;                    // an Origin header came (its value may be empty)
    char auth_user[HTTPD_AUTH_SIZE];   // Basic credentials, empty when absent
    char auth_pass[HTTPD_AUTH_SIZE];
    int headers_sent;                  // the header block has been written
    char status[HTTPD_FIELD_SIZE];        // e.g. "200 Output Follows\r\n"
    char header_lines[HTTPD_FIELD_SIZE];  // extra response header lines
    char content_type[HTTPD_FIELD_SIZE];  // e.g. "text/html\r\n"
    uint64_t bytes_out;                // body bytes written
    std::vector<httpd_var> vars;
    char rbuf[HTTPD_READ_BUF_SIZE];    // input not yet consumed: rbuf[rpos..rlen)
    size_t rpos;
    size_t rlen;
    int rcount;                        // reads done for this request
    int64_t head_start_ms;             // when the first part came (monotonic)
    int in_end;                        // the input has ended (time-out, close or error)
};

// Makes an empty server record (the root directory only). Returns it, or
// null when memory ran out (the caller reports it).
[[nodiscard]] httpd_server* httpd_create();
// Frees the tree, its entries and the record. Null is ignored.
void httpd_destroy(httpd_server* server);

// Registers `handler` (kind HTTPD_CONTENT_FUNC) as `name` in the directory
// `dir` ("/" or "" for the root; components separated by "/", empty ones
// skipped), creating the directories as needed. The entry goes to the front
// of the directory's list, so a newer entry of the same name wins. `preload`
// may be null. Returns 0, or -1 for a null server or handler, or when memory
// ran out (nothing is registered then).
[[nodiscard]] int httpd_add_callback(httpd_server* server, const char* dir, const char* name, int index,
                       httpd_preload_proc preload, httpd_handler_proc handler);

// Finds the entry that answers `path` (the directory part up to its last
// "/", the entry name after it): the first entry of the directory's list
// whose name equals the name (wildcard kinds match any name; an index entry
// also matches the empty name). Returns the entry or null (not found, or a
// path without "/").
const httpd_content* httpd_find_content(const httpd_server* server, const char* path);

// Makes the request record of the accepted socket `sock` for `server` (the
// record owns the socket from now on: httpd_conn_close closes it). Returns
// the record, or null when memory ran out (the socket is left to the
// caller).
[[nodiscard]] httpd_request* httpd_conn_open(int64_t sock, httpd_server* server);
// Frees the variables, closes the connection and frees the record. Null is
// ignored.
void httpd_conn_close(httpd_request* request);

// Reads the request line and the header lines and fills the request record
// (the request body is never read). Header names are matched without
// regard to case; Authorization (Basic), Host, Origin and Accept-Encoding
// are kept, a later line of the same name replacing an earlier one. Returns 0, also for a connection that
// sent nothing in time (an empty request: empty path, method 0, which
// httpdProcessRequest leaves unanswered); -1 for a method other than GET and
// POST, after writing "\n<B>ERROR : Method Not Implemented</B>\n\n" and the
// method (HTML special characters escaped, cut at 1023 characters) to the
// connection without a status line.
[[nodiscard]] int httpdReadRequest(httpd_server* server, httpd_request* request);

// Answers a request read by httpdReadRequest: runs the matching entry's
// preload hook and handler, or the 404 answer when nothing matches (or the
// target did not fit). A path without "/" gets no answer at all (logged).
void httpdProcessRequest(httpd_server* server, httpd_request* request);

// Output for handlers. Status, header lines and content type must be set
// before the first write; each writer sends the header block first when
// that has not happened yet. Texts that do not fit a field are cut (status,
// content type) or dropped whole (a header line), never overflowed.
void httpd_set_status(httpd_request* request, const char* text);
void httpd_set_content_type(httpd_request* request, const char* text);
// Appends a header line, adding "\n" when the text does not end with one.
void httpd_add_header(httpd_request* request, const char* text);
// Writes the response header block unless it has been written. Returns the
// bytes written (0 when it had been written), or -1.
[[nodiscard]] int httpd_send_headers(httpd_request* request);
// Write the text unchanged / `len` bytes / the text after variable
// substitution. Each returns the body bytes written, or -1 when the
// connection failed.
[[nodiscard]] int httpd_send_text(httpd_request* request, const char* text);
[[nodiscard]] int httpd_send_data(httpd_request* request, const void* data, size_t len);
[[nodiscard]] int httpd_send_template(httpd_request* request, const char* text);

// The template substitution alone: `text` with every "$name" (letters,
// digits and "_", at most 80 characters) replaced by the first value of the
// request variable `name`, as long as the result stays within 65535 bytes;
// an unknown name, or a value that does not fit, leaves "$" and the name as
// they are. The result is cut at 65535 bytes.
std::string httpd_expand_template(const httpd_request* request, const char* text);

// Request variables. httpd_add_var skips leading blanks and tabs of the
// name, appends a new name to the list and gives an existing one a further
// value. httpd_set_var makes `value` the only value of `name` (the answer's
// own values, which the query cannot override). httpd_get_var returns the
// first value, or null. The add and set calls return 0, or -1 when memory
// ran out.
[[nodiscard]] int httpd_add_var(httpd_request* request, const char* name, const char* value);
[[nodiscard]] int httpd_set_var(httpd_request* request, const char* name, const char* value);
const char* httpd_get_var(const httpd_request* request, const char* name);

// Answers with "401 Please Authenticate" and a Basic challenge for `realm`.
void httpd_request_auth(httpd_request* request, const char* realm);

// The fixed answers (or the server's replacement handler when one is set).
void httpd_send_304(httpd_server* server, httpd_request* request);
void httpd_send_403(httpd_server* server, httpd_request* request);
void httpd_send_404(httpd_server* server, httpd_request* request);

#endif  // ZELD_LIBHTTPD_HTTPD_H
