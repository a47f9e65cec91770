// The interpreter: start and stop of the shell, the line and argument
// splitters, aliases, the shell environment and the last command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_stdio.h"
#include "libsh/le.h"
#include "libsh/libsh.h"
#include "libsh/sh_imp.h"

namespace {

thread_local int t_source_line = 0;

constexpr int kAliasBuckets = 39;
// Longest name, value or alias word in bytes; parse_assignment rejects longer ones, while
// exec_commands cuts the word it looks up.
constexpr size_t kWordMax = 255;

struct alias_ent {
    std::string name;
    std::string value;
};

// Everything the sessions share, under one lock. The lock is never held
// while a handler runs.
struct sh_state {
    std::mutex mu;
    bool inited = false;
    std::vector<alias_ent> alias[kAliasBuckets];
    std::vector<std::string> env;
    std::string last_line;
    int (*exit_proc)() = nullptr;
    int (*reload_proc)() = nullptr;
    dvar_mgr* dvars = nullptr;
    rvar_mgr* rvars = nullptr;
    fvar_mgr* fvars = nullptr;
};

sh_state& st() {
    // Built on first use, so it is ready even for callers that run during static initialisation.
    static sh_state s;
    return s;
}

// Sums the bytes, with the first one counted 17 times in all. "s" (115) gives 1840 + 115 = 1955,
// which is bucket 5; "sc" adds 99 and gives 2054, bucket 26. The byte type is unsigned so that
// characters above 127 do not become negative.
unsigned alias_bucket(const std::string& name) {
    uint32_t h = 0;
    if (!name.empty()) h = 16u * static_cast<unsigned char>(name[0]);
    for (unsigned char c : name) h += c;
    return h % kAliasBuckets;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::strchr(" \t\r\n\v\f", s[b]) != nullptr) ++b;
    while (e > b && std::strchr(" \t\r\n\v\f", s[e - 1]) != nullptr) --e;
    return std::string(s.substr(b, e - b));
}

// NAME=VALUE: a non-empty NAME (at most 255 bytes, no blank, tab or "=")
// and a non-empty VALUE (at most 255 bytes, no further "=").
bool parse_assignment(const std::string& piece, std::string* name) {
    // "A=1" and "A=b c" are accepted. "=1", "A=" and "A=b=c" are refused and then run as commands.
    // "alias x=y" is refused too, because its name part holds a blank; this is what lets the alias
    // command receive it. The output name is written only on success.
    size_t eq = piece.find('=');
    if (eq == std::string::npos || eq == 0 || eq > kWordMax) return false;
    for (size_t i = 0; i < eq; ++i)
        if (is_blank(piece[i])) return false;
    std::string_view value(piece.c_str() + eq + 1);
    if (value.empty() || value.size() > kWordMax || value.find('=') != std::string_view::npos) return false;
    *name = piece.substr(0, eq);
    return true;
}

void set_last_line(const std::string& line) {
    std::lock_guard<std::mutex> g(st().mu);
    // Cut to the same length that exec_commands accepts. Storing an empty string means that an
    // empty input line has nothing to repeat.
    st().last_line = line.substr(0, LIBSH_LINE_SIZE - 1);
}

void out_end(dbgsh_srv_ctx* ctx) {
    if (ctx->out_end != nullptr) ctx->out_end(ctx->out);
}

}  // namespace

// --- environment ---

std::vector<std::string> sh_env_snapshot() {
    // Returns a copy, so callers can walk it without the lock while other sessions change the
    // list.
    std::lock_guard<std::mutex> g(st().mu);
    return st().env;
}

void sh_env_set(const std::string& entry, const std::string& name) {
    std::lock_guard<std::mutex> g(st().mu);
    // The '=' is part of the prefix, so setting A does not touch "AB=1". The entry must be the
    // full NAME=VALUE text belonging to this name, because it is stored as given.
    std::string prefix = name + "=";
    for (std::string& e : st().env) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            e = entry;
            return;
        }
    }
    st().env.push_back(entry);
}

void sh_env_unset(const std::string& name) {
    std::lock_guard<std::mutex> g(st().mu);
    std::string prefix = name + "=";
    auto& env = st().env;
    // Goes through the whole list instead of stopping at the first hit, since the environment
    // copied at start could hold a name twice.
    for (auto it = env.begin(); it != env.end();) {
        if (it->compare(0, prefix.size(), prefix) == 0)
            it = env.erase(it);
        else
            ++it;
    }
}

// --- aliases ---

int alias_set(const char* name, const char* text) {
    PL_ASSERT(name != nullptr && text != nullptr, -1);
    std::lock_guard<std::mutex> g(st().mu);
    auto& chain = st().alias[alias_bucket(name)];
    // An existing alias is changed in place, so a name occurs at most once in its chain.
    // sh_alias_del relies on this when it stops at the first match.
    for (alias_ent& a : chain) {
        if (a.name == name) {
            a.value = text;
            return 0;
        }
    }
    chain.push_back(alias_ent{name, text});
    return 0;
}

void alias_clear() {
    std::lock_guard<std::mutex> g(st().mu);
    for (auto& chain : st().alias) chain.clear();
}

// Returns 1 and a copy of the text, or 0 with the output left untouched. The copy stays valid if
// another session then redefines or deletes the alias.
int sh_alias_get(const std::string& name, std::string* out) {
    std::lock_guard<std::mutex> g(st().mu);
    for (const alias_ent& a : st().alias[alias_bucket(name)]) {
        if (a.name == name) {
            *out = a.value;
            return 1;
        }
    }
    return 0;
}

int sh_alias_del(const std::string& name) {
    std::lock_guard<std::mutex> g(st().mu);
    auto& chain = st().alias[alias_bucket(name)];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (it->name == name) {
            chain.erase(it);
            return 1;
        }
    }
    return 0;
}

std::vector<std::pair<std::string, std::string>> sh_alias_list() {
    std::lock_guard<std::mutex> g(st().mu);
    std::vector<std::pair<std::string, std::string>> out;
    // The order is by bucket and then by time of definition within a bucket, not alphabetical.
    for (const auto& chain : st().alias)
        for (const alias_ent& a : chain) out.emplace_back(a.name, a.value);
    return out;
}

void sh_alias_init_defaults() {
    static const char* const defaults[][2] = {
        {"a", "alias"},       {"c", "call"},        {"e", "exit"},        {"s", "show"},
        {"q", "quit"},        {"sc", "show config"}, {"sd", "show dvar"}, {"si", "show info"},
        {"sl", "show llog"},  {"sm", "show memory"},
    };
    // Each call takes the lock itself, so this function must be called without holding it.
    // Existing aliases with these names are overwritten.
    for (const auto& d : defaults) (void)alias_set(d[0], d[1]);
}

// --- exit and reload actions, registries ---

void libsh_set_exit_proc(int (*proc)()) {
    std::lock_guard<std::mutex> g(st().mu);
    st().exit_proc = proc;
}

int (*sh_exit_proc())() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().exit_proc;
}

void libsh_set_reload_proc(int (*proc)()) {
    std::lock_guard<std::mutex> g(st().mu);
    st().reload_proc = proc;
}

int (*sh_reload_proc())() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().reload_proc;
}

dvar_mgr* libsh_dvar_mgr() { return st().dvars; }
rvar_mgr* libsh_rvar_mgr() { return st().rvars; }
fvar_mgr* libsh_fvar_mgr() { return st().fvars; }

// Until libsh_init has created the registries these three refuse with -1, so variables and
// functions can be added only after it.
int libsh_dvar_add(dvar* v) { return st().dvars != nullptr ? dvar_mgr_add(st().dvars, v) : -1; }
int libsh_rvar_add(rvar* v) { return st().rvars != nullptr ? rvar_mgr_add(st().rvars, v) : -1; }
int libsh_fvar_add(fvar* v) { return st().fvars != nullptr ? fvar_mgr_add(st().fvars, v) : -1; }

// --- start and stop ---

int libsh_out_vprintf(void* out, int (*write)(void* out, const char* text, int len), const char* fmt, va_list ap) {
    char buf[LIBSH_OUT_SIZE];
    // vsnprintf returns the length the full text would need, which may exceed the buffer, so the
    // length is limited to what was stored. Longer output is cut at LIBSH_OUT_SIZE - 1 bytes;
    // cmd_show uses out_write in pieces to avoid this limit.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return -1;
    return write(out, buf, std::min(n, static_cast<int>(sizeof buf) - 1));
}

int libsh_init() {
    {
        std::lock_guard<std::mutex> g(st().mu);
        // Repeated calls succeed without doing anything, so aliases and variables changed since
        // the first call are kept.
        if (st().inited) return 0;
        st().inited = true;
        ZL_LOG(LOG2_VERB, "mish", "==>\n");
        // The shell works on its own copy: setting or unsetting variables later changes this list
        // and not the environment of the process.
        for (const char* const* e = os_env_list(); *e != nullptr; ++e) st().env.emplace_back(*e);
    }
    le_set_complete(libsh_complete);
    le_set_prompt_color(131);
    // Runs after the block above has released the lock, because alias_set takes it again for each
    // default.
    sh_alias_init_defaults();
    st().dvars = dvar_mgr_create();
    st().rvars = rvar_mgr_create();
    st().fvars = fvar_mgr_create();
    if (st().dvars == nullptr || st().rvars == nullptr || st().fvars == nullptr) {
        ZL_LOG(LOG2_CRIT, "mish", "malloc failed\n");
        return -1;
    }
    // Comes last because adding to a registry that is still null would be refused.
    sh_var_register();
    return 0;
}

int libsh_exit() {
    ZL_LOG(LOG2_DBG, "mish", "==>\n");
    std::lock_guard<std::mutex> g(st().mu);
    if (!st().inited) return 0;
    st().inited = false;
    for (auto& chain : st().alias) chain.clear();
    st().env.clear();
    st().last_line.clear();
    st().exit_proc = nullptr;
    st().reload_proc = nullptr;
    dvar_mgr_destroy(st().dvars);
    rvar_mgr_destroy(st().rvars);
    fvar_mgr_destroy(st().fvars);
    st().dvars = nullptr;
    st().rvars = nullptr;
    st().fvars = nullptr;
    return 0;
}

// --- splitters ---

int sh_split_commands(std::string_view line, std::vector<std::string>* out) {
    out->clear();
    bool quoted = false;
    bool any_quote = false;
    std::string piece;
    for (char c : line) {
        // Either quote character toggles the same flag, so a ' can close a ". The quotes stay in
        // the piece, since sh_split_args still needs them. The line echo "a;b"; pwd therefore
        // gives two pieces, and the semicolon inside the quotes survives.
        if (c == '"' || c == '\'') {
            quoted = !quoted;
            any_quote = true;
        }
        if (c == ';' && !quoted) {
            out->push_back(piece);
            piece.clear();
            continue;
        }
        piece += c;
    }
    // An unclosed quote, as in "echo don't", rejects the whole line: the list is emptied so that
    // no part of it runs.
    if (quoted) {
        ZL_LOG(LOG2_ERR, "mish", "syntax error\n");
        out->clear();
        return -1;
    }
    // a final empty piece is kept only in a line without quotes
    if (!piece.empty() || !any_quote) out->push_back(piece);
    return 0;
}

void sh_split_args(std::string_view cmd, std::vector<std::string>* out) {
    out->clear();
    size_t i = 0;
    size_t n = cmd.size();
    while (i < n && is_blank(cmd[i])) ++i;
    if (i >= n) return;
    // the command name: a '"' toggles quoting and is dropped
    {
        // Backslashes have no special meaning in the command name, unlike in the arguments below.
        // A quoted blank belongs to the name.
        std::string arg;
        bool quoted = false;
        for (; i < n; ++i) {
            char c = cmd[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && is_blank(c)) break;
            arg += c;
        }
        out->push_back(arg);
    }
    // the other arguments by the classic C runtime rules
    for (;;) {
        while (i < n && is_blank(cmd[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = cmd[i];
            if (!quoted && is_blank(c)) break;
            if (c == '\\') {
                // Backslashes matter only in front of a '"'. Two of them give one backslash, and
                // the quote then opens or closes; one gives a literal quote. Elsewhere they are
                // kept as typed, so "C:\dir" is unchanged.
                size_t bs = 0;
                while (i < n && cmd[i] == '\\') {
                    ++bs;
                    ++i;
                }
                if (i < n && cmd[i] == '"') {
                    arg.append(bs / 2, '\\');
                    if (bs % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // with an even count the quote is handled as a quote next
                } else {
                    arg.append(bs, '\\');
                }
                continue;
            }
            if (c == '"') {
                // A doubled quote inside quotes stands for one literal quote, and quoting goes on:
                // "a""b" becomes the single argument a"b.
                if (quoted && i + 1 < n && cmd[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        // Pushed even when empty, so "" on the command line passes an empty argument.
        out->push_back(arg);
    }
}

// --- option parser ---

void sh_opt_reset(sh_opt* o) { *o = sh_opt{0, nullptr, nullptr}; }

int sh_getopt(sh_opt* o, int argc, char** argv, const char* optstring) {
    if (o->ind == 0) {
        o->ind = 1;
        o->next = nullptr;
    }
    o->arg = nullptr;
    // While next points at a remaining letter, the same word is still being read, so "-ha" yields
    // 'h' and then 'a' before a new word is sought.
    if (o->next == nullptr || *o->next == '\0') {
        // the next option element, moved in front of the operands before it
        int i = o->ind;
        while (i < argc && (argv[i][0] != '-' || argv[i][1] == '\0')) ++i;
        if (i >= argc) return -1;
        char* opt = argv[i];
        // Shifts the operands passed over one place to the right and puts the option before them,
        // keeping their order. With "x y -h" ind is 1 and i is 3; the result is "-h x y" with ind
        // 2. The ranges overlap, so memcpy would not do.
        std::memmove(&argv[o->ind + 1], &argv[o->ind], static_cast<size_t>(i - o->ind) * sizeof(char*));
        argv[o->ind] = opt;
        o->ind++;
        // "--" has been moved and counted like an option, so ind already points past it, and later
        // words starting with '-' stay operands.
        if (std::strcmp(opt, "--") == 0) return -1;
        o->next = opt + 1;
    }
    char c = *o->next++;
    const char* p = std::strchr(optstring, c);
    if (p == nullptr || c == ':') {
        std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], c);
        std::fflush(stderr);
        return '?';
    }
    if (p[1] == ':') {
        if (*o->next != '\0') {
            o->arg = o->next;
        } else if (o->ind < argc) {
            o->arg = argv[o->ind++];
        } else {
            std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], c);
            std::fflush(stderr);
            c = '?';
        }
        o->next = nullptr;
    }
    return c;
}

// --- the interpreter ---

void sh_source_line_set(int line) { t_source_line = line; }
int sh_source_line() { return t_source_line; }

int exec_commands(dbgsh_srv_ctx* ctx, const char* line) {
    PL_ASSERT(ctx != nullptr && line != nullptr, -1);
    std::string work = trim(std::string_view(line).substr(0, std::min(std::strlen(line), LIBSH_LINE_SIZE - 1)));
    if (work.empty()) {
        {
            std::lock_guard<std::mutex> g(st().mu);
            work = st().last_line;
        }
        if (work.empty()) {
            out_end(ctx);
            return 0;
        }
    }

    std::vector<std::string> pieces;
    try {
        int rc = sh_split_commands(work, &pieces);
        if (rc != 0) {
            set_last_line("");
            return rc;
        }
        set_last_line(work);

        int status = 0;
        std::vector<std::string> args;
        for (std::string& raw : pieces) {
            std::string piece = trim(raw);
            // comments, and the empty pieces of ";;" or a final ";", run nothing
            if (piece.empty() || piece[0] == '#') continue;

            size_t end = 0;
            while (end < piece.size() && !is_blank(piece[end])) ++end;
            std::string word = piece.substr(0, std::min(end, kWordMax));
            std::string text;
            if (sh_alias_get(word, &text) == 1) {
                piece = (text + piece.substr(end)).substr(0, LIBSH_LINE_SIZE - 1);
            }

            std::string name;
            if (parse_assignment(piece, &name)) {
                sh_env_set(piece, name);
                status = 0;
                continue;
            }

            sh_split_args(piece, &args);
            if (t_source_line == 0) ZL_LOG(LOG2_VERB, "mish", "cmd=[%s] func=[%s]\n", piece.c_str(), word.c_str());
            if (args.empty()) continue;
            if (sh_cmd_find(args[0].c_str()) == nullptr) {
                if (t_source_line != 0) {
                    ctx->out_printf(ctx->out, "source: line %d: command not found\n", t_source_line);
                } else {
                    ctx->out_printf(ctx->out, "command not found: [%s]\n", args[0].c_str());
                    ctx->out_printf(ctx->out, "Type `help` to learn how to use prompt\n");
                }
                set_last_line("");
                status = LIBSH_NOT_FOUND;
            } else {
                status = sh_cmd_run(ctx, args);
            }
            out_end(ctx);
            if (status < 0) break;
        }
        return status;
    } catch (const std::bad_alloc&) {
        ZL_LOG(LOG2_ERR, "mish", "size=%u malloc failed\n", static_cast<unsigned>(work.size()));
        return -1;
    }
}
