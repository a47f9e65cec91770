// The line editor's key decoder and editing core on any key bytes, played
// back through a scripted terminal. The first two bytes choose the screen
// width and the terminal's abilities, the rest are the keys.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libsh/le.h"

namespace {

class script_term final : public le_term {
public:
    script_term(const uint8_t* keys, size_t n, int cols, bool color, bool paging)
        : keys_(keys), n_(n), cols_(cols), color_(color), paging_(paging) {}

    int read_byte() override {
        // the editor must stop at the end of its input: a few reads of it
        // are allowed, an endless loop on it is not
        if (at_ >= n_) {
            FUZZ_CHECK(++eof_reads_ < 64);
            return -1;
        }
        return keys_[at_++];
    }
    void write(std::string_view text) override { written_ += text.size(); }
    void size(int* cols, int* rows) override {
        *cols = cols_;
        *rows = 24;
    }
    bool color() override { return color_; }
    bool paging() override { return paging_; }
    void interrupt() override {}
    void suspend() override {}
    void clear_screen() override {}

private:
    const uint8_t* keys_;
    size_t n_;
    size_t at_ = 0;
    int eof_reads_ = 0;
    int cols_;
    bool color_;
    bool paging_;
    size_t written_ = 0;
};

// Candidates that share prefixes, with and without descriptions.
void complete(const char* line, le_comp_list* list) {
    static const char* const words[] = {"show", "show_sessions", "set", "sessions", "kick", "ban", "unban"};
    for (const char* w : words) (void)le_comp_add(list, w, 0x02, std::strlen(line) % 2 ? "a word" : nullptr, 0);
    (void)le_comp_add(list, line, 0, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    le_set_complete(complete);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int cols = 1 + data[0] % 120;
    const bool color = data[1] & 1, paging = data[1] & 2, initial = data[1] & 4;
    const size_t bufsize = data[1] & 8 ? 16 : 512;
    le_history_clear();
    le_history_add("show sessions");
    le_history_add("kick 3");

    std::vector<char> buf(bufsize + 1, '\x7f');  // one guard byte past the buffer
    if (initial) std::strcpy(buf.data(), "set x=1");
    else buf[0] = '\0';
    script_term t(data + 2, size - 2, cols, color, paging);
    char* r = le_edit(&t, "zeld> ", buf.data(), bufsize, initial);
    FUZZ_CHECK(buf[bufsize] == '\x7f');
    if (r != nullptr) {
        FUZZ_CHECK(r == buf.data());
        FUZZ_CHECK(std::strlen(r) < bufsize);
    }
    FUZZ_CHECK(le_history_count() <= LE_HISTORY_MAX);
    FUZZ_CHECK(std::strlen(le_cut_text()) < LE_CUT_SIZE);
    return 0;
}
