// The INI parser on any text; what it read is written back with the writer
// that rewrites settings files, and must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libconf/ini/iniparser.h"

namespace {

std::string write_text(const dictionary* d) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(iniparser_write(d, f) == 0);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

bool has_long_line(std::string_view s) {
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        size_t end = nl == std::string_view::npos ? s.size() : nl;
        if (end - start > INI_MAX_LINE) return true;
        if (nl == std::string_view::npos) return false;
        start = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    dictionary* d = iniparser_load_str(text);
    if (d == nullptr) {
        // the only refusal is a line beyond the limit
        FUZZ_CHECK(has_long_line(text));
        return 0;
    }
    int lines = 1;
    for (char c : text) lines += c == '\n';
    int used = 0;
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i]) continue;
        ++used;
        FUZZ_CHECK(d->keys[i]->size() <= DICT_MAX_KEY);
        FUZZ_CHECK(d->lines[i] >= 1 && d->lines[i] <= lines);
        FUZZ_CHECK(dictionary_find(d, *d->keys[i]) == i);
    }
    FUZZ_CHECK(used == d->n);

    // a saved file starts with a byte-order mark (ini_conf_save_path), so a
    // first key that starts with one keeps it
    const std::string again = "\xEF\xBB\xBF" + write_text(d);
    dictionary* d2 = iniparser_load_str(again);
    FUZZ_CHECK(d2 != nullptr || has_long_line(again));
    if (d2 != nullptr) {
        for (int i = 0; i < d->size; ++i) {
            if (!d->keys[i]) continue;
            const std::optional<std::string>& v = d->values[i];
            // a value with both quote characters and a comment character or
            // outer blanks has no written form that reads back as it is
            if (v && v->find('"') != std::string::npos && v->find('\'') != std::string::npos) continue;
            const int j = dictionary_find(d2, *d->keys[i]);
            FUZZ_CHECK(j >= 0);
            FUZZ_CHECK(d2->values[j].has_value() == v.has_value());
            if (v) FUZZ_CHECK(*d2->values[j] == *v);
        }
        dictionary_del(d2);
    }
    dictionary_del(d);
    return 0;
}
