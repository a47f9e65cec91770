// Internals shared by the shell's source files.
#ifndef ZELD_LIBSH_SH_IMP_H
#define ZELD_LIBSH_SH_IMP_H

#include <string>
#include <vector>

#include "libsh/libsh.h"

// Shell environment (NAME=VALUE texts), under the shell lock.
std::vector<std::string> sh_env_snapshot();
void sh_env_set(const std::string& entry, const std::string& name);
void sh_env_unset(const std::string& name);

// Aliases, under the shell lock. sh_alias_get: 1 found (text in *out), 0 not.
[[nodiscard]] int sh_alias_get(const std::string& name, std::string* out);
[[nodiscard]] int sh_alias_del(const std::string& name);
std::vector<std::pair<std::string, std::string>> sh_alias_list();
void sh_alias_init_defaults();

// The exit action, or null.
int (*sh_exit_proc())();
// The reload action, or null.
int (*sh_reload_proc())();

// Registers the shell's own variables and functions.
void sh_var_register();

// Looks a command up in the table (exact name), or null.
const libsh_cmd* sh_cmd_find(const char* name);

// Runs a split command (argv[0] is the name) through its handler with the
// option parser reset. LIBSH_NOT_FOUND when there is no such command.
[[nodiscard]] int sh_cmd_run(dbgsh_srv_ctx* ctx, std::vector<std::string>& args);

// The line number of the command file that the calling thread is running
// (source), 0 outside one. While it is set, a line that names no command is
// reported by its number only, never echoed: the file may be one the
// operator could not read.
void sh_source_line_set(int line);
[[nodiscard]] int sh_source_line();

#endif  // ZELD_LIBSH_SH_IMP_H
