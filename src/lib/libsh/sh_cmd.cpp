// The built-in command table and its handlers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libsh/le.h"
#include "libsh/libsh.h"
#include "libsh/sh_imp.h"

namespace {

// How deep command files may run each other (a file that sources itself
// would otherwise recurse until the stack runs out).
constexpr int kSourceDepthMax = 16;
// Nesting level of cmd_source on this thread, raised around source_fd and lowered after it. Being
// thread-local, it keeps sessions that run on different threads from using up each other's
// allowance, and it needs no lock.
thread_local int t_source_depth = 0;

void comp_show(comp_ctx* cc);
void comp_set(comp_ctx* cc);
void comp_call(comp_ctx* cc);

int cmd_show(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_set(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_call(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_pwd(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_alias(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_unalias(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_unset(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_echo(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_env(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_source(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_reload(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_exit(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_quit(dbgsh_srv_ctx* ctx, int argc, char** argv);
int cmd_help(dbgsh_srv_ctx* ctx, int argc, char** argv);

const libsh_cmd g_cmds[] = {
    {"show", cmd_show, comp_show, "Show the status of the program"},
    {"set", cmd_set, comp_set, "Set public options"},
    {"call", cmd_call, comp_call, "call application commands"},
    {"pwd", cmd_pwd, nullptr, "Print working directory"},
    {"alias", cmd_alias, nullptr, "Define or display alias"},
    {"unalias", cmd_unalias, nullptr, "Delete the alias set by alias"},
    {"unset", cmd_unset, nullptr, "Cancel environment variable"},
    {"echo", cmd_echo, nullptr, "Echo the STRING(s) to output"},
    {"env", cmd_env, nullptr, "Display all variables"},
    {"source", cmd_source, nullptr, "Exec commands from file"},
    {"reload", cmd_reload, nullptr, "Reload what can change while the service runs (certificate and key, users file, log level, rate limits) and reopen its log files"},
    {"exit", cmd_exit, nullptr, "Exit the service program"},
    {"quit", cmd_quit, nullptr, "Quit the current session"},
    {"help", cmd_help, nullptr, "Display this text"},
    {"?", cmd_help, nullptr, "Synonym for `help'"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The end-of-output callback is optional, so handlers go through this helper instead of calling
// the pointer directly.
void out_end(dbgsh_srv_ctx* ctx) {
    if (ctx->out_end != nullptr) ctx->out_end(ctx->out);
}

// "%s\n%s": a command's help text and a registry listing.
void write_listing(dbgsh_srv_ctx* ctx, const char* cmd, char* list) {
    ctx->out_printf(ctx->out, "%s\n%s", libsh_cmd_help(cmd), list != nullptr ? list : "");
    // Takes ownership of the listing: the array that a registry's list function returned is
    // released here, so callers must not touch it afterwards. A null list prints as empty text and
    // is harmless to delete.
    delete[] list;
}

// Shows one value when exactly one name is given. With no name, or with more than one, it prints
// the registry listing and still returns 0, so later commands on the same line go on running.
int cmd_show(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    rvar_mgr* m = libsh_rvar_mgr();
    if (m == nullptr) return -1;
    if (argc != 2) {
        write_listing(ctx, "show", rvar_mgr_list(m));
        return 0;
    }
    // Existence is asked separately because rvar_mgr_get may return null for a name that exists.
    // That case prints nothing and returns 0, while an unknown name gets a message and
    // LIBSH_NOT_FOUND.
    if (!rvar_mgr_exists(m, argv[1])) {
        ctx->out_printf(ctx->out, "error: The show variable '%s' does not exist\n", argv[1]);
        return LIBSH_NOT_FOUND;
    }
    char* text = rvar_mgr_get(m, argv[1]);
    if (text != nullptr) {
        size_t len = std::strlen(text);
        // the value may be longer than one formatted piece
        for (size_t off = 0; off < len;) {
            // Pieces of at most 1048576 bytes keep the length within an int. A text of 2500000
            // bytes goes out as 1048576, 1048576 and 402848 bytes.
            int n = static_cast<int>(std::min<size_t>(len - off, 1u << 20));
            ctx->out_write(ctx->out, text + off, n);
            off += static_cast<size_t>(n);
        }
    }
    delete[] text;
    return 0;
}

// Assigns only when there are exactly a name and a value; a value with blanks must therefore be
// quoted on the command line. Other forms print the listing, and of those just "set -h" counts as
// success. The rest return -1, which makes exec_commands drop the remaining commands of the line.
int cmd_set(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    dvar_mgr* m = libsh_dvar_mgr();
    if (m == nullptr) return -1;
    if (argc == 3) {
        char err[DVAR_ERR_SIZE];
        int rc = dvar_mgr_set(m, argv[1], argv[2], err);
        // The err buffer is read only after a negative result, so it needs no initial value on the
        // success path.
        if (rc < 0) ctx->out_printf(ctx->out, "error: %s\n", err);
        return rc;
    }
    write_listing(ctx, "set", dvar_mgr_list(m));
    return argc == 2 && std::strcmp(argv[1], "-h") == 0 ? 0 : -1;
}

// Hands the rest of the line to a registered function. "call" without a name prints the listing
// but returns -1, so it also ends the command line it stands in.
int cmd_call(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    fvar_mgr* m = libsh_fvar_mgr();
    if (m == nullptr) return -1;
    if (argc < 2) {
        write_listing(ctx, "call", fvar_mgr_list(m, "call"));
        return -1;
    }
    if (!fvar_mgr_exists(m, argv[1])) {
        ctx->out_printf(ctx->out, "error: The call func '%s' does not exist\n", argv[1]);
        return LIBSH_NOT_FOUND;
    }
    // The arguments are shifted by one so that the function sees its own name as argv[0], as a
    // program would. For "call foo 1 2" argc is 4 here, and foo receives 3 with "foo", "1", "2".
    return fvar_mgr_call(m, argv[1], ctx, argc - 1, argv + 1);
}

int cmd_pwd(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    int c;
    // sh_getopt reports an unknown option as '?', which this loop passes over, so "pwd -x" still
    // prints the directory.
    while ((c = sh_getopt(&ctx->opt, argc, argv, "h")) != -1) {
        if (c == 'h') {
            ctx->out_printf(ctx->out, "pwd\n%s\n\t-h Display this help\n", libsh_cmd_help("pwd"));
            return 0;
        }
    }
    char cwd[4096];
    int rc = os_getcwd(cwd, sizeof cwd);
    // os_getcwd reports failure as a negated error number, hence the sign change before it is
    // turned into text.
    if (rc != 0) {
        char text[256];
        ctx->out_printf(ctx->out, "os_getcwd err: [%s]\n", os_errno_str(-rc, text, sizeof text));
        return -1;
    }
    ctx->out_printf(ctx->out, "%s\n", cwd);
    return 0;
}

int cmd_alias(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    int c;
    while ((c = sh_getopt(&ctx->opt, argc, argv, "h")) != -1) {
        if (c == 'h') return 0;
    }
    // sh_getopt has moved the options in front by now, so everything from ind onwards is an
    // operand, even if an option was typed after it. This holds only once the loop has seen -1.
    int first = ctx->opt.ind;
    if (first >= argc) {
        for (const auto& a : sh_alias_list()) ctx->out_printf(ctx->out, "%s=%s\n", a.first.c_str(), a.second.c_str());
        return 0;
    }
    int rc = 0;
    for (int i = first; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq != nullptr) {
            // The name ends at the first '=', and later ones belong to the text: "x=a=b" defines x
            // as "a=b". Definitions and queries may be mixed in one call, since each argument is
            // judged by itself.
            std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
            (void)alias_set(name.c_str(), eq + 1);
            continue;
        }
        std::string text;
        if (sh_alias_get(argv[i], &text) == 1) {
            ctx->out_printf(ctx->out, "%s=%s\n", argv[i], text.c_str());
        } else {
            ctx->out_printf(ctx->out, "%s not found\n", argv[i]);
            // A missing alias yields 1, not a negative value, so the other arguments are still
            // handled and exec_commands continues with the next command.
            rc = 1;
        }
    }
    return rc;
}

int cmd_unalias(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    int c;
    bool all = false;
    while ((c = sh_getopt(&ctx->opt, argc, argv, "ha")) != -1) {
        if (c == 'h') return 0;
        if (c == 'a') all = true;
    }
    // "-a" takes precedence over names: all aliases go, and operands on the same line are not
    // looked at or reported as missing.
    if (all) {
        alias_clear();
        return 0;
    }
    int rc = 0;
    for (int i = ctx->opt.ind; i < argc; ++i) {
        if (sh_alias_del(argv[i]) == 0) {
            ctx->out_printf(ctx->out, "%s not found\n", argv[i]);
            rc = 1;
        }
    }
    return rc;
}

int cmd_unset(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    int c;
    while ((c = sh_getopt(&ctx->opt, argc, argv, "h")) != -1) {
        if (c == 'h') {
            ctx->out_printf(ctx->out, "unset [var ...]\n%s\n\t-h Display this help\n", libsh_cmd_help("unset"));
            return 0;
        }
    }
    if (ctx->opt.ind >= argc) {
        ctx->out_printf(ctx->out, "unsetenv: Too few arguments\n");
        return -1;
    }
    // Names that are not set are passed over silently, because sh_env_unset returns no result. The
    // call succeeds as long as at least one name was given.
    for (int i = ctx->opt.ind; i < argc; ++i) sh_env_unset(argv[i]);
    return 0;
}

// One character of echo's output.
void echo_char(dbgsh_srv_ctx* ctx, char c) { ctx->out_write(ctx->out, &c, 1); }

// Parses its options by hand rather than with sh_getopt, which would pull options out from behind
// the text. Here the first word that is not an option ends the options, so "echo a -n" prints "a
// -n" and a newline.
int cmd_echo(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    bool newline = true;
    bool escapes = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        // A word counts as options only if all letters after the '-' are from the set. "-ne" has a
        // span of 2, and a[3] is the end, so it is accepted. "-nx" has a span of 1, and a[2] is
        // 'x', so it is printed as text, as is a lone "-".
        if (a[0] != '-' || a[1] == '\0' || a[std::strspn(a + 1, "neEh") + 1] != '\0') break;
        for (const char* p = a + 1; *p != '\0'; ++p) {
            if (*p == 'n') newline = false;
            if (*p == 'e') escapes = true;
            if (*p == 'E') escapes = false;
            if (*p == 'h') {
                ctx->out_printf(ctx->out, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n",
                                libsh_cmd_help("echo"));
                return 1;
            }
        }
    }
    for (int first = i; i < argc; ++i) {
        if (i > first) echo_char(ctx, ' ');
        for (const char* p = argv[i]; *p != '\0'; ++p) {
            // A backslash at the very end of an argument has no character to combine with and is
            // printed as it is. This test also guarantees that the step to the next character
            // below stays inside the string.
            if (!escapes || *p != '\\' || p[1] == '\0') {
                echo_char(ctx, *p);
                continue;
            }
            char e = *++p;
            switch (e) {
                case 'c': newline = false; break;
                case 'a': echo_char(ctx, '\a'); break;
                case 'b': echo_char(ctx, '\b'); break;
                case 'f': echo_char(ctx, '\f'); break;
                case 'n': echo_char(ctx, '\n'); break;
                case 'r': echo_char(ctx, '\r'); break;
                case 't': echo_char(ctx, '\t'); break;
                case 'v': echo_char(ctx, '\v'); break;
                case '\\': echo_char(ctx, '\\'); break;
                default:
                    // Octal code of one to three digits, kept within one byte. "\101" runs 1, 8,
                    // 65 and prints 'A'. With "\400" the third digit would make 256, so the loop
                    // stops at 32, prints a space, and the last '0' follows as plain text. The
                    // pointer is left on the last digit used, because the outer loop advances it.
                    if (e >= '0' && e <= '7') {
                        unsigned v = static_cast<unsigned>(e - '0');
                        for (int k = 0; k < 2 && p[1] >= '0' && p[1] <= '7'; ++k) {
                            unsigned nv = v * 8 + static_cast<unsigned>(p[1] - '0');
                            if (nv > 255) break;
                            v = nv;
                            ++p;
                        }
                        echo_char(ctx, static_cast<char>(v));
                    } else {
                        // An unknown escape is kept whole, backslash included, so "\q" comes out
                        // unchanged.
                        echo_char(ctx, '\\');
                        echo_char(ctx, e);
                    }
            }
        }
    }
    if (newline) echo_char(ctx, '\n');
    return 0;
}

int cmd_env(dbgsh_srv_ctx* ctx, int, char**) {
    // Works on a copy of the list, so the shell's lock is not held while the output callback runs.
    for (const std::string& e : sh_env_snapshot()) ctx->out_printf(ctx->out, "%s\n", e.c_str());
    return 0;
}

// Runs the lines of one open command file. A line that names no command is
// reported by its number alone (sh_source_line_set).
void source_fd(dbgsh_srv_ctx* ctx, int fd) {
    std::string pending;
    char buf[4096];
    int outer = sh_source_line();
    int line = 0;
    auto run = [&](const std::string& text) {
        sh_source_line_set(line);
        (void)exec_commands(ctx, text.c_str());
        // a nested source has set its own numbers
        sh_source_line_set(outer);
    };
    for (;;) {
        int64_t n = os_file_read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            ++line;
            // long lines run in pieces of at most 4095 bytes
            for (size_t off = 0; off < nl || off == 0; off += LIBSH_LINE_SIZE - 1) {
                run(pending.substr(off, std::min(nl - off, LIBSH_LINE_SIZE - 1)));
                if (nl == 0) break;
            }
            pending.erase(0, nl + 1);
        }
    }
    ++line;
    for (size_t off = 0; off < pending.size(); off += LIBSH_LINE_SIZE - 1)
        run(pending.substr(off, LIBSH_LINE_SIZE - 1));
}

int cmd_source(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    int c;
    bool help = false;
    while ((c = sh_getopt(&ctx->opt, argc, argv, "h")) != -1) {
        if (c == 'h') help = true;
    }
    if (help || ctx->opt.ind >= argc) {
        ctx->out_printf(ctx->out, "source [opt] [file]...\n%s\n-h: Display this help\n", libsh_cmd_help("source"));
        return 1;
    }
    char text[256];
    std::vector<std::string> files(argv + ctx->opt.ind, argv + argc);
    for (const std::string& path : files) {
        if (t_source_depth >= kSourceDepthMax) {
            ctx->out_printf(ctx->out, "open:[%s] error:%s\n", path.c_str(), os_errno_str(ELOOP, text, sizeof text));
            return -1;
        }
        // without blocking, so that a FIFO cannot hang the session; only
        // regular files are read
        int fd = os_file_open(path.c_str(), OS_FILE_READ | OS_FILE_NONBLOCK, 0);
        if (fd < 0) {
            ctx->out_printf(ctx->out, "open:[%s] error:%s\n", path.c_str(), os_errno_str(-fd, text, sizeof text));
            return -1;
        }
        os_file_stat sb{};
        int rc = os_file_fstat(fd, &sb);
        if (rc != 0 || !os_mode_is_reg(sb.mode)) {
            int e = rc != 0 ? -rc : (os_mode_is_dir(sb.mode) ? EISDIR : EINVAL);
            (void)os_file_close(fd);
            ctx->out_printf(ctx->out, "open:[%s] error:%s\n", path.c_str(), os_errno_str(e, text, sizeof text));
            return -1;
        }
        ++t_source_depth;
        source_fd(ctx, fd);
        --t_source_depth;
        (void)os_file_close(fd);
    }
    return 0;
}

// Runs the application's reload and says how it went; the details are in the
// log.
int cmd_reload(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    int c;
    while ((c = sh_getopt(&ctx->opt, argc, argv, "h")) != -1) {
        // an unknown option reloads nothing
        ctx->out_printf(ctx->out, "reload\n%s\n\t-h Display this help\n", libsh_cmd_help("reload"));
        return c == 'h' ? 0 : -1;
    }
    if (ctx->opt.ind < argc) {
        ctx->out_printf(ctx->out, "reload takes no arguments\n");
        return -1;
    }
    int (*proc)() = sh_reload_proc();
    if (proc == nullptr) {
        ctx->out_printf(ctx->out, "reload: nothing to reload here\n");
        return -1;
    }
    if (proc() != 0) {
        ctx->out_printf(ctx->out, "reload failed: the files in force stay, see the log\n");
        return -1;
    }
    ctx->out_printf(ctx->out, "reload done\n");
    return 0;
}

// Output is ended before the exit action runs, because that action may not return. exec_commands
// ends the output again after the handler, so the callback has to bear two calls for one command.
int cmd_exit(dbgsh_srv_ctx* ctx, int, char**) {
    out_end(ctx);
    // sh_exit_proc only fetches the pointer under the lock and releases it, so the action itself
    // may call functions that take the same lock, such as libsh_exit.
    int (*proc)() = sh_exit_proc();
    if (proc != nullptr) (void)proc();
    ctx->exit_flag = 1;
    return 0;
}

int cmd_quit(dbgsh_srv_ctx* ctx, int, char**) {
    out_end(ctx);
    ctx->exit_flag = 1;
    return 0;
}

int cmd_help(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    // An unknown name is treated like no name: both lead to the full table below.
    const libsh_cmd* cmd = argc >= 2 ? sh_cmd_find(argv[1]) : nullptr;
    if (cmd != nullptr) {
        // commands without a "-h" option: their listing or their help line
        // (passing "-h" to exit would stop the service)
        const char* name = cmd->name;
        // Run with the bare name, these two print their listing. The -1 that "call" returns in
        // this form is dropped, so help itself succeeds.
        if (std::strcmp(name, "show") == 0 || std::strcmp(name, "call") == 0) {
            std::vector<std::string> args{name};
            (void)sh_cmd_run(ctx, args);
            return 0;
        }
        if (std::strcmp(name, "exit") == 0 || std::strcmp(name, "quit") == 0 || std::strcmp(name, "env") == 0) {
            ctx->out_printf(ctx->out, "%-10s\t%s\n", cmd->name, cmd->help);
            return 0;
        }
        std::vector<std::string> args;
        // The remaining commands are asked through their own "-h". "help help" becomes "help -h";
        // since no command is called "-h", that inner call prints the table and the recursion ends
        // there.
        sh_split_args(std::string(name) + " -h", &args);
        (void)sh_cmd_run(ctx, args);
        return 0;
    }
    for (const libsh_cmd* c = g_cmds; c->name != nullptr; ++c) ctx->out_printf(ctx->out, "%-10s\t%s\n", c->name, c->help);
    ctx->out_printf(ctx->out, "\nFor more information, type 'help command' for each command.\n");
    ctx->out_printf(ctx->out, "e.g. help pwd\n");
    return 0;
}

// --- completion of show, set and call ---

struct name_match {
    // Carries the completion state through the void pointer of the registry walks. It only borrows
    // its pointers and lives on the caller's stack, so it is valid just while the walk runs.
    comp_ctx* cc;
    const char* prefix;  // null: every name
};

void offer(comp_ctx* cc, const char* prefix, const char* name) {
    // An empty prefix matches every name, the same as a null one, since zero characters are
    // compared.
    if (prefix == nullptr || std::strncmp(name, prefix, std::strlen(prefix)) == 0)
        (void)le_comp_add(cc->list, name, 134, nullptr, 0);
}

// The name prefix to complete: null for "every name", or the second word;
// false when the line is in no position to complete a name.
bool name_position(comp_ctx* cc, const char** prefix) {
    // The blank at the end tells a finished word from one still being typed. "show " starts a new
    // name, while "show" without the blank is still the command word and gets no names.
    if (cc->count == 1 && cc->last == ' ') {
        *prefix = nullptr;
        return true;
    }
    if (cc->count == 2 && cc->last != ' ') {
        *prefix = cc->words[1];
        return true;
    }
    return false;
}

void comp_show(comp_ctx* cc) {
    const char* prefix;
    // The registry is null until libsh_init has created it and again after libsh_exit, so
    // completion then offers nothing.
    if (!name_position(cc, &prefix) || libsh_rvar_mgr() == nullptr) return;
    name_match nm{cc, prefix};
    rvar_mgr_each(libsh_rvar_mgr(), [](const rvar* v, void* u) {
        auto* m = static_cast<name_match*>(u);
        offer(m->cc, m->prefix, v->name);
    }, &nm);
}

void comp_call(comp_ctx* cc) {
    const char* prefix;
    if (!name_position(cc, &prefix) || libsh_fvar_mgr() == nullptr) return;
    name_match nm{cc, prefix};
    fvar_mgr_each(libsh_fvar_mgr(), [](const fvar* v, void* u) {
        auto* m = static_cast<name_match*>(u);
        offer(m->cc, m->prefix, v->name);
    }, &nm);
}

// Completes in two stages: first the variable's name, then its value, taken from the choices in
// the variable's range text.
void comp_set(comp_ctx* cc) {
    dvar_mgr* m = libsh_dvar_mgr();
    if (m == nullptr) return;
    const char* prefix;
    if (name_position(cc, &prefix)) {
        name_match nm{cc, prefix};
        dvar_mgr_each(m, [](const dvar* v, void* u) {
            auto* mm = static_cast<name_match*>(u);
            offer(mm->cc, mm->prefix, v->name);
        }, &nm);
        return;
    }
    const char* value_prefix;
    // "set x " asks for all values of x and "set x o" for those that begin with "o". Any other
    // shape of line gets no proposals.
    if (cc->count == 2 && cc->last == ' ')
        value_prefix = nullptr;
    else if (cc->count == 3 && cc->last != ' ')
        value_prefix = cc->words[2];
    else
        return;
    const dvar* v = dvar_mgr_find(m, cc->words[1]);
    if (v == nullptr || v->range == nullptr) return;
    std::string range = v->range;
    size_t start = 0;
    // Splits the range at '|'. For "on|off" start is 0, then 3, then 7, which is past the size of
    // 6 and ends the loop. Empty choices, as in "a||b", are skipped.
    while (start <= range.size()) {
        size_t bar = range.find('|', start);
        if (bar == std::string::npos) bar = range.size();
        std::string value = range.substr(start, bar - start);
        if (!value.empty()) offer(cc, value_prefix, value.c_str());
        start = bar + 1;
    }
}

}  // namespace

const libsh_cmd* libsh_cmd_table() { return g_cmds; }

const libsh_cmd* sh_cmd_find(const char* name) {
    if (name == nullptr) return nullptr;
    for (const libsh_cmd* c = g_cmds; c->name != nullptr; ++c)
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
}

// Returns a fixed text for unknown names instead of null, so the result can go straight into a
// "%s".
const char* libsh_cmd_help(const char* name) {
    const libsh_cmd* c = sh_cmd_find(name);
    return c != nullptr ? c->help : "get cmd help failed";
}

// The list is not const because argv points into its strings, so it must outlive the handler and
// not be resized meanwhile. Handlers may reorder argv, as sh_getopt does; that moves pointers and
// leaves the strings in place.
int sh_cmd_run(dbgsh_srv_ctx* ctx, std::vector<std::string>& args) {
    if (args.empty()) return LIBSH_NOT_FOUND;
    const libsh_cmd* c = sh_cmd_find(args[0].c_str());
    if (c == nullptr) return LIBSH_NOT_FOUND;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    // Null-terminated as for a program's main; argc does not count this entry.
    argv.push_back(nullptr);
    // The parser state lives in ctx and outlasts a command. Without the reset the next command
    // would start at the old index and miss its options.
    sh_opt_reset(&ctx->opt);
    return c->func(ctx, static_cast<int>(args.size()), argv.data());
}

void libsh_complete(const char* line, le_comp_list* list) {
    if (line == nullptr || list == nullptr) return;
    comp_ctx cc{};
    cc.list = list;
    size_t len = std::strlen(line);
    // Remembered before splitting, since the words alone do not show whether the line ended in a
    // blank.
    cc.last = len > 0 ? static_cast<unsigned char>(line[len - 1]) : 0;
    const char* p = line;
    // Four words are enough: the completers act on at most three, so a count of 4 already means
    // there is nothing to offer.
    while (cc.count < 4) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        size_t n = 0;
        while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t') ++n;
        std::snprintf(cc.words[cc.count], sizeof cc.words[0], "%.*s", static_cast<int>(std::min<size_t>(n, 255)), p);
        cc.count++;
        p += n;
    }
    // Makes a tab count as a blank, so the completers need to test for ' ' alone.
    if (cc.last == '\t') cc.last = ' ';
    const libsh_cmd* cmd = cc.count > 0 ? sh_cmd_find(cc.words[0]) : nullptr;
    if (cmd == nullptr) {
        if (cc.count > 1) return;
        int k = 0;
        for (const libsh_cmd* c = g_cmds; c->name != nullptr; ++c) {
            // Compares the whole line, not the first word. "e" offers echo, env and exit, an empty
            // line offers all commands, and a line with a leading blank matches none.
            if (std::strncmp(c->name, line, len) != 0) continue;
            (void)le_comp_add(list, c->name, k < 8 ? 132 : 135, c->help, k % 2 == 0 ? 7 : 8);
            ++k;
        }
        return;
    }
    if (cmd->comp_func != nullptr) cmd->comp_func(&cc);
}
