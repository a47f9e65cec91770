// Runtime settings given with "-s key=value": parsing into pending values and
// applying them to their targets once the configuration has been read.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/tframe/app_frame.h"

namespace {

// Each setting passes through two stages. os_opt_kv_get parks the text in its row's pending field,
// and os_opt_kv_apply later converts it into the target, or os_opt_kv_free drops it unapplied. The
// caller's table is the only state they share, and each scan of it runs until a row with a null
// name, so that end row must be present.
constexpr size_t k_part_max = 255;

void free_pending(os_opt_kv* e) {
    delete[] e->pending;
    e->pending = nullptr;
}

}  // namespace

int os_opt_kv_get(os_opt_kv* table, const char* kv) {
    if (table == nullptr || kv == nullptr) return -1;
    if (std::strcmp(kv, "list") == 0) {
        std::fputs("support the following key settings\n", stderr);
        for (const os_opt_kv* e = table; e->name != nullptr; ++e) std::fprintf(stderr, "%s\n", e->name);
        std::fflush(stderr);
        std::exit(0);
    }
    std::string_view text(kv);
    size_t eq = text.find('=');
    std::string_view key = eq == std::string_view::npos ? text : text.substr(0, eq);
    std::string_view value;
    if (eq != std::string_view::npos) {
        value = text.substr(eq + 1);
        // a second "=" ends the value
        size_t eq2 = value.find('=');
        if (eq2 != std::string_view::npos) value = value.substr(0, eq2);
    }
    if (eq == std::string_view::npos || key.size() > k_part_max || value.size() > k_part_max) {
        ZL_LOG(LOG2_ERR, "pal", "%s syntax error Example: k=v\n", kv);
        return -1;
    }
    std::string key_s(key);
    os_opt_kv* found = nullptr;
    for (os_opt_kv* e = table; e->name != nullptr; ++e) {
        if (strcasecmp(e->name, key_s.c_str()) == 0) {
            found = e;
            break;
        }
    }
    if (found == nullptr) {
        ZL_LOG(LOG2_ERR, "pal", "unsupported key [%s]\n", key_s.c_str());
        return -1;
    }
    char* copy = app_text_dup(value);
    if (copy == nullptr) return -1;
    free_pending(found);
    found->pending = copy;
    return 0;
}

int os_opt_kv_apply(os_opt_kv* table) {
    if (table == nullptr) return 0;
    int applied = 0;
    for (os_opt_kv* e = table; e->name != nullptr; ++e) {
        if (e->pending == nullptr) continue;
        if (e->target != nullptr) {
            if (e->type == OS_OPT_KV_INT) {
                // decimal conversion of the leading digits; none gives 0
                *static_cast<int*>(e->target) = static_cast<int>(std::strtol(e->pending, nullptr, 10));
                ++applied;
            } else if (e->type == OS_OPT_KV_STR) {
                if (app_str_set(static_cast<char**>(e->target), e->pending) == 0) ++applied;
            }
        }
        // Runs even for a row without a target or with an unknown type, so a second call finds
        // nothing left to apply.
        free_pending(e);
    }
    return applied;
}

void os_opt_kv_free(os_opt_kv* table) {
    if (table == nullptr) return;
    for (os_opt_kv* e = table; e->name != nullptr; ++e) free_pending(e);
}
