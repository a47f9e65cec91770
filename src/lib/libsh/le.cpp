// Line editor core: key decoding, the key table, redraw with wrapping, the
// history ring, the cut buffer, completion, history search, the help screen
// and paging. All terminal traffic goes through an le_term.
#include "libsh/le.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- process-wide state --------------------------------------------------

struct le_history_ring {
    // Entries are addressed by a number that only grows, and at() maps it to a slot. With 256
    // slots and counter 300, the numbers 44 to 299 are readable and 299 sits in slot 43.
    std::array<std::string, LE_HISTORY_MAX> ring;
    uint64_t counter = 0;  // lines ever stored; slot = counter % 256
    uint64_t first = 0;    // entries below this were cleared
    // The larger of two limits: what the ring has not overwritten yet and what the last clear
    // left. When it equals counter, the history is empty.
    uint64_t oldest() const {
        uint64_t lo = counter > LE_HISTORY_MAX ? counter - LE_HISTORY_MAX : 0;
        return std::max(lo, first);
    }
    // n must lie between oldest() and counter - 1; there is no check, and another number yields
    // whatever its slot holds now.
    const std::string& at(uint64_t n) const { return ring[n % LE_HISTORY_MAX]; }
};

// State from here on outlives one le_edit call, and the nested prompts of search() use the same
// history, cut text and completion callback.
le_history_ring g_hist;
std::string g_cut;  // at most LE_CUT_SIZE - 1 characters
le_complete_fn g_complete = nullptr;
uint32_t g_prompt_color = 0;
// Reused for each completion: complete() resets only the count, so items past it may still hold
// older texts.
le_comp_list g_comp;

// Punctuation separates words too, so "foo_bar" and "/usr/bin" are two words each for the word
// commands.
constexpr std::string_view WORD_DELIMS = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

bool is_delim(char c) {
    // NUL needs its own test because a string_view made from a literal ends before the terminator.
    return c == '\0' || WORD_DELIMS.find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Replaces the previous cut instead of adding to it; text past the limit is dropped.
void set_cut(std::string_view text) {
    g_cut.assign(text.substr(0, LE_CUT_SIZE - 1));
}

// ---- keys ----------------------------------------------------------------

enum : int {
    // Plain bytes keep their own value, named keys start above the byte range and modifiers are
    // separate bits above those. Ctrl-Left is therefore 0x2103, a single number that handle() can
    // use as a case.
    K_EOF = -1,
    K_NONE = 0,
    K_BS = 127,
    K_UP = 0x100,
    K_DOWN,
    K_RIGHT,
    K_LEFT,
    K_HOME,
    K_END,
    K_INSERT,
    K_DELETE,
    K_PGUP,
    K_PGDN,
    // F1 to F4 must stay consecutive: the decoders compute them as K_F1 plus an offset.
    K_F1,
    K_F2,
    K_F3,
    K_F4,
};
constexpr int K_ALT = 0x1000;
constexpr int K_CTRL = 0x2000;

// Keeps the low five bits: 'A' (0x41) becomes 1 and '_' (0x5f) becomes 0x1f. Tab, line feed and
// carriage return are thus ctrl I, J and M.
constexpr int ctrl(char c) { return c & 0x1f; }
constexpr int alt(int k) { return k | K_ALT; }

// Modifier parameter of a CSI sequence: 3 Alt, 5 Ctrl (xterm numbering).
int csi_mod(int m) {
    int k = 0;
    if (m >= 2) {
        // The parameter is one more than a bit set: 3 gives bits 2 (Alt), 5 gives 4 (Ctrl), 7
        // gives 6 (both). A value of 2 sets neither bit, so it leaves the key plain.
        int bits = m - 1;
        if (bits & 2)
            k |= K_ALT;
        if (bits & 4)
            k |= K_CTRL;
    }
    return k;
}

// ---- output and input through the terminal --------------------------------

// SGR sequence of a colour word: a reset, then the colour's codes.
std::string le_sgr(uint32_t c) {
    // The reset comes first so that nothing of an earlier colour remains; word 0 is therefore the
    // way back to the default look.
    std::string seq = "\x1b[m";
    if (c == 0)
        return seq;
    std::string codes;
    // The first code opens the sequence and later ones are joined by a semicolon: foreground 2
    // with underline gives the codes 31;4.
    auto add = [&codes](int code) {
        codes += codes.empty() ? "\x1b[" : ";";
        codes += std::to_string(code);
    };
    // Colour fields count from 1, so 0 can mean "not set". Foreground 2 gives 31, or 91 when
    // bright; background 2 gives 41, or 101. Values above 8 add no code.
    int fg = static_cast<int>(c & 0x7f);
    if (fg >= 1 && fg <= 8)
        add((c & LE_COLOR_BRIGHT) ? 89 + fg : 29 + fg);
    int bg = static_cast<int>((c >> LE_COLOR_BG_SHIFT) & 0x7f);
    if (bg >= 1 && bg <= 8)
        add((c & LE_COLOR_BG_BRIGHT) ? 99 + bg : 39 + bg);
    if (c & LE_COLOR_UNDERLINE)
        add(4);
    if (!codes.empty())
        seq += codes + "m";
    return seq;
}

// Gathers output in memory until a key is awaited or a flush is asked for, and turns input bytes
// into key codes. The line, its pagers and its nested prompts share one le_io, which keeps their
// output in order.
class le_io {
public:
    explicit le_io(le_term* t) : t_(t) {}

    void put(std::string_view s) { out_.append(s); }
    void putf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[8192];
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length the full text would have had, so the append below is
        // limited to the 8191 bytes that tmp can really hold.
        int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n > 0)
            out_.append(tmp, std::min<size_t>(static_cast<size_t>(n), sizeof tmp - 1));
    }
    void flush() {
        if (!out_.empty()) {
            t_->write(out_);
            out_.clear();
        }
        t_->flush();
    }
    int byte() {
        // Everything pending must be on the screen before the read blocks, so callers need no
        // flush of their own before asking for a key.
        flush();
        return t_->read_byte();
    }
    int key();
    int cols() const {
        int c = 0, r = 0;
        t_->size(&c, &r);
        // At least 1, because the row and column arithmetic divides by this value.
        return std::max(c, 1);
    }
    int rows() const {
        int c = 0, r = 0;
        t_->size(&c, &r);
        return std::max(r, 1);
    }
    // Writes the SGR sequence of a colour word (nothing when colours are off).
    void color(uint32_t c) { put(sgr(c)); }
    std::string sgr(uint32_t c) const { return t_->color() ? le_sgr(c) : std::string(); }
    le_term* term() const { return t_; }

private:
    int esc_key();
    int csi_key();
    int ss3_key();

    le_term* t_;
    std::string out_;
};

// One key: a byte, or a decoded escape sequence with modifier bits.
int le_io::key() {
    int c = byte();
    if (c < 0)
        return K_EOF;
    // Terminals send either byte for Backspace. Folding them here means that handle() needs no
    // case for Ctrl-H.
    if (c == 127 || c == 8)
        return K_BS;
    if (c != 27)
        return c;
    return esc_key();
}

// After an escape byte.
int le_io::esc_key() {
    // This read waits as well: a lone Escape is only a prefix to the next byte, which is what
    // makes <Esc> then B work as Alt-B.
    int c = byte();
    if (c < 0)
        return K_EOF;
    switch (c) {
    case '[':
        return csi_key();
    case 'O':
        return ss3_key();
    case 27: {  // two escapes: Alt applied to the following key
        // Escape, Escape, "[A" decodes the inner sequence to K_UP and returns Alt-Up. K_NONE and
        // K_EOF pass unchanged, since an added Alt bit would make a key code out of K_NONE.
        int k = esc_key();
        return k > 0 ? alt(k) : k;
    }
    case 'H':
        return K_HOME;
    case 'F':
        return K_END;
    case 127:
    case 8:
        return alt(K_BS);
    default:
        // Capital letters fold to lower case, so the key table needs one case per Alt letter. O, H
        // and F do not reach this point as capitals because the cases above take them.
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        return alt(c);
    }
}

// After escape and "[": "[[A".."[[D" (Linux console F1-F4), cursor letters,
// "n~" keys, with optional ";m" modifiers.
int le_io::csi_key() {
    int c = byte();
    if (c < 0)
        return K_EOF;
    if (c == '[') {
        c = byte();
        if (c < 0)
            return K_EOF;
        return (c >= 'A' && c <= 'D') ? K_F1 + (c - 'A') : K_NONE;
    }
    // p[0] is the key number and p[1] the modifier: for "1;5C" they become 1 and 5, and the final
    // C makes it Ctrl-Right.
    int p[2] = {0, 0};
    int np = 0;
    // The loop takes at most 16 parameter bytes, so a garbled sequence cannot hold the decoder
    // here without end.
    for (int n = 0; n < 16; ++n) {
        if (c >= '0' && c <= '9') {
            // Growth stops at four digits, which keeps a long run of digits from overflowing the
            // int.
            if (p[np] < 1000)
                p[np] = p[np] * 10 + (c - '0');
        } else if (c == ';') {
            if (np < 1)
                ++np;
        } else if (c >= 0x40 && c <= 0x7e) {
            break;
        } else {
            return K_NONE;
        }
        c = byte();
        if (c < 0)
            return K_EOF;
    }
    int mod = csi_mod(p[1]);
    switch (c) {
    case 'A':
        return K_UP | mod;
    case 'B':
        return K_DOWN | mod;
    case 'C':
        return K_RIGHT | mod;
    case 'D':
        return K_LEFT | mod;
    case 'H':
        return K_HOME | mod;
    case 'F':
        return K_END | mod;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        // The modifier is left out, so a modified F1 to F4 acts like the plain key.
        return K_F1 + (c - 'P');
    case '~':
        // With a "~" ending, the number names the key: "3;5~" is Delete with modifier 5, hence
        // Ctrl-Delete.
        switch (p[0]) {
        case 1:
        case 7:
            return K_HOME | mod;
        case 2:
            return K_INSERT | mod;
        case 3:
            return K_DELETE | mod;
        case 4:
        case 8:
            return K_END | mod;
        case 5:
            return K_PGUP | mod;
        case 6:
            return K_PGDN | mod;
        case 11:
        case 12:
        case 13:
        case 14:
            return K_F1 + (p[0] - 11);
        default:
            return K_NONE;
        }
    default:
        return K_NONE;
    }
}

// After escape and "O": F1-F4, Ctrl-cursor keys, Home and End.
int le_io::ss3_key() {
    int c = byte();
    if (c < 0)
        return K_EOF;
    switch (c) {
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return K_F1 + (c - 'P');
    case 'A':
        // This form carries no modifier parameter; the cursor letters alone stand for Ctrl.
        // Handle() treats Ctrl-Up and Ctrl-Down like the plain arrows, while Ctrl-Left and
        // Ctrl-Right move by words.
        return K_CTRL | K_UP;
    case 'B':
        return K_CTRL | K_DOWN;
    case 'C':
        return K_CTRL | K_RIGHT;
    case 'D':
        return K_CTRL | K_LEFT;
    case 'H':
        return K_HOME;
    case 'F':
        return K_END;
    default:
        return K_NONE;
    }
}

// ---- paging ---------------------------------------------------------------

// Writes listing lines and stops every screenful for a key.
class le_pager {
public:
    // Counting starts at 0 on the assumption that the cursor is at the start of an empty row;
    // callers get there through to_listing() or a prompt that was just accepted.
    explicit le_pager(le_io& io) : io_(io), on_(io.term()->paging()) {}

    // Writes one line (text without its line feed, visible width vis).
    // False once the reader stopped the listing.
    bool line(std::string_view text, size_t vis) {
        // Stays false after a stop, so a caller may run into another loop without printing more.
        // show_help() depends on this: its notes loop is still entered after the table loop broke
        // off.
        if (stopped_)
            return false;
        // One row is kept for the question: on a 24-row screen it appears before the next line
        // once 23 rows are used.
        if (on_ && count_ >= io_.rows() - 1) {
            static constexpr std::string_view more = "*** Press <Space> or <Enter> to continue . . .";
            io_.put(more);
            int k = io_.key();
            // erase the question, also where it wrapped on a narrow screen
            const int up = static_cast<int>((more.size() - 1) / static_cast<size_t>(io_.cols()));
            io_.put("\r");
            if (up > 0)
                io_.putf("\x1b[%dA", up);
            io_.put("\x1b[J");
            if (k == ' ' || k == '\r' || k == '\n') {
                count_ = 0;
            } else {
                // Another key, and end of input too, ends the listing.
                stopped_ = true;
                return false;
            }
        }
        io_.put(text);
        io_.put("\n");
        size_t cols = static_cast<size_t>(io_.cols());
        // Counts screen rows, not lines: 81 visible characters on 80 columns round up to 2, and an
        // empty line still takes 1.
        count_ += vis == 0 ? 1 : static_cast<int>((vis + cols - 1) / cols);
        return true;
    }
    // Only for text without colour sequences, since each byte is counted as one column.
    bool line(std::string_view text) { return line(text, text.size()); }

private:
    le_io& io_;
    bool on_;
    bool stopped_ = false;
    int count_ = 0;
};

// ---- help texts -------------------------------------------------------------

struct help_row {
    const char* keys;
    const char* what;
};

struct help_group {
    const char* title;
    std::vector<help_row> rows;
};

const std::vector<help_group>& help_groups() {
    // Built on first use and kept. Nothing ties these texts to the key table, so a key changed in
    // handle() has to be changed here by hand.
    static const std::vector<help_group> g = {
        {" Misc Commands",
         {{"F1", "Show this help"},
          {"Ctrl-^", "Keyboard debug mode, Ctrl-C to leave it"}}},
        {" Move Commands",
         {{"Ctrl-B, Left", "Back one character"},
          {"Ctrl-F, Right", "Forward one character"},
          {"Up, Down", "Row up/down in a long line, else history"},
          {"Alt-B, Ctrl-Left, Alt-Left", "Back to the start of the previous word"},
          {"Alt-F, Ctrl-Right, Alt-Right", "Forward past the end of the next word"},
          {"Ctrl-A, Home", "Start of the line"},
          {"Ctrl-E, End", "End of the line"}}},
        {" Edit Commands",
         {{"Ctrl-H, Backspace", "Delete the character before the cursor"},
          {"Ctrl-D, Delete", "Delete the character under the cursor"},
          {"Ctrl-D", "End of input on an empty line"},
          {"Alt-U", "Upper-case the word"},
          {"Alt-L", "Lower-case the word"},
          {"Alt-C", "Capitalise the word"},
          {"Alt-\\", "Delete the white space around the cursor"},
          {"Ctrl-T", "Swap two characters"}}},
        {" Cut&Paste Commands",
         {{"Ctrl-K, Ctrl-End, Alt-End", "Cut to the end of the line"},
          {"Ctrl-U, Ctrl-Home, Alt-Home", "Cut to the start of the line"},
          {"Ctrl-X", "Cut the whole line"},
          {"Alt-Backspace, Ctrl-_", "Cut the word before the cursor"},
          {"Alt-D, Alt-Delete, Ctrl-Delete", "Cut the word after the cursor"},
          {"Ctrl-W", "Cut back to white space"},
          {"Ctrl-Y, Ctrl-V, Insert", "Paste the cut text"}}},
        {" Complete Commands",
         {{"Tab, Ctrl-I", "Complete the word"},
          {"Alt-=, Alt-?", "List the possible completions"}}},
        {" History Commands",
         {{"Ctrl-P, Up", "Previous history line"},
          {"Ctrl-N, Down", "Next history line"},
          {"Alt-<, Page Up", "Oldest history line"},
          {"Alt->, Page Down", "Back to the line being edited"},
          {"Ctrl-R, Ctrl-S", "Search the history"},
          {"F4", "Search the history for the current line"},
          {"F2", "Show the history"},
          {"F3", "Clear the history"}}},
        {" Control Commands",
         {{"Enter, Ctrl-J, Ctrl-M", "Accept the line"},
          {"Ctrl-G", "Abort the line"},
          {"Ctrl-C", "End the program"},
          {"Alt-R", "Revert: empty the line"},
          {"Ctrl-L", "Clear the screen"},
          {"Ctrl-Z", "Suspend the program"}}},
    };
    return g;
}

const char* const HELP_NOTES[] = {
    "",
    "When Alt does not work, press and release <Esc>, then the key",
    "(e.g. <Esc> then B for Alt-B); <Esc> twice applies Alt to a cursor key.",
    "In a line longer than the screen width, Up and Down move between its",
    "rows; on the first row Up, and on the last row Down, browse the history.",
};

const char* const SEARCH_HELP[] = {
    "Patterns are separated by ' ', patter match is case insensitive:",
    "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)",
    "  show                 lines that contain show",
    "  show info            lines that contain show and info",
    "  set -level           lines that contain set but not level",
    "  -\"show info\" show    lines that contain show but not show info",
};

// ---- patterns ----------------------------------------------------------------

struct le_pattern {
    std::string text;  // lower case
    bool negate;
};

std::string lower(std::string_view s) {
    std::string r(s);
    // The cast to unsigned char is required: tolower is undefined for a negative char other than
    // EOF.
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Reads from left to right and keeps at most 16 patterns; the rest of the text is ignored. The
// input set -level yields "set" and a negated "level".
std::vector<le_pattern> parse_patterns(std::string_view s) {
    std::vector<le_pattern> out;
    size_t i = 0;
    while (i < s.size() && out.size() < 16) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        if (i >= s.size())
            break;
        bool neg = false;
        if (s[i] == '-') {
            neg = true;
            ++i;
        }
        std::string_view text;
        // A quote counts only at the start of a pattern, after the optional minus. Without a
        // closing quote the pattern runs to the end of the text.
        if (i < s.size() && s[i] == '"') {
            size_t end = s.find('"', i + 1);
            if (end == std::string_view::npos)
                end = s.size();
            text = s.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            size_t end = s.find(' ', i);
            if (end == std::string_view::npos)
                end = s.size();
            text = s.substr(i, end - i);
            i = end;
        }
        // A lone minus or an empty pair of quotes adds nothing. An empty pattern would be found in
        // every line, and its negated form would reject them all.
        if (!text.empty())
            out.push_back({lower(text), neg});
    }
    return out;
}

bool match_patterns(const std::vector<le_pattern>& pats, std::string_view line) {
    std::string l = lower(line);
    for (const auto& p : pats) {
        // The line fails when a plain pattern is missing or a negated one is found; in both cases
        // has equals negate. With no patterns every line matches, so an empty search lists the
        // whole history.
        bool has = l.find(p.text) != std::string::npos;
        if (has == p.negate)
            return false;
    }
    return true;
}

// ---- the line being edited ------------------------------------------------------

enum class le_result { go_on, accept, abort, eof, interrupt };

enum le_mode : unsigned {
    LE_MODE_MAIN = 0,   // the caller's line: stored in the history, may search
    LE_MODE_SEARCH = 1, // pattern prompt: F1 shows the search help
    LE_MODE_ASK = 2,    // history id prompt
};

// One edit in a buffer owned by the caller. run() reads keys, handle() changes the text and
// redraw() paints it. Between keys pos_ <= len_ <= room() holds, buf_ is terminated, and crow_ is
// the row where the terminal cursor really stands; anything that moves the cursor must keep crow_
// true.
class le_line {
public:
    le_line(le_io& io, std::string_view prompt, char* buf, size_t size, unsigned mode)
        : io_(io), prompt_(prompt), buf_(buf), size_(size), mode_(mode) {}

    char* run(bool initial);

private:
    // Leaves one byte for the terminator. size_ must be at least 1 or this wraps around; le_edit
    // refuses 0.
    size_t room() const { return size_ - 1; }
    void end_text() { buf_[len_] = '\0'; }
    // A view into buf_, not a copy: an edit changes what it shows.
    std::string_view text() const { return {buf_, len_}; }

    void redraw();
    // For use when the cursor already stands at the start of an unused row, so that redraw() does
    // not climb into the output above.
    void fresh_redraw() {
        crow_ = 0;
        redraw();
    }
    void to_listing();  // cursor below the line, ready for a listing

    le_result handle(int k);
    void insert(std::string_view s);
    void erase(size_t from, size_t to);
    void cut(size_t from, size_t to);
    void set_text(std::string_view s);

    size_t word_left(size_t p) const;
    size_t word_right(size_t p) const;
    void change_case(int how);
    void delete_blanks();
    void transpose();

    bool row_up();
    bool row_down();
    void hist_prev();
    void hist_next();
    void hist_oldest();
    void hist_back();
    void hist_start();

    void complete(bool list_only);
    void list_candidates();
    void search(bool with_line);
    void show_help();
    void show_search_help();
    void show_history();
    void clear_history();
    void kbd_debug();
    le_result accept();

    le_io& io_;
    std::string prompt_;
    char* buf_;
    size_t size_;
    unsigned mode_;
    size_t len_ = 0;
    size_t pos_ = 0;
    int crow_ = 0;  // screen row of the cursor below the prompt's row
    // The text from before browsing began; meaningful only while browsing_ is set.
    std::string orig_;
    bool browsing_ = false;
    // Number of the history entry on show; the value counter stands for the line being edited.
    uint64_t hidx_ = 0;
};

char* le_line::run(bool initial) {
    if (initial) {
        // The search is bounded, so an initial text without a terminator is cut to fit instead of
        // being read past the buffer.
        len_ = strnlen(buf_, room());
    } else {
        len_ = 0;
    }
    pos_ = len_;
    end_text();
    fresh_redraw();
    for (;;) {
        int k = io_.key();
        le_result r = k == K_EOF ? le_result::eof : handle(k);
        switch (r) {
        case le_result::go_on:
            continue;
        case le_result::accept:
            io_.flush();
            return buf_;
        case le_result::abort:
            io_.put("\n");
            io_.flush();
            // Set after the output calls so that they cannot overwrite it. This is the only
            // outcome for which run() sets errno.
            errno = EAGAIN;
            return nullptr;
        case le_result::eof:
            io_.put("\n");
            io_.flush();
            return nullptr;
        case le_result::interrupt:
            io_.flush();
            return nullptr;
        }
    }
}

void le_line::redraw() {
    const int cols = io_.cols();
    // Climbs from the cursor's row back to the prompt's row. Too small a crow_ would leave a stale
    // copy of the prompt above, too large a one would overwrite earlier output.
    if (crow_ > 0)
        io_.putf("\x1b[%dA", crow_);
    io_.put("\r");
    if (mode_ == LE_MODE_MAIN && g_prompt_color != 0) {
        io_.color(g_prompt_color);
        io_.put(prompt_);
        io_.color(0);
    } else {
        io_.put(prompt_);
    }
    io_.put(text());
    // Positions count one column per byte, prompt included. With 80 columns, a 10-byte prompt, 75
    // characters and the cursor at 0, the end is row 1, column 5 and the target row 0, column 10:
    // one up, five right.
    const size_t plen = prompt_.size();
    const size_t end = plen + len_;
    // A text that ends exactly at the right margin leaves the cursor there;
    // a line feed takes it to the start of the next row.
    if (end > 0 && end % cols == 0)
        io_.put("\n");
    // Clears what a longer earlier text left behind, including whole rows below.
    io_.put("\x1b[J");
    const int erow = static_cast<int>(end / cols), ecol = static_cast<int>(end % cols);
    const size_t cur = plen + pos_;
    const int row = static_cast<int>(cur / cols), col = static_cast<int>(cur % cols);
    if (erow > row)
        io_.putf("\x1b[%dA", erow - row);
    if (col > ecol)
        io_.putf("\x1b[%dC", col - ecol);
    else if (col < ecol)
        io_.putf("\x1b[%dD", ecol - col);
    crow_ = row;
}

void le_line::to_listing() {
    const int cols = io_.cols();
    const int erow = static_cast<int>((prompt_.size() + len_) / cols);
    // Goes to the last row of the text first; otherwise a listing started from an upper row would
    // overwrite the rest of a wrapped line.
    if (erow > crow_)
        io_.putf("\x1b[%dB", erow - crow_);
    io_.put("\r\n");
    crow_ = 0;
}

void le_line::insert(std::string_view s) {
    // What does not fit is dropped without a report; handle() notices a full buffer by comparing
    // the length before and after.
    size_t n = std::min(s.size(), room() - len_);
    if (n == 0)
        return;
    memmove(buf_ + pos_ + n, buf_ + pos_, len_ - pos_);
    memcpy(buf_ + pos_, s.data(), n);
    len_ += n;
    pos_ += n;
    end_text();
}

void le_line::erase(size_t from, size_t to) {
    if (to <= from)
        return;
    memmove(buf_ + from, buf_ + to, len_ - to);
    len_ -= to - from;
    // A cursor behind the range moves with its character, one inside it falls back to the start.
    // Erasing 2 to 5 takes position 7 to 4 and position 4 to 2.
    if (pos_ > to)
        pos_ -= to - from;
    else if (pos_ > from)
        pos_ = from;
    end_text();
}

void le_line::cut(size_t from, size_t to) {
    if (to <= from)
        return;
    // The copy has to come before the erase, which overwrites these bytes. An empty range returned
    // above, so it leaves the earlier cut text in place.
    set_cut(text().substr(from, to - from));
    erase(from, to);
}

void le_line::set_text(std::string_view s) {
    // A history entry longer than the caller's buffer is cut here; the stored entry itself is not
    // touched.
    len_ = std::min(s.size(), room());
    memcpy(buf_, s.data(), len_);
    pos_ = len_;
    end_text();
}

size_t le_line::word_left(size_t p) const {
    // Delimiters are skipped first and then the word, so from the end of "show info " the result
    // is 5, the start of "info".
    while (p > 0 && is_delim(buf_[p - 1]))
        --p;
    while (p > 0 && !is_delim(buf_[p - 1]))
        --p;
    return p;
}

size_t le_line::word_right(size_t p) const {
    // The mirror of word_left, ending behind the word: in "set  level" position 3 leads to 10.
    while (p < len_ && is_delim(buf_[p]))
        ++p;
    while (p < len_ && !is_delim(buf_[p]))
        ++p;
    return p;
}

// how: 'u' upper, 'l' lower, 'c' capitalise the word under the cursor or the
// next one; the cursor ends after the word.
void le_line::change_case(int how) {
    size_t p = pos_;
    // inside a word, the whole word changes
    if (p < len_ && !is_delim(buf_[p])) {
        while (p > 0 && !is_delim(buf_[p - 1]))
            --p;
    }
    // Between words the next word is taken. If none follows, nothing changes and the cursor ends
    // at the end of the line.
    while (p < len_ && is_delim(buf_[p]))
        ++p;
    bool first = true;
    while (p < len_ && !is_delim(buf_[p])) {
        unsigned char c = static_cast<unsigned char>(buf_[p]);
        bool up = how == 'u' || (how == 'c' && first);
        buf_[p] = static_cast<char>(up ? std::toupper(c) : std::tolower(c));
        first = false;
        ++p;
    }
    pos_ = p;
}

void le_line::delete_blanks() {
    size_t from = pos_, to = pos_;
    while (from > 0 && is_blank(buf_[from - 1]))
        --from;
    while (to < len_ && is_blank(buf_[to]))
        ++to;
    erase(from, to);
}

void le_line::transpose() {
    // Within a word the characters on both sides of the cursor change places, so "abcd" with the
    // cursor at 2 becomes "acbd". Behind a word its last two do. The cursor stays, and delimiters
    // are not swapped.
    if (pos_ > 0 && pos_ < len_ && !is_delim(buf_[pos_ - 1]) && !is_delim(buf_[pos_])) {
        std::swap(buf_[pos_ - 1], buf_[pos_]);
    } else if (pos_ >= 2 && !is_delim(buf_[pos_ - 2]) && !is_delim(buf_[pos_ - 1])) {
        std::swap(buf_[pos_ - 2], buf_[pos_ - 1]);
    }
}

bool le_line::row_up() {
    const size_t cols = static_cast<size_t>(io_.cols());
    const size_t plen = prompt_.size();
    const size_t cur = plen + pos_;
    // In the prompt's own row there is nowhere to go; false tells handle() to step through the
    // history instead.
    if (cur < cols)
        return false;
    size_t target = cur - cols;
    // A target inside the prompt becomes the start of the text: with 80 columns and a 10-byte
    // prompt, position 75 is column 85, target 5, so pos_ is 0.
    pos_ = target < plen ? 0 : target - plen;
    return true;
}

bool le_line::row_down() {
    const size_t cols = static_cast<size_t>(io_.cols());
    const size_t plen = prompt_.size();
    const size_t cur = plen + pos_;
    // Compares rows, not columns, so a cursor anywhere in the last row returns false and the
    // history takes over.
    if (cur / cols >= (plen + len_) / cols)
        return false;
    // A last row shorter than the cursor's column puts the cursor at the end of the text.
    pos_ = std::min(len_, cur + cols - plen);
    return true;
}

void le_line::hist_start() {
    // Only the first step saves the line; saving again would replace it with a recalled entry.
    if (browsing_)
        return;
    browsing_ = true;
    orig_.assign(text());
    hidx_ = g_hist.counter;
}

void le_line::hist_prev() {
    if (g_hist.counter == g_hist.oldest())
        return;
    hist_start();
    // Stops at the oldest entry and keeps it on show.
    if (hidx_ <= g_hist.oldest())
        return;
    --hidx_;
    // Works on a copy, so edits to a recalled entry do not change the history and are lost with
    // the next step.
    set_text(g_hist.at(hidx_));
}

void le_line::hist_next() {
    if (!browsing_)
        return;
    // Past the newest entry comes the saved line: with counter 5 and entry 4 on show, the next
    // step restores it.
    if (hidx_ + 1 >= g_hist.counter) {
        hist_back();
        return;
    }
    ++hidx_;
    set_text(g_hist.at(hidx_));
}

void le_line::hist_oldest() {
    if (g_hist.counter == g_hist.oldest())
        return;
    hist_start();
    hidx_ = g_hist.oldest();
    set_text(g_hist.at(hidx_));
}

void le_line::hist_back() {
    if (!browsing_)
        return;
    browsing_ = false;
    hidx_ = g_hist.counter;
    set_text(orig_);
}

// Tab (list_only false) and Alt-= / Alt-? (list_only true).
void le_line::complete(bool list_only) {
    // Candidates replace the end of the line, so completion works only with the cursor there.
    if (g_complete == nullptr || pos_ != len_)
        return;
    g_comp.count = 0;
    g_complete(buf_, &g_comp);
    // The callback has direct access to the count, so it is brought into range before it serves as
    // a loop bound.
    const int n = std::clamp(g_comp.count, 0, LE_COMP_MAX);
    g_comp.count = n;
    if (n == 0)
        return;
    // the callback may have filled the fields itself: never read past them
    auto cand = [](int i) {
        return std::string_view(g_comp.items[i].text, strnlen(g_comp.items[i].text, LE_COMP_TEXT_SIZE - 1));
    };
    if (!list_only) {
        // Starts with the first candidate and shortens it to what all share: "info" and
        // "interface" leave "in".
        std::string_view lcp = cand(0);
        for (int i = 1; i < n; ++i) {
            std::string_view t = cand(i);
            size_t k = 0;
            while (k < lcp.size() && k < t.size() && lcp[k] == t[k])
                ++k;
            lcp = lcp.substr(0, k);
        }
        // The longest end of the line that is the start of a candidate.
        size_t k = std::min(len_, LE_COMP_TEXT_SIZE - 1);
        // Tries the longest tail first. For "show in" and the candidate "info", the tails down to
        // " in" fail and "in" matches, so k is 2; k is 0 when nothing matches.
        for (; k > 0; --k) {
            std::string_view tail = text().substr(len_ - k);
            bool hit = false;
            for (int i = 0; i < n && !hit; ++i)
                hit = cand(i).starts_with(tail);
            if (hit)
                break;
        }
        // Replaces the typed tail only if that loses nothing. For "be" with the candidates "alpha"
        // and "beta" the shared start is empty, shorter than k = 2, so the line stays.
        if (lcp.size() >= k) {
            erase(len_ - k, len_);
            insert(lcp);
        }
        if (n == 1) {
            insert(" ");
            redraw();
            return;
        }
        // The line may have grown by now, and to_listing() computes the last row from the new
        // length, so the screen has to match it first.
        redraw();
    }
    list_candidates();
}

void le_line::list_candidates() {
    const int n = g_comp.count;
    size_t width = 0;
    bool descs = false;
    for (int i = 0; i < n; ++i) {
        width = std::max(width, strnlen(g_comp.items[i].text, LE_COMP_TEXT_SIZE - 1));
        descs = descs || g_comp.items[i].desc[0] != '\0';
    }
    to_listing();
    le_pager pg(io_);
    auto text_of = [](const char* s, size_t max) { return std::string_view(s, strnlen(s, max)); };
    if (!descs) {
        const size_t colw = width + 4;
        // With a longest text of 12 the columns are 16 wide and 80 columns hold 5 of them; a text
        // wider than the screen still gets one column.
        const size_t ncols = std::max<size_t>(1, static_cast<size_t>(io_.cols()) / colw);
        bool more = true;
        for (size_t i = 0; more && i < static_cast<size_t>(n); i += ncols) {
            std::string line;
            size_t vis = 0;
            for (size_t j = i; j < static_cast<size_t>(n) && j < i + ncols; ++j) {
                const le_comp_item& it = g_comp.items[j];
                std::string_view t = text_of(it.text, LE_COMP_TEXT_SIZE - 1);
                if (j > i) {
                    // Pads up to the start of the next column. vis leaves out the colour
                    // sequences, which take bytes but no columns; line.size() would misalign the
                    // table.
                    line.append((j - i) * colw - vis, ' ');
                    vis = (j - i) * colw;
                }
                line += io_.sgr(it.color);
                line += t;
                line += io_.sgr(0);
                vis += t.size();
            }
            more = pg.line(line, vis);
        }
    } else {
        // All descriptions start in the same column, six past the longest text, so the padding
        // below is never negative.
        const size_t colw = width + 6;
        for (int i = 0; i < n; ++i) {
            const le_comp_item& it = g_comp.items[i];
            std::string_view t = text_of(it.text, LE_COMP_TEXT_SIZE - 1);
            std::string_view d = text_of(it.desc, LE_COMP_DESC_SIZE - 1);
            std::string line = io_.sgr(it.color);
            line += t;
            line += io_.sgr(0);
            size_t vis = t.size();
            if (!d.empty()) {
                line.append(colw - t.size(), ' ');
                line += io_.sgr(it.desc_color);
                line += d;
                line += io_.sgr(0);
                vis = colw + d.size();
            }
            if (!pg.line(line, vis))
                break;
        }
    }
    fresh_redraw();
}

// A bordered two-column table per group, then the notes.
void le_line::show_help() {
    to_listing();
    le_pager pg(io_);
    for (const help_group& g : help_groups()) {
        // Widths are worked out per group, so each table is only as wide as its own texts need.
        size_t kw = 0, ww = 0;
        for (const help_row& r : g.rows) {
            kw = std::max(kw, strlen(r.keys));
            ww = std::max(ww, strlen(r.what));
        }
        std::string border = "+" + std::string(kw + 2, '-') + "+" + std::string(ww + 2, '-') + "+";
        if (!pg.line(g.title) || !pg.line(border))
            break;
        bool more = true;
        for (const help_row& r : g.rows) {
            std::string row = "| " + std::string(r.keys) + std::string(kw - strlen(r.keys), ' ') +
                              " | " + r.what + std::string(ww - strlen(r.what), ' ') + " |";
            if (!(more = pg.line(row)))
                break;
        }
        if (!more || !pg.line(border))
            break;
    }
    for (const char* note : HELP_NOTES) {
        if (!pg.line(note))
            break;
    }
    fresh_redraw();
}

void le_line::show_search_help() {
    to_listing();
    le_pager pg(io_);
    for (const char* l : SEARCH_HELP) {
        if (!pg.line(l))
            break;
    }
    fresh_redraw();
}

void le_line::show_history() {
    to_listing();
    le_pager pg(io_);
    for (uint64_t i = g_hist.oldest(); i < g_hist.counter; ++i) {
        char num[16];
        // Numbers count from 1 at the oldest entry kept, so an entry's number changes when older
        // ones drop out of the ring.
        snprintf(num, sizeof num, "%4d  ", static_cast<int>(i - g_hist.oldest() + 1));
        if (!pg.line(std::string(num) + g_hist.at(i)))
            break;
    }
    fresh_redraw();
}

void le_line::clear_history() {
    to_listing();
    io_.put(" \b");
    io_.put("\n!!! Confirm to clear history [y]: ");
    int k = io_.key();
    if (k == 'y' || k == 'Y') {
        le_history_clear();
        // Ends browsing without restoring the saved line: the text on show becomes the line being
        // edited.
        browsing_ = false;
        io_.put("\nHistory are cleared!");
    }
    io_.put("\n");
    fresh_redraw();
}

void le_line::kbd_debug() {
    to_listing();
    io_.put("\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n");
    for (;;) {
        // Reads raw bytes rather than keys, so a cursor key shows up as each byte of its sequence.
        int c = io_.byte();
        if (c < 0 || c == ctrl('C'))
            break;
        // Control bytes are shown as '.', so that the terminal does not act on them.
        int shown = (c >= 32 && c < 127) ? c : '.';
        io_.putf("%3d 0x%02x (%c)\n", c, c, shown);
    }
    fresh_redraw();
}

// Ctrl-R, Ctrl-S (empty pattern) and F4 (the line as the pattern).
void le_line::search(bool with_line) {
    char pat[LE_CUT_SIZE];
    // An overlong line is cut to the pattern buffer; Ctrl-R and Ctrl-S pass length 0 and start
    // with an empty pattern.
    size_t n = with_line ? std::min(len_, sizeof pat - 1) : 0;
    memcpy(pat, buf_, n);
    pat[n] = '\0';
    to_listing();
    // A nested editor on the same le_io. Its mode keeps the pattern out of the history and stops
    // it from opening a search of its own.
    le_line ask(io_, "Input Patterns <F1> help: ", pat, sizeof pat, LE_MODE_SEARCH);
    if (ask.run(true) == nullptr) {
        fresh_redraw();
        return;
    }
    if (pat[0] != '\0')
        set_cut(pat);
    const std::vector<le_pattern> pats = parse_patterns(pat);
    // Holds history numbers, while the user sees and enters the position in this list, which
    // differs from the number F2 shows.
    std::vector<uint64_t> hits;
    for (uint64_t i = g_hist.oldest(); i < g_hist.counter; ++i) {
        if (match_patterns(pats, g_hist.at(i)))
            hits.push_back(i);
    }
    {
        le_pager pg(io_);
        for (size_t i = 0; i < hits.size(); ++i) {
            char num[16];
            snprintf(num, sizeof num, "%4d  ", static_cast<int>(i + 1));
            if (!pg.line(std::string(num) + g_hist.at(hits[i])))
                break;
        }
    }
    if (!hits.empty()) {
        char id[32] = "";
        // A single hit is filled in beforehand, so Enter alone takes it.
        if (hits.size() == 1)
            strcpy(id, "1");
        le_line ask_id(io_, "Input history id: ", id, sizeof id, LE_MODE_ASK);
        if (ask_id.run(true) != nullptr && id[0] != '\0') {
            char* end = nullptr;
            errno = 0;
            long v = strtol(id, &end, 10);
            // The whole text must be a number from 1 to the count of hits: "2x", "0" and a value
            // out of range for long are refused, and the line stays as it was.
            if (errno != 0 || end == id || *end != '\0' || v < 1 || v > static_cast<long>(hits.size())) {
                io_.putf("Invalid history id: %s\n", id);
            } else {
                // The chosen entry becomes the line being edited, so the next step up saves it and
                // starts again from the newest entry.
                browsing_ = false;
                set_text(g_hist.at(hits[static_cast<size_t>(v - 1)]));
            }
        }
    }
    fresh_redraw();
}

le_result le_line::accept() {
    // The cursor goes to the end first so that the line feed lands below the whole text, also when
    // it wraps.
    pos_ = len_;
    redraw();
    io_.put("\n");
    // Removes one trailing space, such as the one completion appends, before the line reaches the
    // history or the caller.
    if (len_ > 0 && buf_[len_ - 1] == ' ')
        --len_;
    end_text();
    if (mode_ == LE_MODE_MAIN)
        le_history_add(buf_);
    return le_result::accept;
}

le_result le_line::handle(int k) {
    if (k >= 32 && k < 127) {
        const char ch = static_cast<char>(k);
        const bool at_end = pos_ == len_;
        const size_t old_len = len_;
        insert(std::string_view(&ch, 1));
        const size_t cols = static_cast<size_t>(io_.cols());
        const size_t end = prompt_.size() + len_;
        // When the text now ends at the right margin, redraw() has to add its line feed: a 10-byte
        // prompt on 80 columns gets there with character 70. A full buffer also goes through
        // redraw().
        if (at_end && len_ > old_len && end % cols != 0) {
            // typing at the end only adds the character
            io_.put(std::string_view(&ch, 1));
            crow_ = static_cast<int>(end / cols);
        } else {
            redraw();
        }
        return le_result::go_on;
    }
    // Cases ending in break are painted by the redraw() at the bottom; the others return because
    // they have painted already, need no painting or end the line.
    switch (k) {
    case K_F1:
        if (mode_ == LE_MODE_SEARCH)
            show_search_help();
        else
            show_help();
        break;
    case ctrl('^'):
        kbd_debug();
        break;
    case ctrl('B'):
    case K_LEFT:
        if (pos_ > 0)
            --pos_;
        break;
    case ctrl('F'):
    case K_RIGHT:
        if (pos_ < len_)
            ++pos_;
        break;
    case K_UP:
    case K_UP | K_CTRL:
    case K_UP | K_ALT:
    case K_UP | K_CTRL | K_ALT:
        if (!row_up())
            hist_prev();
        break;
    case K_DOWN:
    case K_DOWN | K_CTRL:
    case K_DOWN | K_ALT:
    case K_DOWN | K_CTRL | K_ALT:
        if (!row_down())
            hist_next();
        break;
    case alt('b'):
    case K_LEFT | K_ALT:
    case K_LEFT | K_CTRL:
    case K_LEFT | K_CTRL | K_ALT:
        pos_ = word_left(pos_);
        break;
    case alt('f'):
    case K_RIGHT | K_ALT:
    case K_RIGHT | K_CTRL:
    case K_RIGHT | K_CTRL | K_ALT:
        pos_ = word_right(pos_);
        break;
    case ctrl('A'):
    case K_HOME:
        pos_ = 0;
        break;
    case ctrl('E'):
    case K_END:
        pos_ = len_;
        break;
    case ctrl('L'):
        // Pending output goes out first, or it would appear on the cleared screen.
        io_.flush();
        io_.term()->clear_screen();
        fresh_redraw();
        return le_result::go_on;
    case K_BS:
        if (pos_ > 0)
            erase(pos_ - 1, pos_);
        break;
    case ctrl('D'):
        // End of input only on an empty line; otherwise the key deletes like Delete, and at the
        // end of the text the range is empty.
        if (len_ == 0)
            return le_result::eof;
        erase(pos_, std::min(pos_ + 1, len_));
        break;
    case K_DELETE:
        erase(pos_, std::min(pos_ + 1, len_));
        break;
    case alt('u'):
    case alt('l'):
    case alt('c'):
        // The mask removes the Alt bit and leaves the letter that change_case() expects.
        change_case(k & 0xff);
        break;
    case alt('\\'):
        delete_blanks();
        break;
    case ctrl('T'):
        transpose();
        break;
    case ctrl('K'):
    case K_END | K_ALT:
    case K_END | K_CTRL:
        cut(pos_, len_);
        break;
    case ctrl('U'):
    case K_HOME | K_ALT:
    case K_HOME | K_CTRL:
        cut(0, pos_);
        break;
    case ctrl('X'):
        cut(0, len_);
        break;
    case alt(K_BS):
    case ctrl('_'):
        cut(word_left(pos_), pos_);
        break;
    case alt('d'):
    case K_DELETE | K_ALT:
    case K_DELETE | K_CTRL:
        cut(pos_, word_right(pos_));
        break;
    case ctrl('W'): {
        // Only blanks end the word here: at the end of "cp /usr/bin/ls" this cuts "/usr/bin/ls",
        // while Alt-Backspace cuts just "ls".
        size_t p = pos_;
        while (p > 0 && is_blank(buf_[p - 1]))
            --p;
        while (p > 0 && !is_blank(buf_[p - 1]))
            --p;
        cut(p, pos_);
        break;
    }
    case ctrl('Y'):
    case ctrl('V'):
    case K_INSERT:
        insert(g_cut);
        break;
    case ctrl('I'):
        complete(false);
        return le_result::go_on;
    case alt('='):
    case alt('?'):
        complete(true);
        return le_result::go_on;
    case ctrl('P'):
        hist_prev();
        break;
    case ctrl('N'):
        hist_next();
        break;
    case alt('<'):
    case K_PGUP:
        hist_oldest();
        break;
    case alt('>'):
    case K_PGDN:
        hist_back();
        break;
    case ctrl('R'):
    case ctrl('S'):
    case K_F4:
        // The nested prompts ignore these keys, so searches cannot open inside each other.
        if (mode_ == LE_MODE_MAIN) {
            search(k == K_F4);
            return le_result::go_on;
        }
        break;
    case K_F2:
        show_history();
        return le_result::go_on;
    case K_F3:
        clear_history();
        return le_result::go_on;
    case ctrl('J'):
    case ctrl('M'):
        return accept();
    case ctrl('G'):
        return le_result::abort;
    case ctrl('C'):
        io_.put("\n");
        // Flushed before the terminal is told, since interrupt() may not come back here. If it
        // does, run() returns null.
        io_.flush();
        io_.term()->interrupt();
        return le_result::interrupt;
    case alt('r'):
        set_text("");
        break;
    case ctrl('Z'):
        io_.put("\n");
        io_.flush();
        io_.term()->suspend();
        // After resuming, the screen may hold other output, so the line is drawn anew from the
        // current row.
        fresh_redraw();
        return le_result::go_on;
    default:
        return le_result::go_on;  // keys not in the table are ignored
    }
    redraw();
    return le_result::go_on;
}

}  // namespace

// ---- interface ---------------------------------------------------------------

int le_comp_add(le_comp_list* list, const char* text, uint32_t color, const char* desc,
                uint32_t desc_color) {
    if (list == nullptr || text == nullptr)
        return -1;
    // The list can be filled by hand, so its count is not relied on as an index before this clamp.
    const int n = std::clamp(list->count, 0, LE_COMP_MAX);
    const size_t tl = strnlen(text, LE_COMP_TEXT_SIZE - 1);
    for (int i = 0; i < n; ++i) {
        // Compares the text as it would be stored, after cutting, so two long texts that differ
        // only past the limit count as the same. This runs before the capacity test: a duplicate
        // yields 1 even when the list is full.
        if (strncmp(list->items[i].text, text, tl) == 0 && list->items[i].text[tl] == '\0')
            return 1;
    }
    if (n >= LE_COMP_MAX)
        return -1;
    le_comp_item& it = list->items[n];
    memcpy(it.text, text, tl);
    it.text[tl] = '\0';
    it.color = color;
    const size_t dl = desc == nullptr ? 0 : strnlen(desc, LE_COMP_DESC_SIZE - 1);
    if (dl > 0)
        memcpy(it.desc, desc, dl);
    it.desc[dl] = '\0';
    it.desc_color = desc_color;
    list->count = n + 1;
    return 0;
}

// Null switches completion off; complete() then returns at once.
void le_set_complete(le_complete_fn fn) { g_complete = fn; }

void le_set_prompt_color(uint32_t color) { g_prompt_color = color; }

char* le_edit(le_term* t, const char* prompt, char* buf, size_t size, bool initial) {
    // A size of 0 would leave no byte for the terminator. These refusals return null without
    // touching errno.
    if (t == nullptr || buf == nullptr || size == 0)
        return nullptr;
    le_io io(t);
    le_line line(io, prompt == nullptr ? "" : prompt, buf, size, LE_MODE_MAIN);
    return line.run(initial);
}

int le_history_count() { return static_cast<int>(g_hist.counter - g_hist.oldest()); }

const char* le_history_get(int n) {
    if (n < 0 || n >= le_history_count())
        return nullptr;
    // Points into the ring: the text changes once the slot is reused or the history is cleared, so
    // a caller that keeps it must copy it.
    return g_hist.at(g_hist.oldest() + static_cast<uint64_t>(n)).c_str();
}

void le_history_add(const char* line) {
    // The history command itself is not recorded, so listing the history does not add to it.
    if (line == nullptr || line[0] == '\0' || strcmp(line, "history") == 0)
        return;
    std::string_view l(line, strnlen(line, LE_HISTORY_LINE_MAX));
    // Only the newest entry is compared, after cutting to the stored length: repeating a line adds
    // nothing, but the sequence a, b, a is kept in full.
    if (le_history_count() > 0 && g_hist.at(g_hist.counter - 1) == l)
        return;
    g_hist.ring[g_hist.counter % LE_HISTORY_MAX].assign(l);
    ++g_hist.counter;
}

void le_history_clear() {
    for (std::string& s : g_hist.ring)
        s.clear();
    // counter is not reset, so entry numbers keep rising. With counter 300, oldest() becomes 300
    // and the count 0.
    g_hist.first = g_hist.counter;
}

const char* le_cut_text() { return g_cut.c_str(); }

bool le_pattern_match(std::string_view patterns, std::string_view line) {
    // Parses the patterns anew on each call; search() parses once and tests all entries against
    // the result.
    return match_patterns(parse_patterns(patterns), line);
}
