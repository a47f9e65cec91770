// The three runtime-variable registries.
#include "libpal/value/dvar.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/string/str_util.h"
#include "libpal/tframe/app_frame.h"

namespace {

// A list of record pointers in registration order under its own lock.
template <typename T>
struct registry {
    // Guards the list only. The fields of the records are read without it once find or all has
    // returned.
    std::mutex mu;
    std::vector<T*> recs;

    // A linear scan by exact name. The pointer remains usable after the lock is released because
    // the registry neither owns nor removes records.
    T* find(const char* name) {
        if (name == nullptr) return nullptr;
        std::lock_guard<std::mutex> g(mu);
        for (T* r : recs)
            if (std::strcmp(r->name, name) == 0) return r;
        return nullptr;
    }
    // a snapshot, so that callbacks run without the lock
    std::vector<T*> all() {
        std::lock_guard<std::mutex> g(mu);
        return recs;
    }
    // 0, or -1 when the name is taken
    int add(T* r) {
        std::lock_guard<std::mutex> g(mu);
        // The search and the append share one hold of the lock, so two threads cannot both
        // register the same name.
        for (T* o : recs) {
            if (std::strcmp(o->name, r->name) == 0) {
                ZL_LOG(LOG2_ERR, "pal", "error: var=%s already exists\n", r->name);
                return -1;
            }
        }
        // push_back may have to grow the vector. If that fails, the list is unchanged and the
        // caller gets a status instead of an exception.
        try {
            recs.push_back(r);
        } catch (const std::bad_alloc&) {
            ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(T*)));
            return -1;
        }
        return 0;
    }
};

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// Text for a JSON string: quotes, backslashes and control characters
// escaped so that any value keeps the array well-formed.
void json_text(std::string& out, const char* s) {
    for (const char* p = or_empty(s); *p != '\0'; ++p) {
        // Where plain char is signed, bytes from 0x80 up would be negative and fall into the
        // control character branch. As unsigned values they pass through unchanged, which keeps
        // UTF-8 text intact.
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// Three distinct types complete the names that the header only declares, so a registry of one kind
// cannot be passed where another is expected.
struct dvar_mgr : registry<dvar> {};
struct rvar_mgr : registry<rvar> {};
struct fvar_mgr : registry<fvar> {};

// --- settable variables ---

dvar_mgr* dvar_mgr_create() { return new (std::nothrow) dvar_mgr(); }

// Takes no lock, so no other thread may still be using the registry. The same holds for the other
// two destroy functions.
void dvar_mgr_destroy(dvar_mgr* m) { delete m; }

int dvar_mgr_add(dvar_mgr* m, dvar* v) {
    PL_ASSERT(m != nullptr && v != nullptr && v->name != nullptr, -1);
    // A setter is mandatory because dvar_mgr_set calls it unchecked. A missing getter is accepted
    // here and handled in dvar_mgr_get.
    if (v->set_fn == nullptr) {
        ZL_LOG(LOG2_ERR, "pal", "var=%s set error\n", v->name);
        return -1;
    }
    return m->add(v);
}

dvar* dvar_mgr_find(dvar_mgr* m, const char* name) {
    PL_ASSERT(m != nullptr, nullptr);
    return m->find(name);
}

int dvar_mgr_get(const dvar* v, char* buf) {
    PL_ASSERT(v != nullptr && buf != nullptr, -1);
    // Cleared first because dump and JSON reuse one buffer for all variables: a getter that fails
    // without writing must not show the previous variable's value.
    buf[0] = '\0';
    if (v->get_fn == nullptr) {
        str_lcpy(buf, "error: not support", DVAR_VAL_SIZE);
        ZL_LOG(LOG2_ERR, "pal", "error: var.name %s get=NULL error\n", v->name);
        return -1;
    }
    int rc = v->get_fn(buf, static_cast<int>(DVAR_VAL_SIZE));
    // Forces an end at index 8191, whatever the getter wrote.
    buf[DVAR_VAL_SIZE - 1] = '\0';
    return rc;
}

int dvar_mgr_set(dvar_mgr* m, const char* name, const char* value, char* err) {
    PL_ASSERT(m != nullptr && err != nullptr, -1);
    err[0] = '\0';
    // A null name finds nothing and so ends in the "does not exist" message with an empty name.
    dvar* v = m->find(name);
    if (v == nullptr) {
        str_snprintf(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", or_empty(name));
        return DVAR_NOT_FOUND;
    }
    // The setter never receives a null value; null arrives as an empty text. It runs after find
    // has released the lock, so it may itself use this registry.
    int rc = v->set_fn(or_empty(value), err);
    err[DVAR_ERR_SIZE - 1] = '\0';
    return rc;
}

char* dvar_mgr_list(dvar_mgr* m) {
    PL_ASSERT(m != nullptr, nullptr);
    std::string out;
    for (const dvar* v : m->all()) {
        const char* range = or_empty(v->range);
        out += std::string("set ") + v->name + " [" + range + "] -- " + or_empty(v->desc) + "\n";
    }
    return app_text_dup(out);
}

char* dvar_mgr_dump(dvar_mgr* m) {
    PL_ASSERT(m != nullptr, nullptr);
    std::string out;
    std::vector<char> buf(DVAR_VAL_SIZE);
    for (const dvar* v : m->all()) {
        (void)dvar_mgr_get(v, buf.data());
        // The getter's status is ignored, so a variable without a getter still gets a line, with
        // the "error: not support" text as its value.
        out += std::string(v->name) + "=" + str_dump_quote(buf.data()) + "\n";
    }
    return app_text_dup(out);
}

char* dvar_mgr_json(dvar_mgr* m) {
    PL_ASSERT(m != nullptr, nullptr);
    std::string out = "[";
    std::vector<char> buf(DVAR_VAL_SIZE);
    for (const dvar* v : m->all()) {
        (void)dvar_mgr_get(v, buf.data());
        out += "{\"desc\":\"";
        json_text(out, v->name);
        out += "\",\"name\":\"";
        json_text(out, v->name);
        out += "\",\"value\":\"";
        json_text(out, buf.data());
        out += "\",\"type\":\"";
        out += v->type == VALUE_TYPE_ENUM ? "enum" : "string";
        out += "\"";
        if (v->type == VALUE_TYPE_ENUM) {
            // Works on a copy because the record's range must keep its "|" separators: "on|off" is
            // shown as "on/off" while the record stays as registered.
            std::string range = or_empty(v->range);
            for (char& c : range)
                if (c == '|') c = '/';
            out += ",\"range\":\"";
            json_text(out, range.c_str());
            out += "\"";
        }
        out += "},";
    }
    // the last "," (or the "[" of an empty list) becomes a blank
    out.back() = ' ';
    out += "]";
    return app_text_dup(out);
}

void dvar_mgr_each(dvar_mgr* m, void (*fn)(const dvar* v, void* user), void* user) {
    PL_ASSERT_V(m != nullptr && fn != nullptr);
    // The loop walks a snapshot, so fn may add to the registry without deadlock. Records added
    // meanwhile are not visited in this pass.
    for (const dvar* v : m->all()) fn(v, user);
}

// --- read-only variables ---

rvar_mgr* rvar_mgr_create() { return new (std::nothrow) rvar_mgr(); }

void rvar_mgr_destroy(rvar_mgr* m) { delete m; }

int rvar_mgr_add(rvar_mgr* m, rvar* v) {
    PL_ASSERT(m != nullptr && v != nullptr && v->name != nullptr, -1);
    // Checked once at registration, which lets rvar_mgr_get call the getter without a test.
    if (v->get_fn == nullptr) {
        ZL_LOG(LOG2_ERR, "pal", "var=%s init error\n", v->name);
        return -1;
    }
    return m->add(v);
}

int rvar_mgr_exists(rvar_mgr* m, const char* name) {
    PL_ASSERT(m != nullptr, 0);
    // Records are never removed, so a 1 holds for the life of the registry, while a 0 can be
    // outdated by a concurrent add.
    return m->find(name) != nullptr ? 1 : 0;
}

char* rvar_mgr_get(rvar_mgr* m, const char* name) {
    PL_ASSERT(m != nullptr, nullptr);
    rvar* v = m->find(name);
    // The text goes straight to the caller, who then owns it. Null can mean either an unknown name
    // or a getter that had no value; rvar_mgr_exists tells them apart.
    return v != nullptr ? v->get_fn() : nullptr;
}

char* rvar_mgr_list(rvar_mgr* m) {
    PL_ASSERT(m != nullptr, nullptr);
    std::string out;
    for (const rvar* v : m->all()) out += std::string("show ") + v->name + " -- " + or_empty(v->desc) + "\n";
    return app_text_dup(out);
}

void rvar_mgr_each(rvar_mgr* m, void (*fn)(const rvar* v, void* user), void* user) {
    PL_ASSERT_V(m != nullptr && fn != nullptr);
    for (const rvar* v : m->all()) fn(v, user);
}

// --- callable functions ---

fvar_mgr* fvar_mgr_create() { return new (std::nothrow) fvar_mgr(); }

void fvar_mgr_destroy(fvar_mgr* m) { delete m; }

int fvar_mgr_add(fvar_mgr* m, fvar* v) {
    PL_ASSERT(m != nullptr && v != nullptr && v->name != nullptr, -1);
    if (v->func == nullptr) {
        ZL_LOG(LOG2_ERR, "pal", "var=%s init error\n", v->name);
        return -1;
    }
    return m->add(v);
}

int fvar_mgr_exists(fvar_mgr* m, const char* name) {
    PL_ASSERT(m != nullptr, 0);
    return m->find(name) != nullptr ? 1 : 0;
}

int fvar_mgr_call(fvar_mgr* m, const char* name, dbgsh_srv_ctx* ctx, int argc, char** argv) {
    PL_ASSERT(m != nullptr, -1);
    fvar* v = m->find(name);
    if (v == nullptr) return DVAR_NOT_FOUND;
    // Runs without the registry lock, so a long call does not hold up other threads' lookups.
    return v->func(ctx, argc, argv);
}

// With prefix "call", a function f gives a line starting "call f -- ". A null prefix leaves just
// the blank before the name.
char* fvar_mgr_list(fvar_mgr* m, const char* prefix) {
    PL_ASSERT(m != nullptr, nullptr);
    std::string out;
    for (const fvar* v : m->all())
        out += std::string(or_empty(prefix)) + " " + v->name + " -- " + or_empty(v->desc) + "\n";
    return app_text_dup(out);
}

void fvar_mgr_each(fvar_mgr* m, void (*fn)(const fvar* v, void* user), void* user) {
    PL_ASSERT_V(m != nullptr && fn != nullptr);
    for (const fvar* v : m->all()) fn(v, user);
}
