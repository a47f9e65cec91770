// The shell's "user" command.
#include "libapp/app_users.h"

#include <cstring>
#include <string>

#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_random.h"
#include "libpwd/pwd_users.h"
#include "libsh/libsh.h"

namespace {

constexpr char kUsage[] =
    "user add NAME       add an account; its password is made and shown once\n"
    "user passwd NAME    give the account a new password, made and shown once\n"
    "user del NAME       remove the account; its sessions end\n"
    "user list           the accounts, with their logged-in sessions\n"
    "user reload         read the users file again\n";

// Length of a password the command makes (about 119 bits).
constexpr size_t kPwLen = 20;
constexpr char kPwChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Passwords are made here, never typed: a command line may be kept in the
// shell's history and in log records.
int make_password(std::string* out) {
    // The array size counts the terminating zero, so one is taken off: 62 characters.
    constexpr unsigned n = sizeof kPwChars - 1;
    // 256 % 62 is 8, so limit is 248, which is four times 62. Bytes 248 to 255 are dropped; with
    // them the first eight characters would each have five byte values instead of four.
    constexpr unsigned limit = 256 - 256 % n;  // no character more likely than another
    out->clear();
    // One round of 32 bytes is enough unless more than 12 of them are dropped; then another round
    // is drawn. On a failure of the random source the text may be partly filled, and the caller
    // must not use it.
    while (out->size() < kPwLen) {
        unsigned char bytes[32];
        if (os_random_bytes(bytes, sizeof bytes) != 0) return -1;
        for (unsigned char b : bytes)
            if (b < limit && out->size() < kPwLen) out->push_back(kPwChars[b % n]);
        os_mem_wipe(bytes, sizeof bytes);
    }
    return 0;
}

// Null becomes "", so callers can read the first character without a check of their own.
const char* users_file() { return ftpd_conf.users_file != nullptr ? ftpd_conf.users_file : ""; }

// The running service takes up its own change at once.
void take_up(dbgsh_srv_ctx* ctx) {
    // A failed reload does not undo the change to the file: the command has still done its work
    // and returns 0, and the running service learns of the change at the next reload that
    // succeeds.
    if (ftpd_users_reload() != 0) ctx->out_printf(ctx->out, "error: the users file was changed but not reloaded\n");
}

// The shared path of "user add" and "user passwd": make a password, store it through the users
// file, show it, then reload. The flag add picks the file operation and the wording of the log
// record.
int user_set_password(dbgsh_srv_ctx* ctx, const char* name, bool add) {
    std::string pw;
    if (make_password(&pw) != 0) {
        ctx->out_printf(ctx->out, "error: no random source\n");
        return -1;
    }
    std::string why;
    const int rc = add ? pwd_users_file_add(users_file(), name, pw.c_str(), &why)
                       : pwd_users_file_passwd(users_file(), name, pw.c_str(), &why);
    if (rc != 0) {
        os_mem_wipe(pw.data(), pw.size());
        ctx->out_printf(ctx->out, "error: %s\n", why.c_str());
        return -1;
    }
    // The log record carries the account name only; the password goes to the shell session that
    // asked and nowhere else from here.
    ZL_LOG(LOG2_INFO, "tag", "users_file: account [%s] %s from the shell\n", name, add ? "added" : "given a new password");
    ctx->out_printf(ctx->out, "%s password: %s\n", name, pw.c_str());
    os_mem_wipe(pw.data(), pw.size());
    // The password has been shown by now, so the operator has it even when the reload fails.
    take_up(ctx);
    return 0;
}

int user_list(dbgsh_srv_ctx* ctx) {
    std::string why;
    // The list is read from the file, not from the accounts in force, so an edit that has not been
    // reloaded already shows here. The session counts come from the running service and are
    // matched by name.
    pwd_users_ptr u = pwd_users_load(users_file(), &why);
    if (u == nullptr) {
        ctx->out_printf(ctx->out, "error: %s\n", why.c_str());
        return -1;
    }
    for (const pwd_account& a : u->accounts)
        ctx->out_printf(ctx->out, "%s sessions=%d\n", pwd_account_line(&a).c_str(),
                        ftp_account_sessions(a.name.c_str()));
    return 0;
}

// argv[0] is "user".
int fn_user(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    const char* what = argc >= 2 ? argv[1] : "";
    const char* name = argc >= 3 ? argv[2] : nullptr;
    // Without a users file only the bare "user" and "user -h" go on, and both end at the usage
    // text.
    if (*users_file() == '\0' && std::strcmp(what, "") != 0 && std::strcmp(what, "-h") != 0) {
        ctx->out_printf(ctx->out, "error: no users file: set zeld:users_file in the configuration\n");
        return -1;
    }
    // Each subcommand asks for its exact number of words, so "user list x" or "user add" without a
    // name falls through to the usage text and returns -1.
    if (std::strcmp(what, "reload") == 0 && argc == 2) {
        if (ftpd_users_reload() != 0) {
            ctx->out_printf(ctx->out, "error: the users file was refused; the accounts stay as they were\n");
            return -1;
        }
        ctx->out_printf(ctx->out, "users file reloaded\n");
        return 0;
    }
    if (std::strcmp(what, "list") == 0 && argc == 2) return user_list(ctx);
    // The word is already known to be "add" or "passwd", so its first letter tells them apart.
    if ((std::strcmp(what, "add") == 0 || std::strcmp(what, "passwd") == 0) && argc == 3)
        return user_set_password(ctx, name, what[0] == 'a');
    if (std::strcmp(what, "del") == 0 && argc == 3) {
        std::string why;
        if (pwd_users_file_del(users_file(), name, &why) != 0) {
            ctx->out_printf(ctx->out, "error: %s\n", why.c_str());
            return -1;
        }
        ZL_LOG(LOG2_INFO, "tag", "users_file: account [%s] deleted from the shell\n", name);
        ctx->out_printf(ctx->out, "%s deleted\n", name);
        take_up(ctx);
        return 0;
    }
    ctx->out_printf(ctx->out, "%s", kUsage);
    return std::strcmp(what, "") == 0 || std::strcmp(what, "-h") == 0 ? 0 : -1;
}

fvar g_user_fn = {"user", "Accounts of the users file: user add|passwd|del NAME, user list, user reload", fn_user};

}  // namespace

int app_users_register() {
    // The function goes in before the alias that calls it; when it is refused, no alias is set.
    if (libsh_fvar_add(&g_user_fn) != 0) return -1;
    return alias_set("user", "call user");
}
