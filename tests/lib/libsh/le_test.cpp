// Line editor: the editing core driven by scripted key bytes, the plain
// reader on a pipe, and the real terminal under a pseudo-terminal.
#include "libsh/le.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A terminal that plays back key bytes and records everything written.
class script_term final : public le_term {
public:
    explicit script_term(std::string keys) : in_(std::move(keys)) {}

    int read_byte() override { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_++]) : -1; }
    void write(std::string_view text) override { out.append(text); }
    void size(int* c, int* r) override {
        *c = cols;
        *r = rows;
    }
    bool color() override { return colors; }
    bool paging() override { return pages; }
    void interrupt() override { ++interrupts; }
    void suspend() override { ++suspends; }
    void clear_screen() override { ++clears; }

    size_t unread() const { return in_.size() - at_; }

    std::string out;
    int cols = 80;
    int rows = 24;
    bool colors = false;
    bool pages = false;
    int interrupts = 0;
    int suspends = 0;
    int clears = 0;

private:
    std::string in_;
    size_t at_ = 0;
};

struct edit_result {
    bool ok;
    std::string line;
};

// Edits one line; keys should end with Enter. "|" typed last marks the cursor.
edit_result edit(script_term& t, const char* prompt = "> ", std::string initial = "",
                 size_t size = 8192) {
    std::vector<char> buf(size, '\0');
    memcpy(buf.data(), initial.data(), std::min(initial.size(), size - 1));
    char* r = le_edit(&t, prompt, buf.data(), size, !initial.empty());
    if (r == nullptr)
        return {false, ""};
    EXPECT_EQ(r, buf.data());
    return {true, std::string(r)};
}

edit_result edit(const std::string& keys, std::string initial = "") {
    script_term t(keys);
    return edit(t, "> ", std::move(initial));
}

class LineEditor : public ::testing::Test {
protected:
    void SetUp() override {
        le_history_clear();
        le_set_complete(nullptr);
        le_set_prompt_color(0);
    }
};

const std::string ENTER = "\r";
const std::string LEFT = "\x1b[D";
const std::string RIGHT = "\x1b[C";
const std::string UP = "\x1b[A";
const std::string DOWN = "\x1b[B";

TEST_F(LineEditor, EditingKeysGiveLineAndCursor) {
    struct row {
        const char* what;
        std::string keys;
        std::string initial;
        std::string want;
    };
    const row rows[] = {
        {"typing", "abc", "", "abc|"},
        {"left, right", "abc" + LEFT + LEFT + RIGHT, "", "ab|c"},
        {"ctrl-b ctrl-f", "abc\x02\x02\x06", "", "ab|c"},
        {"left stops at start", LEFT + LEFT + "a", "", "a|"},
        {"home ctrl-a", "abc\x01", "", "|abc"},
        {"home [H", "abc\x1b[H", "", "|abc"},
        {"home [1~", "abc\x1b[1~", "", "|abc"},
        {"home esc H", "abc\x1bH", "", "|abc"},
        {"home OH", "abc\x1bOH", "", "|abc"},
        {"end ctrl-e", "abc\x01\x05", "", "abc|"},
        {"end [F", "abc\x01\x1b[F", "", "abc|"},
        {"end [4~", "abc\x01\x1b[4~", "", "abc|"},
        {"end esc F", "abc\x01\x1b" "F", "", "abc|"},
        {"backspace 127", "abc\x7f", "", "ab|"},
        {"ctrl-h", "abc" + LEFT + "\x08", "", "a|c"},
        {"delete", "abc\x01\x1b[3~", "", "|bc"},
        {"ctrl-d in a line", "abc" + LEFT + "\x04", "", "ab|"},
        {"ctrl-k", "abcdef" + LEFT + LEFT + "\x0b", "", "abcd|"},
        {"ctrl-u", "abcdef" + LEFT + LEFT + "\x15", "", "|ef"},
        {"ctrl-x", "abc" + LEFT + "\x18", "", "|"},
        {"ctrl-w to white space", "ls /tmp/a.b\x17", "", "ls |"},
        {"ctrl-k then ctrl-y", "abcdef\x01\x06\x06\x0b\x05\x19", "", "abcdef|"},
        {"ctrl-u then insert key", "hello world\x1b[1;5D\x15\x05 \x1b[2~", "", "world hello |"},
        {"ctrl-v pastes", "ab\x15xy\x16", "", "xyab|"},
        {"alt-b word left", "show log.level\x1b" "b", "", "show log.|level"},
        {"ctrl-left", "show log.level\x1b[1;5D\x1b[1;5D", "", "show |log.level"},
        {"alt-left", "show log.level\x1b[1;3D", "", "show log.|level"},
        {"esc esc left", "show log.level\x1b\x1b[D", "", "show log.|level"},
        {"alt-f word right", "show log.level\x01\x1b" "f\x1b" "f", "", "show log|.level"},
        {"ctrl-right", "a bc d\x01\x1b[1;5C\x1b[1;5C", "", "a bc| d"},
        {"alt-backspace cuts word", "show log.level\x1b\x7f", "", "show log.|"},
        {"ctrl-_ cuts word", "show log.level\x1f\x1f", "", "show |"},
        {"alt-d cuts word", "show log.level\x01\x1b" "d", "", "| log.level"},
        {"ctrl-delete cuts word", "ab cd\x01\x1b[3;5~", "", "| cd"},
        {"alt-delete cuts word", "ab cd\x01\x1b[3;3~", "", "| cd"},
        {"ctrl-end cuts to end", "ab cd\x01\x1b[1;5F", "", "|"},
        {"alt-home cuts to start", "ab cd\x1b[1;3H", "", "|"},
        {"ctrl-t swaps before and under", "abc" + LEFT + "\x14", "", "ac|b"},
        {"ctrl-t at end swaps last two", "abc\x14", "", "acb|"},
        {"ctrl-t with a delimiter under", "ab." + LEFT + "\x14", "", "ba|."},
        {"ctrl-t with delimiters before", "ab.c" + LEFT + "\x14", "", "ab.|c"},
        {"alt-u", "foo bar\x01\x1bu", "", "FOO| bar"},
        {"alt-l", "FOO BAR\x01\x1b" "f\x1bl", "", "FOO bar|"},
        {"alt-c", "foo bAR\x01\x1b" "c\x1b" "c", "", "Foo Bar|"},
        {"alt-u inside a word", "foo bar" + LEFT + "\x1bu", "", "foo BAR|"},
        {"alt-backslash", "a   b" + LEFT + LEFT + "\x1b\\", "", "a|b"},
        {"alt-r empties", "abc\x1br", "", "|"},
        {"unknown keys ignored", std::string("a") + std::string(1, '\0') + "\x1b[99~\x1bOZ\x1b[[Eb", "", "ab|"},
        {"initial text", "X", "abc", "abcX|"},
    };
    for (const row& r : rows) {
        edit_result res = edit(r.keys + "|" + ENTER, r.initial);
        EXPECT_TRUE(res.ok) << r.what;
        EXPECT_EQ(res.line, r.want) << r.what;
    }
}

TEST_F(LineEditor, EndsAbortsAndLimits) {
    {  // Ctrl-D on an empty line is end of input
        script_term t("\x04");
        EXPECT_FALSE(edit(t).ok);
    }
    {  // end of input in the middle of a line
        script_term t("abc");
        EXPECT_FALSE(edit(t).ok);
    }
    {  // Ctrl-G aborts with EAGAIN and leaves the rest unread
        script_term t("abc\x07more");
        errno = 0;
        EXPECT_FALSE(edit(t).ok);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(t.unread(), 4u);
    }
    {  // Ctrl-C hands over to the terminal's interrupt
        script_term t("ab\x03" "cd\r");
        EXPECT_FALSE(edit(t).ok);
        EXPECT_EQ(t.interrupts, 1);
    }
    {  // Ctrl-Z suspends, Ctrl-L clears, editing goes on
        script_term t("a\x1a" "b\x0c" "c\r");
        edit_result r = edit(t);
        EXPECT_EQ(r.line, "abc");
        EXPECT_EQ(t.suspends, 1);
        EXPECT_EQ(t.clears, 1);
    }
    {  // a buffer of 5 holds 4 characters; paste respects it too
        script_term t("abcdefg\x01\x0b\x19\x19\r");
        edit_result r = edit(t, "> ", "", 5);
        EXPECT_EQ(r.line, "abcd");
    }
    // Enter, Ctrl-J and Ctrl-M accept; one trailing blank is removed
    EXPECT_EQ(edit("ab  \n").line, "ab ");
    EXPECT_EQ(edit("ab\x0d").line, "ab");
    // nothing is kept from a previous line
    EXPECT_EQ(edit("x\r").line, "x");
}

TEST_F(LineEditor, RedrawMovesCursorAndWraps) {
    {
        script_term t("abc" + LEFT + LEFT);
        edit(t);
        // after the last redraw the cursor goes back two columns from the end
        EXPECT_TRUE(t.out.ends_with("\r> abc\x1b[J\x1b[2D\n")) << t.out;
    }
    {  // typing at the end of the line writes only the characters
        script_term t("ab");
        edit(t);
        EXPECT_EQ(t.out, "\r> \x1b[Jab\n");
    }
    {  // 15 characters after a 2-column prompt on a 10-column screen: 2 rows
        script_term t("abcdefghijklmno\x01");
        t.cols = 10;
        edit(t);
        EXPECT_TRUE(t.out.ends_with("\x1b[1A\r> abcdefghijklmno\x1b[J\x1b[1A\x1b[5D\n")) << t.out;
    }
    {  // text ending at the right margin: the cursor is taken to the next row
        script_term t("abcdefgh");
        t.cols = 10;
        edit(t);
        EXPECT_TRUE(t.out.ends_with("\r> abcdefgh\n\x1b[J\n")) << t.out;
    }
    {  // the prompt is written in the prompt colour when colours are on
        le_set_prompt_color(131);
        script_term t("\r");
        t.colors = true;
        edit(t);
        EXPECT_NE(t.out.find("\x1b[m\x1b[92m> \x1b[m"), std::string::npos) << t.out;
        script_term plain("\r");
        edit(plain);
        EXPECT_EQ(plain.out.find("\x1b[9"), std::string::npos);
    }
}

TEST_F(LineEditor, UpDownMoveRowsOfALongLine) {
    le_history_add("older");
    script_term t(std::string(30, 'a') + UP + "|" + UP + "|" + UP + ENTER);
    t.cols = 10;
    // 10 columns, prompt 2 + 30 characters: the cursor at screen offset 32
    // goes up to 22 (a marker there), from 23 to 13 (a marker), from 14 to 4.
    edit_result r = edit(t);
    EXPECT_EQ(r.line.substr(0, 12), std::string(11, 'a') + "|");
    le_history_add("older");
    script_term t2(std::string(30, 'a') + UP + UP + UP + UP + ENTER);
    t2.cols = 10;
    EXPECT_EQ(edit(t2).line, "older");
    script_term t3(std::string(30, 'a') + "\x01" + DOWN + "|" + ENTER);
    t3.cols = 10;
    EXPECT_EQ(edit(t3).line, std::string(10, 'a') + "|" + std::string(20, 'a'));
}

TEST_F(LineEditor, HistoryBrowsing) {
    EXPECT_EQ(edit("one\r").line, "one");
    EXPECT_EQ(edit("two \r").line, "two");
    EXPECT_EQ(edit("two\r").line, "two");  // same as the newest: not stored again
    EXPECT_EQ(edit("history\r").line, "history");  // never stored
    EXPECT_EQ(edit("\r").line, "");  // empty: not stored
    ASSERT_EQ(le_history_count(), 2);
    EXPECT_STREQ(le_history_get(0), "one");
    EXPECT_STREQ(le_history_get(1), "two");
    EXPECT_EQ(le_history_get(2), nullptr);

    struct row {
        std::string keys;
        std::string want;
    } rows[] = {
        {UP + ENTER, "two"},
        {UP + UP + ENTER, "one"},
        {UP + UP + UP + UP + ENTER, "one"},
        {"\x10\x10\x0e" + ENTER, "two"},
        {"typed" + UP + UP + DOWN + DOWN + ENTER, "typed"},
        {"typed" + UP + DOWN + DOWN + ENTER, "typed"},
        {"typed" + UP + "\x1b[6~" + ENTER, "typed"},
        {"typed\x1b[5~" + ENTER, "one"},
        {"typed\x1b<\x1b>" + ENTER, "typed"},
        {"x\x1b[1;5A" + ENTER, "two"},
        {"x\x1bOA" + ENTER, "two"},
        {"x\x1b\x1b[A" + ENTER, "two"},
        {DOWN + ENTER, ""},
    };
    for (const row& r : rows) {
        le_history_clear();
        le_history_add("one");
        le_history_add("two");
        EXPECT_EQ(edit(r.keys).line, r.want) << r.keys;
    }
}

TEST_F(LineEditor, HistoryRingKeepsNewest256AndCutsAt4095) {
    for (int i = 1; i <= 300; ++i)
        le_history_add(("line" + std::to_string(i)).c_str());
    EXPECT_EQ(le_history_count(), LE_HISTORY_MAX);
    EXPECT_STREQ(le_history_get(0), "line45");
    EXPECT_STREQ(le_history_get(255), "line300");
    EXPECT_EQ(edit("\x1b[5~\r").line, "line45");
    // accepted again, it is the newest entry and line46 the oldest
    EXPECT_STREQ(le_history_get(0), "line46");
    EXPECT_STREQ(le_history_get(255), "line45");
    EXPECT_EQ(edit(UP + UP + ENTER).line, "line300");
    EXPECT_STREQ(le_history_get(0), "line47");

    // a 5000-character line is accepted whole and kept as 4095 characters
    std::string longline(5000, 'q');
    longline[4094] = 'e';
    EXPECT_EQ(edit(longline + "\r").line, longline);
    ASSERT_EQ(strlen(le_history_get(255)), LE_HISTORY_LINE_MAX);
    EXPECT_EQ(le_history_get(255)[4094], 'e');
    // the same long line again compares equal to its cut entry: stored once
    edit(longline + "\r");
    EXPECT_EQ(le_history_count(), LE_HISTORY_MAX);
    EXPECT_STREQ(le_history_get(254), "line300");
}

// Completion source for the tests: a few commands with help texts, and the
// variable names after "show ".
void test_complete(const char* line, le_comp_list* list) {
    static const char* const cmds[][2] = {
        {"show", "Show the status"}, {"set", "Set options"}, {"call", "call commands"}, {"alias", "Define alias"}};
    static const char* const vars[] = {"info", "memory", "llog", "dvar"};
    std::string_view l(line);
    if (l.starts_with("show ")) {
        std::string_view w = l.substr(5);
        for (const char* v : vars) {
            if (std::string_view(v).starts_with(w))
                (void)le_comp_add(list, v, 134, nullptr, 0);
        }
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if (std::string_view(cmds[i][0]).starts_with(l))
            (void)le_comp_add(list, cmds[i][0], i < 8 ? 132 : 135, cmds[i][1], i % 2 ? 8 : 7);
    }
}

TEST_F(LineEditor, Completion) {
    le_set_complete(test_complete);
    struct row {
        std::string keys;
        std::string want;
        bool listed;
    } rows[] = {
        {"sh\t|", "show |", false},
        {"show m\t|", "show memory |", false},
        {"s\t|", "s|", true},
        {"show \t|", "show |", true},
        {"show \x1b=|", "show |", true},
        {"show l\x1b?|", "show l|", true},
        {"x\t|", "x|", false},
        {"sh" + LEFT + "\t|", "s|h", false},  // only at the end of the line
        {"show dvar\t|", "show dvar |", false},
    };
    for (const row& r : rows) {
        script_term t(r.keys + ENTER);
        EXPECT_EQ(edit(t).line, r.want) << r.keys;
        bool listed = t.out.find("Set options") != std::string::npos ||
                      t.out.find("llog") != std::string::npos;
        EXPECT_EQ(listed, r.listed) << r.keys << "\n" << t.out;
    }

    // common start of several candidates is completed, then they are listed
    {
        script_term t("show \t" + ENTER);
        t.cols = 30;
        edit(t);
        // no descriptions: columns as wide as the longest (6) plus 4; 3 fit in 30
        EXPECT_NE(t.out.find("\r\ninfo      memory    llog\ndvar\n"), std::string::npos) << t.out;
    }
    {  // descriptions aligned after the longest candidate plus six, in colour
        script_term t("\x1b=" + ENTER);
        t.colors = true;
        edit(t);
        EXPECT_NE(t.out.find("\x1b[m\x1b[93mshow\x1b[m       \x1b[m\x1b[36mShow the status\x1b[m\n"),
                  std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find("\x1b[m\x1b[93mset\x1b[m        \x1b[m\x1b[37mSet options\x1b[m\n"),
                  std::string::npos)
            << t.out;
    }
    {  // the line is drawn again after a listing
        script_term t("se\x1b=" + ENTER);
        edit(t);
        size_t list = t.out.find("Set options");
        ASSERT_NE(list, std::string::npos);
        EXPECT_NE(t.out.find("> se", list), std::string::npos);
    }
}

TEST_F(LineEditor, CompletionListAdd) {
    static le_comp_list list;
    list.count = 0;
    EXPECT_EQ(le_comp_add(&list, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(le_comp_add(&list, "a", 2, "again", 0), 1);
    EXPECT_EQ(le_comp_add(&list, nullptr, 0, nullptr, 0), -1);
    std::string longtext(100, 't'), longdesc(400, 'd');
    EXPECT_EQ(le_comp_add(&list, longtext.c_str(), 3, longdesc.c_str(), 4), 0);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(strlen(list.items[1].text), LE_COMP_TEXT_SIZE - 1);
    EXPECT_EQ(strlen(list.items[1].desc), LE_COMP_DESC_SIZE - 1);
    EXPECT_EQ(list.items[0].desc[0], '\0');
    // the cut text counts as the same candidate
    EXPECT_EQ(le_comp_add(&list, (longtext + "x").c_str(), 3, nullptr, 0), 1);
    for (int i = list.count; i < LE_COMP_MAX; ++i)
        ASSERT_EQ(le_comp_add(&list, ("c" + std::to_string(i)).c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(le_comp_add(&list, "one more", 0, nullptr, 0), -1);
    EXPECT_EQ(list.count, LE_COMP_MAX);
}

TEST_F(LineEditor, PatternMatching) {
    struct row {
        const char* pats;
        const char* line;
        bool match;
    } rows[] = {
        {"select -\"order by\"", "SELECT a FROM t", true},
        {"select -\"order by\"", "select a from t Order By b", false},
        {"select -\"order by\"", "insert x", false},
        {"show info", "show INFO", true},
        {"show info", "show memory", false},
        {"-show", "set x", true},
        {"\"show  in\"", "show  info", true},
        {"\"show  in\"", "show info", false},
        {"", "anything", true},
        {"  a   b  ", "b a", true},
        {"\"unterminated", "an unterminated quote", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(le_pattern_match(r.pats, r.line), r.match) << r.pats << " / " << r.line;
    // at most 16 patterns: the 17th is not looked at
    std::string many;
    for (int i = 0; i < 16; ++i)
        many += "a ";
    EXPECT_TRUE(le_pattern_match(many + "zzz", "a"));
    EXPECT_FALSE(le_pattern_match(many.substr(0, 30) + "zzz", "a"));
}

TEST_F(LineEditor, HistorySearch) {
    const char* lines[] = {"select a from t", "SELECT b order by x", "insert c", "select d"};
    auto fill = [&] {
        le_history_clear();
        for (const char* l : lines)
            le_history_add(l);
    };
    {  // one match: the id prompt offers 1, Enter takes it
        fill();
        script_term t("cur\x12select -\"order by\" -d\r\r" + ENTER);
        EXPECT_EQ(edit(t).line, "select a from t");
        EXPECT_NE(t.out.find("Input Patterns <F1> help: "), std::string::npos);
        EXPECT_NE(t.out.find("   1  select a from t\n"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("Input history id: 1"), std::string::npos);
        EXPECT_STREQ(le_cut_text(), "select -\"order by\" -d");
        // neither the pattern nor the id went into the history, the line did
        ASSERT_EQ(le_history_count(), 5);
        EXPECT_STREQ(le_history_get(4), "select a from t");
    }
    {  // several matches, oldest first; pick the second
        fill();
        script_term t("\x13select\r2\r" + ENTER);
        EXPECT_EQ(edit(t).line, "SELECT b order by x");
        EXPECT_NE(t.out.find("   1  select a from t\n   2  SELECT b order by x\n   3  select d\n"),
                  std::string::npos)
            << t.out;
    }
    {  // an id out of range keeps the line
        fill();
        script_term t("cur\x12select\r7\r" + ENTER);
        EXPECT_EQ(edit(t).line, "cur");
        EXPECT_NE(t.out.find("Invalid history id: 7\n"), std::string::npos);
    }
    {  // an empty id keeps the line; no match asks nothing
        fill();
        script_term t("cur\x12select\r\r\x12nothing\r" + ENTER);
        EXPECT_EQ(edit(t).line, "cur");
        EXPECT_EQ(t.out.find("Input history id: ", t.out.find("nothing")), std::string::npos);
    }
    {  // F4 searches with the current line; the pattern is pasted back with Ctrl-Y
        fill();
        script_term t("insert\x1bOS\r\r\x1br\x19" + ENTER);
        EXPECT_EQ(edit(t).line, "insert");
        EXPECT_NE(t.out.find("Input Patterns <F1> help: insert"), std::string::npos);
    }
    {  // F1 in the pattern prompt shows the search help; Ctrl-G leaves the search
        fill();
        script_term t("cur\x12\x1bOP\x07" + ENTER);
        EXPECT_EQ(edit(t).line, "cur");
        EXPECT_NE(t.out.find("Patterns are separated by ' ', patter match is case insensitive:\n"
                             "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)\n"),
                  std::string::npos);
        EXPECT_EQ(t.out.find(" Misc Commands"), std::string::npos);
    }
}

TEST_F(LineEditor, HelpHistoryListingAndPaging) {
    {  // F1 (xterm, Linux console and rxvt forms) shows every group in a table
        for (const char* f1 : {"\x1bOP", "\x1b[[A", "\x1b[11~"}) {
            script_term t(std::string(f1) + "x" + ENTER);
            EXPECT_EQ(edit(t).line, "x");
            for (const char* h : {" Misc Commands", " Move Commands", " Edit Commands", " Cut&Paste Commands",
                                  " Complete Commands", " History Commands", " Control Commands"})
                EXPECT_NE(t.out.find(std::string(h) + "\n+-"), std::string::npos) << h;
            EXPECT_NE(t.out.find("| Ctrl-W "), std::string::npos);
        }
    }
    le_history_clear();
    for (int i = 1; i <= 20; ++i)
        le_history_add(("cmd" + std::to_string(i)).c_str());
    {  // F2 without paging lists everything
        script_term t("\x1bOQ" + ENTER);
        edit(t);
        EXPECT_NE(t.out.find("   1  cmd1\n"), std::string::npos);
        EXPECT_NE(t.out.find("  20  cmd20\n"), std::string::npos);
        EXPECT_EQ(t.out.find("*** Press"), std::string::npos);
    }
    {  // paging on a 5-row screen: 4 rows, Space, 4 rows, then any key stops
        script_term t("\x1bOQ q" + ENTER);
        t.rows = 5;
        t.pages = true;
        edit(t);
        size_t first = t.out.find("*** Press <Space> or <Enter> to continue . . .");
        ASSERT_NE(first, std::string::npos);
        EXPECT_NE(t.out.find("   4  cmd4\n***"), std::string::npos);
        EXPECT_NE(t.out.find("   8  cmd8\n***"), std::string::npos);
        EXPECT_EQ(t.out.find("   9  cmd9"), std::string::npos);
        EXPECT_NE(t.out.find("continue . . .\r\x1b[J   5  cmd5\n"), std::string::npos);
    }
    {  // long entries count as several rows
        le_history_clear();
        le_history_add(std::string(150, 'w').c_str());
        le_history_add("short1");
        le_history_add("short2");
        script_term t("\x1bOQq" + ENTER);
        t.rows = 4;
        t.cols = 80;
        t.pages = true;
        edit(t);
        EXPECT_NE(t.out.find("   2  short1\n***"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("short2"), std::string::npos);
    }
}

TEST_F(LineEditor, ClearHistoryAndKeyboardDebug) {
    le_history_add("a");
    le_history_add("b");
    {
        script_term t("\x1bORn" + ENTER);
        edit(t);
        EXPECT_NE(t.out.find(" \b\n!!! Confirm to clear history [y]: "), std::string::npos);
        EXPECT_EQ(le_history_count(), 2);
    }
    {
        script_term t("\x1bORy" + UP + ENTER);
        EXPECT_EQ(edit(t).line, "");
        EXPECT_NE(t.out.find("\nHistory are cleared!"), std::string::npos);
        EXPECT_EQ(le_history_count(), 0);
    }
    le_history_add("c");
    EXPECT_STREQ(le_history_get(0), "c");
    {
        script_term t("x\x1e" "a\x1b\x03y" + ENTER);
        EXPECT_EQ(edit(t).line, "xy");
        EXPECT_NE(t.out.find("\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n"
                             " 97 0x61 (a)\n 27 0x1b (.)\n"),
                  std::string::npos)
            << t.out;
    }
}

// Standard input as a pipe: plain lines, CR LF removed, over-long lines cut.
TEST_F(LineEditor, PlainReaderOnAPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string data = "first line\r\n" + std::string(40, 'x') + "\nlast";
    ASSERT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(p[1]);
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
    close(p[0]);
    clearerr(stdin);
    char buf[16];
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        char* r = le_readline("p> ", buf, sizeof buf);
        got.push_back(r == nullptr ? "<none>" : r);
        if (r != nullptr) {
            EXPECT_EQ(r, buf);
        }
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
    EXPECT_EQ(got, (std::vector<std::string>{"first line", std::string(15, 'x'), "last", "<none>"}));
}

// ---- the real terminal under a pseudo-terminal ----

struct pty_run {
    int status = -1;
    std::string result;   // what the child reported
    std::string screen;   // what the terminal showed
    bool restored = false;  // the terminal settings after the child are the ones before
};

// Forks a child on a new pseudo-terminal that reads one line with the
// editor and reports it; the keys are typed once the prompt shows.
pty_run run_on_pty(const std::string& keys, const char* term = "xterm", int lines = 1) {
    pty_run run;
    int rp[2];
    if (pipe(rp) != 0)
        return run;
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return run;
    if (pid == 0) {
        close(rp[0]);
        setenv("TERM", term, 1);
        le_set_complete(test_complete);
        struct termios before {};
        tcgetattr(STDIN_FILENO, &before);
        if (write(rp[1], &before, sizeof before) != sizeof before)
            _exit(3);
        std::string got;
        for (int i = 0; i < lines; ++i) {
            char buf[256];
            char* r = le_readline("zl> ", buf, sizeof buf);
            got += i > 0 ? "\n" : "";
            got += r == nullptr ? "<none>" : r;
        }
        struct termios after {};
        tcgetattr(STDIN_FILENO, &after);
        std::string rep = memcmp(&before, &after, sizeof before) == 0 ? "same:" : "changed:";
        rep += got;
        if (write(rp[1], rep.data(), rep.size()) < 0)
            _exit(4);
        _exit(0);
    }
    close(rp[1]);
    struct termios before {};
    bool have_before = read(rp[0], &before, sizeof before) == sizeof before;
    bool typed = false;
    for (int i = 0; i < 500; ++i) {  // at most 5 s
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 10) > 0) {
            char b[512];
            ssize_t n = read(master, b, sizeof b);
            if (n <= 0)
                break;
            run.screen.append(b, static_cast<size_t>(n));
        }
        if (!typed && run.screen.find("zl> ") != std::string::npos) {
            if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
                break;
            typed = true;
        }
        if (typed && waitpid(pid, &run.status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
    }
    struct termios after {};
    run.restored = have_before && tcgetattr(master, &after) == 0 &&
                   after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag;
    char b[512];
    ssize_t n;
    while ((n = read(rp[0], b, sizeof b)) > 0)
        run.result.append(b, static_cast<size_t>(n));
    close(rp[0]);
    close(master);
    return run;
}

TEST(LineEditorTerminal, ReadsKeysAndRestoresTheTerminal) {
    pty_run r = run_on_pty("sh\thel\x1b[DX\x1b[Flo\r");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.screen;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.result, "same:show heXllo") << r.screen;
    // keys typed into raw mode are not echoed by the terminal itself
    EXPECT_EQ(r.screen.find("^["), std::string::npos) << r.screen;
}

TEST(LineEditorTerminal, KeysTypedAheadAreKeptForTheNextLine) {
    pty_run r = run_on_pty("one\rtwo\x7f\x7fwo\rthree\r", "xterm", 3);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.screen;
    EXPECT_EQ(r.result, "same:one\ntwo\nthree") << r.screen;
}

// Ctrl-C is the interrupt signal, as in a terminal not in raw mode: a
// process that handles SIGINT (the server) stops its own way; this one has
// the default action.
TEST(LineEditorTerminal, CtrlCIsTheInterruptSignal) {
    pty_run r = run_on_pty("abc\x03");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.screen;
    EXPECT_EQ(WTERMSIG(r.status), SIGINT);
    EXPECT_EQ(r.result, "");
    EXPECT_TRUE(r.restored);
}

TEST(LineEditorTerminal, DumbTerminalReadsPlainLines) {
    pty_run r = run_on_pty("ab\x1b[Dc\r", "dumb");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.screen;
    // no editing: the escape sequence stays in the line
    EXPECT_EQ(r.result, "same:ab\x1b[Dc");
}

}  // namespace
