// The command shell: one interpreter for every way in (console, TCP and
// named-pipe sessions, the -e client, the web page's command request and
// command files). A line is cut into commands at ";", aliases are expanded,
// NAME=VALUE assignments go to the shell's own environment, and every other
// command is looked up in a fixed table of built-ins and run with an
// argument vector. Handlers write through the callbacks of the session that
// asked, so the same command answers on a terminal, a socket, a pipe or into
// a text buffer.
//
// The shell also owns the three runtime-variable registries
// (libpal/value/dvar.h) behind show, set and call, and offers one add
// operation per registry to the rest of the system.
//
// Thread safety: exec_commands may run on several session threads at once.
// The alias table, the shell environment and the last command line are
// shared and guarded by one lock, never held while a handler runs.
// libsh_init and the registrations happen during start-up; libsh_exit at
// shutdown when no session runs.
#ifndef ZELD_LIBSH_LIBSH_H
#define ZELD_LIBSH_LIBSH_H

#include <atomic>
#include <cstddef>
#include <string>
#include <cstdarg>
#include <string_view>
#include <vector>

#include "libpal/value/dvar.h"

// Session kinds (the `mode` field).
constexpr int DBGSH_MODE_STDIO = 0;
constexpr int DBGSH_MODE_NET = 1;
constexpr int DBGSH_MODE_WEB = 2;
constexpr int DBGSH_MODE_PIPE = 3;

// Buffer sizes: one command line, formatted output.
constexpr size_t LIBSH_LINE_SIZE = 4096;
constexpr size_t LIBSH_OUT_SIZE = 8192;

// Status of an unknown command, variable or function.
constexpr int LIBSH_NOT_FOUND = -12;

// State of the re-entrant option parser used by the handlers (GNU-style
// short options: options may follow operands; "--" ends them). Reset before
// every command.
struct sh_opt {
    int ind;            // next argv element; after the last option, the first operand
    const char* next;   // rest of the current option cluster
    const char* arg;    // argument of the last option that takes one
};

// The session context every caller of the interpreter supplies.
struct dbgsh_srv_ctx {
    int mode;                        // DBGSH_MODE_*
    std::atomic<int> exit_flag;      // set by quit and exit: the session ends after this line
    void* out;                       // first argument of the three callbacks
    int (*out_printf)(void* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int (*out_write)(void* out, const char* text, int len);
    int (*out_end)(void* out);       // end of one command's output
    sh_opt opt;
};

typedef int (*libsh_cmd_fn)(dbgsh_srv_ctx* ctx, int argc, char** argv);

// What the completion functions of show, set and call get.
struct le_comp_list;
struct comp_ctx {
    char words[4][256];  // the first four words of the line
    int count;           // how many words were read
    int last;            // last character of the line, 0 for an empty line
    le_comp_list* list;  // where candidates go
};

// One row of the built-in command table.
struct libsh_cmd {
    const char* name;
    libsh_cmd_fn func;
    void (*comp_func)(comp_ctx* cc);  // or null
    const char* help;
};

// The body of a session's out_printf: formats into a LIBSH_OUT_SIZE buffer
// (longer output is cut) and hands the text to `write`. Returns what `write`
// returns, or -1 when the format fails.
[[nodiscard]] int libsh_out_vprintf(void* out, int (*write)(void* out, const char* text, int len), const char* fmt,
                                    va_list ap) __attribute__((format(printf, 3, 0)));

// Starts the shell once (later calls return 0 at once): shell environment
// from the process environment, completion callback and prompt colour of the
// line editor, aliases with their defaults, the three registries with the
// shell's own variables and functions. Returns 0.
int libsh_init();
// Releases everything libsh_init made. Returns 0.
int libsh_exit();

// Runs one line in session ctx. Returns the status of the last command run,
// -1 when an argument vector cannot be allocated, the splitter's error for
// unbalanced quotes, 0 when nothing ran.
[[nodiscard]] int exec_commands(dbgsh_srv_ctx* ctx, const char* line);

// Adds or replaces an alias. 0 or -1.
[[nodiscard]] int alias_set(const char* name, const char* text);
// Removes every alias.
void alias_clear();

// The action of the exit command (the application's service stop); null for
// none.
void libsh_set_exit_proc(int (*proc)());

// The action of the reload command (the application's reload: 0 done, else
// failed); null for none.
void libsh_set_reload_proc(int (*proc)());

// The help text of a built-in command, or "get cmd help failed".
const char* libsh_cmd_help(const char* name);

// The command table (ends with a row whose name is null).
const libsh_cmd* libsh_cmd_table();

// Registration into the shell's registries (0 or -1, see dvar.h).
[[nodiscard]] int libsh_dvar_add(dvar* v);
[[nodiscard]] int libsh_rvar_add(rvar* v);
[[nodiscard]] int libsh_fvar_add(fvar* v);

// The shell's registries (null before libsh_init).
[[nodiscard]] dvar_mgr* libsh_dvar_mgr();
[[nodiscard]] rvar_mgr* libsh_rvar_mgr();
[[nodiscard]] fvar_mgr* libsh_fvar_mgr();

// Completion callback of the line editor: fills list with the candidates for
// the text typed so far.
void libsh_complete(const char* line, le_comp_list* list);

// Splitting rules, exposed for tests and the web service.
// Cuts line at every ";" outside quotes (" and ' toggle one state; quote
// characters stay in the pieces). Returns 0 with the pieces in out, or -1
// ("syntax error" logged) for an odd number of quote characters.
[[nodiscard]] int sh_split_commands(std::string_view line, std::vector<std::string>* out);
// Splits a command into arguments: the first word simply (a '"' toggles
// quoting and is dropped), the rest by the classic C runtime rules. Returns
// the arguments in out.
void sh_split_args(std::string_view cmd, std::vector<std::string>* out);

// The option parser: the next option character, '?' for an unknown one
// (reported on standard error), -1 after the last option (argv may be
// reordered so that operands follow the options from o->ind on).
[[nodiscard]] int sh_getopt(sh_opt* o, int argc, char** argv, const char* optstring);
void sh_opt_reset(sh_opt* o);

#endif  // ZELD_LIBSH_LIBSH_H
