// TLS over the stream object, and the self-signed certificate of the FTPS
// port, on top of OpenSSL 3 (libssl, linked dynamically).
//
// A configuration is made once (a server one from a certificate chain file
// and a key file; a client one that verifies peers against the system's
// trusted authorities) and shared by every session made from it. A session
// is attached to exactly one stream object (`net`) as its TLS transport
// (net_transport_set): net_read, net_write, net_pending and net_gets work on
// it as on any other stream. The records travel over the same object's
// socket with net_sock_read_some and net_sock_write, through a BIO of our
// own. The stream object must stay where it is (not be copied or moved)
// while a session is attached; net_close ends the session. A second view of
// the stream (a copy of its fields with another time-out) may be used for a
// read or write; the session then moves its records over that view.
//
// Time-outs: reads and writes honour the stream's time-out over the whole
// call and return a short count when it passes, like the plain socket
// transport: a silent peer gives 0, not an error. A peer that ends the
// session (close_notify, or the connection closed) marks the stream
// disconnected and gives the bytes read so far; the next read fails with -1.
// During a handshake every transport read waits at most the stream's
// time-out, and one that brings nothing fails the handshake.
//
// Records: a write goes out in records of at most 16 KiB (the protocol's
// largest), several of them in one send; reads take what has come in one
// receive and open the records from there.
//
// Thread safety: a configuration may be shared by sessions on any number of
// threads; ssl_srv_conf_reload may run on any thread while handshakes run.
// A session is used by one reading and one writing thread; its calls into
// the library are serialised by a lock of the session (a read with a
// time-out of 0 that finds the lock taken returns 0 at once).
#ifndef ZELD_LIBSSL_SSL_H
#define ZELD_LIBSSL_SSL_H

#include <cstddef>
#include <cstdint>

struct net;
struct ssl_conf;  // a server or client configuration
struct ssl_sess;  // one TLS session attached to a stream object

// Protocol versions (the values on the wire).
constexpr int SSL_TLS12 = 0x0303;
constexpr int SSL_TLS13 = 0x0304;
// "1.2" or "1.3" as SSL_TLS12 or SSL_TLS13; -1 for anything else.
[[nodiscard]] int ssl_version_parse(const char* text);

// Registers the TLS client connector of net_open (net_tls_connector_set).
// The client configuration is made on the first outbound TLS connection.
// Returns 0. A second call does nothing.
[[nodiscard]] int libssl_init();
// Frees the process-wide client configuration.
void libssl_exit();

// What a server configuration offers beside its certificate.
struct ssl_srv_opts {
    int min_version = SSL_TLS12;         // SSL_TLS12 or SSL_TLS13
    const char* ciphers = nullptr;       // TLS 1.2 suites, OpenSSL's list syntax; null or "": ours
    const char* ciphersuites = nullptr;  // TLS 1.3 suites; null or "": the standard ones
};

// The default TLS 1.2 and 1.3 lists: forward secrecy with AEAD only.
extern const char* const SSL_CIPHERS_DEFAULT;
extern const char* const SSL_CIPHERSUITES_DEFAULT;

// The server configuration from a chain of PEM or DER certificates (own
// certificate first; the whole chain is sent to clients) and a private key
// without password (PEM or DER, RSA or EC) that must belong to the first
// certificate. TLS 1.2 and 1.3 (from opts->min_version), server preference,
// groups X25519, P-256 and P-384, no renegotiation, no compression. Logs the
// certificate's subject, names and expiry (a warning within 14 days of it).
// Null after logging on failure. `opts` may be null (the defaults).
[[nodiscard]] ssl_conf* ssl_srv_conf_new(const char* crt_file, const char* key_file);
[[nodiscard]] ssl_conf* ssl_srv_conf_new_opts(const char* crt_file, const char* key_file, const ssl_srv_opts* opts);
void ssl_srv_conf_free(ssl_conf* conf);

// Loads the pair again (the same checks and log records as at start). On
// success new handshakes use the new pair, sessions already open keep
// theirs; on failure the old pair stays in force. 0 or -1.
[[nodiscard]] int ssl_srv_conf_reload(ssl_conf* conf, const char* crt_file, const char* key_file);

// The certificate in force: subject, names it covers (comma-separated) and
// expiry as UTC text "YYYY-MM-DD HH:MM:SS". Returns 0 or -1.
struct ssl_cert_info {
    char subject[256];
    char names[512];
    char not_after[32];
    int64_t not_after_epoch;
};
[[nodiscard]] int ssl_srv_conf_cert(const ssl_conf* conf, ssl_cert_info* out);

// How long a server session stays resumable (seconds, from its full
// handshake; session IDs and tickets honour it; the ticket keys change every
// lifetime_s and the previous one stays readable) and how many sessions the
// session-ID cache keeps. ssl_srv_conf_new starts with
// SSL_SESSION_LIFETIME_DEFAULT and SSL_SESSION_CACHE_DEFAULT. 0 or -1.
constexpr int SSL_SESSION_LIFETIME_DEFAULT = 86400;
constexpr int SSL_SESSION_CACHE_DEFAULT = 4096;
[[nodiscard]] int ssl_srv_conf_set_resume(ssl_conf* conf, int lifetime_s, int max_entries);

// The sessions the session-ID cache holds now and its bound (the figures of
// `show tls`). 0 or -1.
[[nodiscard]] int ssl_srv_conf_cache(const ssl_conf* conf, long* entries, long* max_entries);

// Runs the server handshake on the accepted connection `nc` (its time-out
// bounds each wait) and attaches the session. Null after logging on failure;
// the stream is then left without a session and the caller closes it.
[[nodiscard]] ssl_sess* ssl_srv_new(ssl_conf* conf, net* nc);

// ssl_srv_new with options: SSL_SRV_NO_RESUME makes every handshake a full
// one (the client's session ID or ticket is not looked at). `ctrl`: the
// session of the control connection the new one serves (null: none); the
// new session's own sessions and tickets carry that connection's mark.
constexpr int SSL_SRV_NO_RESUME = 1;
[[nodiscard]] ssl_sess* ssl_srv_new_for(ssl_conf* conf, net* nc, int flags, const ssl_sess* ctrl);

// 1 when the session `s` was resumed from a session or ticket issued on the
// connection of `from` (or on a connection that itself resumed one of
// those); 0 after a full handshake, for another connection's session, or
// when either is null.
[[nodiscard]] int ssl_sess_resumed_from(const ssl_sess* s, const ssl_sess* from);
// A TLS 1.3 client uses each ticket once, and data connections hand out
// none: after a data connection used a ticket of the control connection
// `s`, this has one more ticket go out on `s` with its next write (the
// reply that ends the transfer), for the next data connection. 0, or -1
// when `s` is not a TLS 1.3 server control session.
[[nodiscard]] int ssl_sess_issue_ticket(ssl_sess* s);

// 1 when the handshake of `s` resumed an earlier session.
[[nodiscard]] int ssl_sess_resumed(const ssl_sess* s);

// A client configuration that verifies the server's chain against the
// authorities of SSL_CERT_FILE or the system's store, and the host name (or
// IP address) that the caller connects to.
[[nodiscard]] ssl_conf* ssl_cli_conf_new();
// The same with the trusted authorities read from `ca_file` (PEM).
[[nodiscard]] ssl_conf* ssl_cli_conf_new_ca(const char* ca_file);
void ssl_cli_conf_free(ssl_conf* conf);
// The highest version a client configuration offers (tests pin 1.2 with
// it). 0 or -1.
[[nodiscard]] int ssl_cli_conf_max_version(ssl_conf* conf, int version);

// Runs the client handshake on the connected stream `nc` for the server name
// `host` (sent as SNI unless it is an address, and verified) and attaches
// the session. A null `conf` uses the process-wide client configuration.
// `cipher` "aes_256_ecb" offers only TLS_RSA_WITH_AES_256_CBC_SHA in TLS
// 1.2; null or "" keeps the default offer. Null after logging on failure.
[[nodiscard]] ssl_sess* ssl_cli_connect(ssl_conf* conf, net* nc, const char* cipher, const char* host);
// The same, offering to resume the session of `from` (a client session of
// the same server that has received its session or ticket; null: a full
// handshake).
[[nodiscard]] ssl_sess* ssl_cli_connect_resume(ssl_conf* conf, net* nc, const char* host, const ssl_sess* from);

// Sends close_notify (when the write side is still sound; waits at most a
// second), frees the library's session and ours, and detaches it from its
// stream. Called by net_close through the transport.
void ssl_close(ssl_sess* s);

// Whether bytes of the TLS stream on `nc` have been received and not yet
// read (a readiness wait on the socket would not see them).
[[nodiscard]] bool ssl_pending(const net* nc);

// Negotiated protocol ("TLSv1.3") and cipher-suite names ("" for null).
const char* ssl_sess_proto(const ssl_sess* s);
const char* ssl_sess_cipher(const ssl_sess* s);

// --- self-signed certificate -----------------------------------------------
// Failures are logged at error level: a failing library call as "<call>
// failed - <the library's error text>", after which the thread's OpenSSL
// error queue is left empty. Library failures return -2.

// Makes a new 2048-bit RSA key and a self-signed certificate for it: the key
// as DER (PKCS#1) into `key_file` with mode 0600, the certificate as PEM into
// `crt_file`; missing parent directories are created. Returns 0, -1 when a
// file cannot be written (the log names it with the system's reason) or
// the clock is too early (see ssl_create_x509), or -2 when the library
// fails. The key file may be left without a certificate file when a later
// step fails.
[[nodiscard]] int ssl_create_key_x509_file(const char* key_file, const char* crt_file);

// Makes a new RSA key (2048 bits, exponent 65537) as PKCS#1 PEM text into
// `pem` (pem_size bytes, with the terminating NUL) and as PKCS#1 DER into
// `der` (*der_len bytes of room; replaced by the length written). Returns
// the DER length, or -2 when the library fails or a buffer is too small.
[[nodiscard]] int ssl_create_pem_der(char* pem, size_t pem_size, unsigned char* der, size_t* der_len);

// Makes the self-signed certificate (a random positive serial of 159 bits,
// subject and issuer "CN=CA,O=dorve,C=CN", valid from 1 January of this
// year to 31 December of this year plus 10, UTC, SHA-256 with RSA, not an
// authority, subject and authority key identifiers, a subjectAltName with
// the host's name from the process record, or "localhost" when that is no
// DNS name) for the PEM RSA key `key_pem` (without password) as PEM text into
// `out`. Returns 0, -1 when the local year is 2023 or earlier ("Please set
// the correct time for the system"), or -2 when the key text holds no RSA
// key, the library fails, the year is past 9989 or `out` is too small.
// `out` is left empty on every failure.
[[nodiscard]] int ssl_create_x509(const char* key_pem, char* out, size_t out_size);
// The same for the given year instead of the local clock's.
[[nodiscard]] int ssl_create_x509_year(const char* key_pem, int year, char* out, size_t out_size);

#endif  // ZELD_LIBSSL_SSL_H
