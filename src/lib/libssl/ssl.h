// TLS over the stream object, and the self-signed certificate of the FTPS
// port, on top of mbedtls.
//
// A configuration is made once (a server one from a certificate chain file
// and a key file; a client one that verifies peers against a file of trusted
// authorities) and shared by every session made from it. A session is
// attached to exactly one stream object (`net`): its `tls` field points to
// the session and its TLS hooks are ssl_recv_proc and ssl_send_proc, so that
// net_read, net_write and net_gets work on it as on any other stream. The
// records travel over the same object's socket with net_sock_read and
// net_sock_write. The stream object must stay where it is (not be copied or
// moved) while a session is attached; net_close ends the session.
//
// Time-outs: ssl_recv_proc and ssl_send_proc honour the stream's time-out
// over the whole call and return a short count when it passes, like the
// plain socket transport: a silent peer gives 0, not an error. A peer that
// ends the session (close_notify, or the connection closed) marks the stream
// disconnected and gives the bytes read so far; the next read fails with -1.
// During a handshake every transport read waits at most the stream's
// time-out, and one that brings nothing fails the handshake.
//
// Thread safety: a configuration may be shared by sessions on any number of
// threads (its random generator is used under the configuration's lock, the
// session cache and ticket keys have their own). A session is used by one
// thread at a time. libssl_init and libssl_exit run on the main thread; the
// process-wide client configuration is made on first use under a lock.
#ifndef ZELD_LIBSSL_SSL_H
#define ZELD_LIBSSL_SSL_H

#include <cstddef>
#include <cstdint>

struct net;
struct ssl_conf;  // a server or client configuration
struct ssl_sess;  // one TLS session attached to a stream object

// The trusted authorities of the process-wide client configuration, unless
// the environment variable SSL_CERT_FILE names another file.
constexpr const char* SSL_CA_FILE_DEFAULT = "/etc/ssl/certs/ca-certificates.crt";

// Installs the stream object's process-wide TLS hooks (g_ssl_read_proc,
// g_ssl_write_proc, g_ssl_close_proc, g_ssl_cli_connect_proc of net.h).
// The client configuration is made on the first outbound TLS connection.
// Returns 0. A second call does nothing.
int libssl_init();
// Frees the process-wide client configuration (the hooks stay: sessions
// still open can be closed).
void libssl_exit();

// The server configuration from a chain of PEM or DER certificates (own
// certificate first; the whole chain is sent to clients) and a private key
// without password that must belong to the first certificate. Null after
// logging on failure.
ssl_conf* ssl_srv_conf_new(const char* crt_file, const char* key_file);
void ssl_srv_conf_free(ssl_conf* conf);

// How long a server session stays resumable (seconds, from its full
// handshake; both the session-ID cache and the tickets honour it) and how
// many sessions the session-ID cache keeps (the oldest goes first when it is
// full). ssl_srv_conf_new starts with SSL_SESSION_LIFETIME_DEFAULT and
// SSL_SESSION_CACHE_DEFAULT. Call before the first handshake; 0 or -1.
constexpr int SSL_SESSION_LIFETIME_DEFAULT = 86400;
constexpr int SSL_SESSION_CACHE_DEFAULT = 4096;
int ssl_srv_conf_set_resume(ssl_conf* conf, int lifetime_s, int max_entries);

// Runs the server handshake on the accepted connection `nc` (its time-out
// bounds each wait) and attaches the session. Null after logging on failure;
// the stream is then left without a session and the caller closes it.
ssl_sess* ssl_srv_new(ssl_conf* conf, net* nc);

// ssl_srv_new with options: SSL_SRV_NO_RESUME makes every handshake a full
// one (the client's session ID or ticket is not looked at);
// SSL_SRV_LIBRARY_RECORDS keeps the library's own record layer after the
// handshake. Without it, a TLS 1.2 session with an AES-GCM suite seals and
// opens its records on the processor's AES instructions (ssl_gcm.h) when it
// has them; the records on the wire are the same.
constexpr int SSL_SRV_NO_RESUME = 1;
constexpr int SSL_SRV_LIBRARY_RECORDS = 2;
ssl_sess* ssl_srv_new_opt(ssl_conf* conf, net* nc, int flags);

// 1 when the session `s` took over the secret of `from`, which is what
// resuming `from` (or a session resumed from it) gives; 0 after a full
// handshake of its own, or when either is null.
int ssl_sess_resumed_from(const ssl_sess* s, const ssl_sess* from);

// A client configuration that verifies the server's chain against the
// authorities of SSL_CERT_FILE or SSL_CA_FILE_DEFAULT and the host name.
ssl_conf* ssl_cli_conf_new();
// The same with the trusted authorities read from `ca_file` (PEM or DER).
ssl_conf* ssl_cli_conf_new_ca(const char* ca_file);
void ssl_cli_conf_free(ssl_conf* conf);

// Runs the client handshake on the connected stream `nc` for the server name
// `host` and attaches the session. A null `conf` uses the process-wide client
// configuration. `cipher` "aes_256_ecb" offers only TLS-RSA-WITH-AES-256-
// CBC-SHA; null or "" keeps the default list. Null after logging on failure.
ssl_sess* ssl_cli_connect(ssl_conf* conf, net* nc, const char* cipher, const char* host);
// The same, offering to resume the session of `from` (a client session of
// the same server; null: a full handshake).
ssl_sess* ssl_cli_connect_resume(ssl_conf* conf, net* nc, const char* host, const ssl_sess* from);

// Sends close_notify (when the write side is still sound; waits at most a
// second), frees the library context and the session. Called by net_close.
void ssl_close(ssl_sess* s);

// The TLS hooks stored in the stream object. Bytes moved (short on time-out
// or peer close) or -1.
int ssl_recv_proc(net* nc, void* buf, int len);
int ssl_send_proc(net* nc, const void* buf, int len);

// Whether bytes of the TLS stream on `nc` have been received and not yet
// read (a readiness wait on the socket would not see them).
bool ssl_pending(const net* nc);

// Negotiated protocol and cipher-suite names ("" for a null session).
const char* ssl_sess_proto(const ssl_sess* s);
const char* ssl_sess_cipher(const ssl_sess* s);

// --- self-signed certificate -----------------------------------------------

// Makes a new 2048-bit RSA key and a self-signed certificate for it: the key
// as DER (PKCS#1) into `key_file` with mode 0600, the certificate as PEM into
// `crt_file`; missing parent directories are created. Returns 0, or a
// negative library error code or -1 (logged). The key file may be left
// without a certificate file when a later step fails.
int ssl_create_key_x509_file(const char* key_file, const char* crt_file);

// Makes a new RSA key (2048 bits, exponent 65537) as PEM text into `pem`
// (pem_size bytes) and as DER into `der` (*der_len bytes of room; replaced
// by the length written). Returns the DER length or a negative library
// error code.
int ssl_create_pem_der(char* pem, size_t pem_size, unsigned char* der, size_t* der_len);

// Makes the self-signed certificate (serial 1, subject and issuer
// "CN=CA,O=dorve,C=CN", valid from 1 January of this year to 31 December of
// this year plus 10, SHA-256 with RSA, not an authority, subject and
// authority key identifiers) for the PEM key `key_pem` as PEM text into
// `out`. Returns 0, -1 when the local year is 2023 or earlier ("Please set
// the correct time for the system"; `out` is left empty), or a negative
// library error code.
int ssl_create_x509(const char* key_pem, char* out, size_t out_size);
// The same for the given year instead of the local clock's.
int ssl_create_x509_year(const char* key_pem, int year, char* out, size_t out_size);

#endif  // ZELD_LIBSSL_SSL_H
