// Line editor: reads one line from the terminal with cursor movement,
// editing, cut and paste, a history ring, history search with patterns,
// completion supplied by the caller, a key help screen and paging of long
// listings. Keys are read one byte at a time in raw mode; the terminal is
// driven with ANSI escape sequences. When standard input is not a terminal,
// or TERM is "dumb", "cons25" or "emacs", one plain line is read instead.
//
// Colour word (completion candidates, prompt): bits 0-6 foreground colour
// 1-8 (SGR 29+n), bit 7 bright (SGR 89+n instead), bits 8-14 background
// colour 1-8 (SGR 39+n), bit 15 bright background (SGR 99+n), bit 16
// underline (SGR 4). 0 means the terminal's default. Colours are written
// only when standard output is a terminal.
//
// Thread safety: one line is edited at a time. The history ring, the cut
// buffer, the completion callback and the prompt colour are process-wide
// and assume a single caller (the console session or the -e client).
#ifndef ZELD_LIBSH_LE_H
#define ZELD_LIBSH_LE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Colour words.
constexpr uint32_t LE_COLOR_BRIGHT = 0x80;
constexpr uint32_t LE_COLOR_BG_SHIFT = 8;
constexpr uint32_t LE_COLOR_BG_BRIGHT = 0x8000;
constexpr uint32_t LE_COLOR_UNDERLINE = 0x10000;

// Completion list limits.
constexpr int LE_COMP_MAX = 1024;            // candidates in one list
constexpr size_t LE_COMP_TEXT_SIZE = 64;     // candidate text: 63 characters and NUL
constexpr size_t LE_COMP_DESC_SIZE = 256;    // description: 255 characters and NUL

// One completion candidate: its text and colour word, and an optional
// description (empty when none) with its own colour word.
struct le_comp_item {
    char text[LE_COMP_TEXT_SIZE];
    uint32_t color;
    char desc[LE_COMP_DESC_SIZE];
    uint32_t desc_color;
};

// The candidates the completion callback offers. The editor owns the list
// and clears it before every call of the callback.
struct le_comp_list {
    int count;
    le_comp_item items[LE_COMP_MAX];
};

// Adds a candidate. Texts longer than the fields are cut; desc may be null
// or empty for none. A text already in the list is not added again.
// 0 when added, 1 when it was already there, -1 when the list is full or
// text is null.
[[nodiscard]] int le_comp_add(le_comp_list* list, const char* text, uint32_t color, const char* desc,
                uint32_t desc_color);

// Completion callback: called with the text typed so far (the cursor is at
// its end) and the cleared candidate list to fill.
typedef void (*le_complete_fn)(const char* line, le_comp_list* list);

// Sets the completion callback (null: no completion).
void le_set_complete(le_complete_fn fn);

// Sets the colour word of the prompt (0: default colour).
void le_set_prompt_color(uint32_t color);

// Reads one line into buf (size bytes, at most size - 1 characters) after
// writing prompt. Returns buf, or null at end of input, on a read error, on
// Ctrl-D on an empty line and on Ctrl-G (errno set to EAGAIN). Ctrl-C sends
// the process SIGINT (the server stops with status 0) and ends the read. An accepted line that is not empty, not
// "history" and not the newest history entry is added to the history.
// The terminal is in raw mode while the line is edited and is restored
// before the call returns (and when the process exits meanwhile).
// In plain mode the line's trailing CR and LF are removed and the rest of
// an over-long line is dropped.
[[nodiscard]] char* le_readline(const char* prompt, char* buf, size_t size);

// Same, with the text already in buf (NUL-terminated) as the initial line
// to edit; in plain mode it is the same as le_readline.
[[nodiscard]] char* le_readline_edit(const char* prompt, char* buf, size_t size);

// ---------------------------------------------------------------------
// Editing core. le_readline runs it on the real terminal; tests run it on
// a scripted terminal. The core keeps no terminal state of its own: every
// byte it reads and writes goes through the le_term it is given.

// The terminal as the editing core sees it.
struct le_term {
    virtual ~le_term() = default;
    // Next input byte (0-255), or -1 at end of input or on a read error.
    virtual int read_byte() = 0;
    // Output; the core calls flush before every read_byte.
    virtual void write(std::string_view text) = 0;
    virtual void flush() {}
    // Screen size in columns and rows (each at least 1).
    virtual void size(int* cols, int* rows) = 0;
    // True when colour sequences may be written (output is a terminal).
    virtual bool color() = 0;
    // True when long listings stop for a key (input and output are terminals).
    virtual bool paging() = 0;
    // Ctrl-C: the real terminal sends the process SIGINT; a scripted one
    // records it. The read then ends with null.
    virtual void interrupt() = 0;
    // Ctrl-Z: stop the process until it is continued.
    virtual void suspend() = 0;
    // Ctrl-L: clear the screen.
    virtual void clear_screen() = 0;
};

// Edits one line on t (see le_readline). With initial, the text in buf is
// the line to start from.
[[nodiscard]] char* le_edit(le_term* t, const char* prompt, char* buf, size_t size, bool initial);

// History ring: the 256 newest accepted lines, each cut at 4095 characters.
constexpr int LE_HISTORY_MAX = 256;
constexpr size_t LE_HISTORY_LINE_MAX = 4095;
// Number of entries held (at most LE_HISTORY_MAX).
[[nodiscard]] int le_history_count();
// Entry n, 0 the oldest held; null past the end.
const char* le_history_get(int n);
// Stores a line as an accepted line would be stored (empty lines, the word
// "history" and a repeat of the newest entry are skipped).
void le_history_add(const char* line);
// Forgets every entry.
void le_history_clear();

// Cut buffer (4096 bytes, shared by all lines): its current text.
constexpr size_t LE_CUT_SIZE = 4096;
const char* le_cut_text();

// History search patterns: true when line matches every pattern of the text
// (blank-separated, case-insensitive containment, "-" for must-not-contain,
// double quotes around a pattern with blanks, at most 16 patterns).
[[nodiscard]] bool le_pattern_match(std::string_view patterns, std::string_view line);

#endif
