// File checksums: HASH with OPTS HASH, and XCRC, XMD5, XSHA1, XSHA256,
// XSHA512. The file is read once, in blocks of the session's transfer
// buffer, straight from the VFS driver (no read cache in between), and each
// block goes to the digest from there.
#include "libftpd/ftpd_hash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libssl/ssl_digest.h"
#include "libvfs/vfs.h"

namespace {

constexpr char kSyntax[] = "Syntax error in parameters.";
constexpr char kNoFile[] = "File not available.";
constexpr char kBadRange[] = "Invalid range.";
constexpr char kHashFail[] = "Failure reading from local file.";

// HASH lists its algorithms in this order.
constexpr ssl_digest_alg kHashAlgs[] = {ssl_digest_alg::sha256, ssl_digest_alg::sha512, ssl_digest_alg::sha1,
                                        ssl_digest_alg::md5, ssl_digest_alg::crc32};

ssl_digest_alg session_alg(const ftp_session* ctx) {
    for (ssl_digest_alg a : kHashAlgs)
        if (static_cast<int32_t>(a) == ctx->hash_alg) return a;
    return ssl_digest_alg::sha256;
}

// The digest of bytes [start, end) of the file at path, or of all of it
// (end -1). Answers the failure itself and returns false; on success fills
// hex and the range actually read.
bool digest_file(ftp_session* ctx, const char* path, ssl_digest_alg alg, int64_t start, int64_t* end,
                 std::span<char> hex, int fail_code) {
    if (!ftp_session_buf(ctx)) {
        ftp_relply(ctx, 451, kHashFail);
        return false;
    }
    vfs_fh* f = vfs_open(ctx->mount, path, VFS_O_READ);
    if (f == nullptr) {
        ZL_LOG(LOG2_DBG, "tag", "open [%s] error: %s", path, vfs_errstr(ctx->mount));
        ftp_relply(ctx, 550, kNoFile);
        return false;
    }
    // the handle is closed on every way out
    struct closer {
        vfs_fh* f;
        ~closer() { (void)vfs_close(f); }
    } own{f};
    vfs_stat st{};
    if (vfs_fstat(f, &st) != 0 || st.type != VFS_TYPE_FILE) {
        ftp_relply(ctx, 550, kNoFile);
        return false;
    }
    if (start < 0) start = 0;
    if (*end < 0) *end = st.size;
    if (start > *end || *end > st.size) {
        ftp_relply(ctx, fail_code, kBadRange);
        return false;
    }
    ssl_digest d;
    if (!d.start(alg)) {
        ftp_relply(ctx, 451, kHashFail);
        return false;
    }
    if (vfs_lseek(f, start, VFS_SEEK_SET) != start) {
        ZL_LOG(LOG2_ERR, "tag", "lseek [%s] error: %s", path, vfs_errstr(f));
        ftp_relply(ctx, 451, kHashFail);
        return false;
    }
    int64_t left = *end - start;
    while (left > 0) {
        // a stopping server ends a long digest too
        if (net_stop_get(&ctx->hdr.nc) != 0) return false;
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(ctx->buf_size)));
        // at the current position: straight from the driver into the buffer
        const int64_t got = vfs_pread(f, ctx->buf, want, -1);
        if (got <= 0 || !d.update({ctx->buf, static_cast<size_t>(got)})) {
            ZL_LOG(LOG2_ERR, "tag", "read [%s] error: %s", path, got < 0 ? vfs_errstr(f) : "file shrank");
            ftp_relply(ctx, 451, kHashFail);
            return false;
        }
        left -= got;
    }
    if (!d.finish(hex)) {
        ftp_relply(ctx, 451, kHashFail);
        return false;
    }
    return true;
}

bool parse_offset(const char* p, const char* e, int64_t* out) {
    if (p == e) return false;
    int64_t v = 0;
    for (; p < e; p++) {
        if (*p < '0' || *p > '9') return false;
        const int d = *p - '0';
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Splits "a b" (offsets after the name) into up to two numbers; commas
// between them count as blanks. False for anything else.
bool parse_offsets(const char* p, int64_t* v, int* n) {
    *n = 0;
    for (;;) {
        while (*p == ' ' || *p == ',') p++;
        if (*p == '\0') return true;
        const char* e = p;
        while (*e != '\0' && *e != ' ' && *e != ',') e++;
        if (*n == 2 || !parse_offset(p, e, &v[*n])) return false;
        (*n)++;
        p = e;
    }
}

bool name_copy(const char* p, size_t len, char* name, size_t size) {
    if (len == 0 || len >= size) return false;
    memcpy(name, p, len);
    name[len] = '\0';
    return true;
}

bool path_exists(void* user, const char* name) {
    auto* ctx = static_cast<ftp_session*>(user);
    const char* path = ftp_get_apath(ctx, name);
    vfs_stat st{};
    return *path != '\0' && vfs_stat_path(ctx->mount, path, &st) == 0;
}

// XCRC and its kind: "250 HASH" of the whole file or of the range given.
void x_digest(ftp_session* ctx, ssl_digest_alg alg) {
    char name[FTP_PATH_SIZE];
    ftp_hash_range r;
    if (!ftp_hash_args(ctx->arg, path_exists, ctx, name, sizeof name, &r)) {
        ftp_relply(ctx, 501, kSyntax);
        return;
    }
    char path[FTP_PATH_SIZE];
    snprintf(path, sizeof path, "%s", ftp_get_apath(ctx, name));
    if (*path == '\0') {
        ftp_relply(ctx, 550, kNoFile);
        return;
    }
    char hex[SSL_DIGEST_HEX_SIZE];
    int64_t end = r.end;
    if (!digest_file(ctx, path, alg, r.start, &end, hex, 501)) return;
    ftp_relply(ctx, 250, hex);
}

}  // namespace

bool ftp_hash_args(const char* arg, bool (*whole_exists)(void* user, const char* name), void* user, char* name,
                   size_t size, ftp_hash_range* range) {
    *range = ftp_hash_range{};
    if (arg == nullptr) return false;
    while (*arg == ' ') arg++;
    int64_t v[2] = {-1, -1};
    int n = 0;
    if (*arg == '"') {
        const char* q = strchr(arg + 1, '"');
        if (q == nullptr || !name_copy(arg + 1, static_cast<size_t>(q - arg - 1), name, size)) return false;
        if (q[1] != '\0' && q[1] != ' ' && q[1] != ',') return false;
        if (!parse_offsets(q + 1, v, &n)) return false;
    } else {
        const size_t len = strlen(arg);
        if (!name_copy(arg, len, name, size)) return false;
        if (whole_exists == nullptr || !whole_exists(user, name)) {
            // peel up to two trailing numbers off the name
            size_t cut = len;
            for (int k = 0; k < 2; k++) {
                size_t e = cut;
                while (e > 0 && (name[e - 1] == ' ' || name[e - 1] == ',')) e--;
                size_t b = e;
                while (b > 0 && name[b - 1] >= '0' && name[b - 1] <= '9') b--;
                if (b == e || b == 0 || (name[b - 1] != ' ' && name[b - 1] != ',')) break;
                cut = b;
            }
            if (cut != len) {
                if (!parse_offsets(name + cut, v, &n)) return false;
                while (cut > 0 && (name[cut - 1] == ' ' || name[cut - 1] == ',')) cut--;
                if (cut == 0) return false;
                name[cut] = '\0';
            }
        }
    }
    // one number is the end, two are start and end
    if (n == 1) {
        range->start = 0;
        range->end = v[0];
    } else if (n == 2) {
        range->start = v[0];
        range->end = v[1];
    }
    return true;
}

void ftp_cmd_hash(ftp_session* ctx) {
    const char* path = ftp_get_apath(ctx, ctx->arg);
    if (*path == '\0') {
        ftp_relply(ctx, 550, kNoFile);
        return;
    }
    char keep[FTP_PATH_SIZE];
    snprintf(keep, sizeof keep, "%s", path);
    const ssl_digest_alg alg = session_alg(ctx);
    char hex[SSL_DIGEST_HEX_SIZE];
    int64_t end = -1;
    if (!digest_file(ctx, keep, alg, 0, &end, hex, 550)) return;
    char text[FTP_TEXT_SIZE];
    snprintf(text, sizeof text, "%s 0-%" PRId64 " %s %s", ssl_digest_name(alg), end, hex, ctx->arg);
    ftp_relply(ctx, 213, text);
}

void ftp_cmd_xcrc(ftp_session* ctx) { x_digest(ctx, ssl_digest_alg::crc32); }
void ftp_cmd_xmd5(ftp_session* ctx) { x_digest(ctx, ssl_digest_alg::md5); }
void ftp_cmd_xsha1(ftp_session* ctx) { x_digest(ctx, ssl_digest_alg::sha1); }
void ftp_cmd_xsha256(ftp_session* ctx) { x_digest(ctx, ssl_digest_alg::sha256); }
void ftp_cmd_xsha512(ftp_session* ctx) { x_digest(ctx, ssl_digest_alg::sha512); }

void ftp_opts_hash(ftp_session* ctx, const char* rest) {
    while (*rest == ' ') rest++;
    if (*rest == '\0') {
        ftp_relply(ctx, 200, ssl_digest_name(session_alg(ctx)));
        return;
    }
    ssl_digest_alg alg{};
    if (!ssl_digest_find(rest, &alg)) {
        ftp_relply(ctx, 501, "Unknown algorithm.");
        return;
    }
    ctx->hash_alg = static_cast<int32_t>(alg);
    ftp_relply(ctx, 200, ssl_digest_name(alg));
}

void ftp_hash_feat_line(const ftp_session* ctx, char* out, size_t size) {
    const ssl_digest_alg cur = session_alg(ctx);
    size_t len = static_cast<size_t>(snprintf(out, size, "HASH "));
    for (ssl_digest_alg a : kHashAlgs) {
        if (len >= size) break;
        len += static_cast<size_t>(snprintf(out + len, size - len, "%s%s%s", a == kHashAlgs[0] ? "" : ";",
                                            ssl_digest_name(a), a == cur ? "*" : ""));
    }
}
