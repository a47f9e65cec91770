// SITE HELP and SITE CHMOD.
#include "libftpd/ftpd_site.h"

#include <cstdio>
#include <cstring>

#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libpwd/pwd_users.h"
#include "libvfs/vfs.h"

namespace {

// Sessions that may not change modes: anonymous ones (no account, no
// "zeld:user") and read-only ones.
bool chmod_refused(const ftp_session* ctx) {
    // A session counts as anonymous only when it has no account and no user name is configured;
    // either one lets the check go on to the read-only test and the write right.
    const bool anonymous = ctx->account == nullptr && (ftpd_conf.user == nullptr || *ftpd_conf.user == '\0');
    if (anonymous || ftp_readonly_on(ctx)) return true;
    return (ftp_session_rights(ctx) & PWD_RIGHT_WRITE) == 0;
}

void site_chmod(ftp_session* ctx, const char* rest) {
    // "<mode> <path>": the path may hold blanks
    while (*rest == ' ') rest++;
    const char* sp = strchr(rest, ' ');
    char digits[8];
    uint32_t mode = 0;
    // The word must leave room for its NUL, so eight or more characters are refused before the
    // copy; "0644 a.txt" gives a length of 4.
    if (sp == nullptr || static_cast<size_t>(sp - rest) >= sizeof digits) {
        ftp_relply(ctx, 501, "SITE CHMOD needs a mode and a path.");
        return;
    }
    memcpy(digits, rest, static_cast<size_t>(sp - rest));
    digits[sp - rest] = '\0';
    while (*sp == ' ') sp++;
    // A mode followed only by blanks leaves sp at the end of the text and gets the same 501.
    if (!ftp_site_mode_parse(digits, &mode) || *sp == '\0') {
        ftp_relply(ctx, 501, "SITE CHMOD needs a mode and a path.");
        return;
    }
    // Checked after the syntax but before the path is looked up, so a refused session gets the
    // same 550 whether or not the file exists.
    if (chmod_refused(ctx)) {
        ZL_LOG(LOG2_DBG, "tag", "SITE CHMOD refused for [%s]", ctx->user ? ctx->user : "");
        ftp_relply(ctx, 550, "Permission denied.");
        return;
    }
    char path[FTP_PATH_SIZE];
    snprintf(path, sizeof path, "%s", ftp_get_apath(ctx, sp));
    vfs_stat st{};
    // a link is not followed: its target may lie anywhere
    if (*path == '\0' || vfs_lstat_path(ctx->mount, path, &st) != 0 || (st.type & VFS_TYPE_LINK_BIT) != 0) {
        ftp_relply(ctx, 550, "SITE CHMOD command failed.");
        return;
    }
    vfs_ioc_mode a{path, mode, 0};
    if (vfs_ioctl(ctx->mount, VFS_IOCTL_LCHMOD, &a, sizeof a) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "chmod [%s] error: %s", path, vfs_errstr(ctx->mount));
        ftp_relply(ctx, 550, "SITE CHMOD command failed.");
        return;
    }
    ftp_relply(ctx, 200, "SITE CHMOD command ok.");
}

}  // namespace

// Writes *mode only on success, so a caller's value survives a refusal.
bool ftp_site_mode_parse(const char* text, uint32_t* mode) {
    if (text == nullptr) return false;
    const size_t n = strlen(text);
    if (n == 0 || n > 4) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '7') return false;
        // "4755" builds 4, 39, 317, 2541; the mask then leaves 493, which is 0755. Four digits
        // reach at most 4095, so v cannot overflow.
        v = v * 8 + static_cast<uint32_t>(text[i] - '0');
    }
    *mode = v & 0777;
    return true;
}

void ftp_cmd_site(ftp_session* ctx) {
    const char* a = ctx->arg != nullptr ? ctx->arg : "";
    // The character after the word must be a blank or the end, so "CHMODX" gets 500, while a bare
    // "CHMOD" goes on to the 501 of site_chmod.
    if (strncasecmp(a, "CHMOD", 5) == 0 && (a[5] == ' ' || a[5] == '\0')) {
        site_chmod(ctx, a + 5);
    } else if (strcasecmp(a, "HELP") == 0) {
        ftp_lrelply(ctx, 214, "The following SITE commands are recognized.");
        ftp_line(ctx, "CHMOD HELP");
        ftp_relply(ctx, 214, "Help OK.");
    } else {
        ftp_relply(ctx, 500, "Unknown SITE command.");
    }
}
