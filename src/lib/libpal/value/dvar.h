// Runtime variables: three registries through which any module publishes
// state and knobs to the operator without adding commands.
//
//   dvar  settable variables (shell "set", the web page's settings table)
//   rvar  read-only variables whose text is computed on request ("show")
//   fvar  callable functions ("call")
//
// A registry keeps pointers to records in registration order and never
// copies them: the registrant owns its records and keeps them alive for the
// life of the registry (all records in the system are static). Names are
// matched exactly, case-sensitively.
//
// Texts returned as "new text" are new[]-allocated; free them with delete[].
//
// Thread safety: every operation may be called from any thread; each
// registry guards its list with its own lock. Getters, setters and functions
// run on the caller's thread, outside that lock.
#ifndef ZELD_LIBPAL_VALUE_DVAR_H
#define ZELD_LIBPAL_VALUE_DVAR_H

#include <cstddef>

struct dbgsh_srv_ctx;  // the shell session that runs a callable function

// Type of a settable variable: an enumeration whose allowed values are
// listed in `range`; any other type value means free text.
constexpr int VALUE_TYPE_ENUM = 1;
constexpr int VALUE_TYPE_STRING = 0;

// Size of the error buffer given to setters, of the value buffer given to
// getters.
constexpr size_t DVAR_ERR_SIZE = 4096;
constexpr size_t DVAR_VAL_SIZE = 8192;

// Status for an unknown variable or function ("The request function is not
// implemented.").
constexpr int DVAR_NOT_FOUND = -12;

struct dvar {
    const char* name;   // e.g. "log.level"
    int type;           // VALUE_TYPE_ENUM or free text
    const char* range;  // allowed values separated by "|" (enumerations)
    const char* desc;   // one-line description
    // Applies a new value; negative on failure with a message in err
    // (DVAR_ERR_SIZE bytes).
    int (*set_fn)(const char* value, char* err);
    // Writes the current value as text into buf (size bytes); 0 or negative.
    int (*get_fn)(char* buf, int size);
};

struct rvar {
    const char* name;
    const char* desc;
    // The value as a new[] text (the caller frees it), or null for none.
    char* (*get_fn)();
};

struct fvar {
    const char* name;
    const char* desc;
    // argv starts with the function's own name.
    int (*func)(dbgsh_srv_ctx* ctx, int argc, char** argv);
};

struct dvar_mgr;
struct rvar_mgr;
struct fvar_mgr;

// --- settable variables ---

// An empty registry, or null when out of memory.
[[nodiscard]] dvar_mgr* dvar_mgr_create();
// Frees the registry (never the records). Null is ignored.
void dvar_mgr_destroy(dvar_mgr* m);
// 0; -1 when the name is taken ("error: var=%s already exists") or the
// record has no setter ("var=%s set error").
[[nodiscard]] int dvar_mgr_add(dvar_mgr* m, dvar* v);
// The record named `name`, or null.
[[nodiscard]] dvar* dvar_mgr_find(dvar_mgr* m, const char* name);
// The getter's status with the value in buf (DVAR_VAL_SIZE bytes); without
// a getter buf receives "error: not support" and the result is -1.
[[nodiscard]] int dvar_mgr_get(const dvar* v, char* buf);
// The setter's status; DVAR_NOT_FOUND with "The set variable '%s' does not
// exist" in err (DVAR_ERR_SIZE bytes) for an unknown name.
[[nodiscard]] int dvar_mgr_set(dvar_mgr* m, const char* name, const char* value, char* err);
// New text: "set NAME [RANGE] -- DESC\n" per variable.
[[nodiscard]] char* dvar_mgr_list(dvar_mgr* m);
// New text: "NAME=VALUE\n" per variable, the value by the dump quoting rule.
[[nodiscard]] char* dvar_mgr_dump(dvar_mgr* m);
// New text: a JSON array with one object per variable
// ({"desc","name","value","type"[,"range"]}), for the web debug page.
[[nodiscard]] char* dvar_mgr_json(dvar_mgr* m);
// Calls fn for every record in registration order.
void dvar_mgr_each(dvar_mgr* m, void (*fn)(const dvar* v, void* user), void* user);

// --- read-only variables ---

[[nodiscard]] rvar_mgr* rvar_mgr_create();
void rvar_mgr_destroy(rvar_mgr* m);
// 0; -1 for a taken name ("error: var=%s already exists") or a record
// without getter ("var=%s init error").
[[nodiscard]] int rvar_mgr_add(rvar_mgr* m, rvar* v);
// 1 when a variable of that name exists, else 0.
[[nodiscard]] int rvar_mgr_exists(rvar_mgr* m, const char* name);
// The getter's new text (the caller frees it with delete[]), or null for an
// unknown name or an absent value.
[[nodiscard]] char* rvar_mgr_get(rvar_mgr* m, const char* name);
// New text: "show NAME -- DESC\n" per variable.
[[nodiscard]] char* rvar_mgr_list(rvar_mgr* m);
void rvar_mgr_each(rvar_mgr* m, void (*fn)(const rvar* v, void* user), void* user);

// --- callable functions ---

[[nodiscard]] fvar_mgr* fvar_mgr_create();
void fvar_mgr_destroy(fvar_mgr* m);
// 0; -1 for a taken name or a record without function (logged).
[[nodiscard]] int fvar_mgr_add(fvar_mgr* m, fvar* v);
[[nodiscard]] int fvar_mgr_exists(fvar_mgr* m, const char* name);
// The function's status, DVAR_NOT_FOUND for an unknown name.
[[nodiscard]] int fvar_mgr_call(fvar_mgr* m, const char* name, dbgsh_srv_ctx* ctx, int argc, char** argv);
// New text: "PREFIX NAME -- DESC\n" per function.
[[nodiscard]] char* fvar_mgr_list(fvar_mgr* m, const char* prefix);
void fvar_mgr_each(fvar_mgr* m, void (*fn)(const fvar* v, void* user), void* user);

#endif  // ZELD_LIBPAL_VALUE_DVAR_H
