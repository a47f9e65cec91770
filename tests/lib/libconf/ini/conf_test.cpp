// INI store: parsing rules, typed getters, sizes, saving with comments, file
// name acceptance and the carry-over of values.
#include "libconf/ini/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"
#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"

namespace fs = std::filesystem;

namespace {

// Takes INI text from a string or a file to lookups, edits and a save, and often loads the saved
// file again, because what was written has to parse to the same values. A conf_ctx is held in a
// conf_ptr, which passes it to conf_close. Keys are named either by section and key or by one path
// with a colon or TAB between the two. The getters also mark the keys they find, and
// conf_unread_keys and conf_warn_unknown report the rest, so these come after the getters.
// ConfFileTest gives the file tests a temporary folder of their own.
struct conf_closer {
    void operator()(conf_ctx* c) const { conf_close(c); }
};
using conf_ptr = std::unique_ptr<conf_ctx, conf_closer>;

// The pointer is empty when the text cannot be parsed. A context made this way has no file, so
// conf_save on it fails.
conf_ptr load_text(const std::string& text) { return conf_ptr(conf_load_str(text.c_str(), CONF_TYPE_INI)); }

// Binary mode keeps the byte-order mark and the line ends as they are, for comparisons of the
// exact bytes.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces an existing file. The stream closes on return, so the text is in the file before a test
// loads it.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

class ConfFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/conf_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

// Quotes protect ";" and blanks: "x;y" in quotes stays whole, while a bare x;y ends at the ";" and
// gives x. The first "=" splits the line, so "k=v=w" has the value "v=w". A quote that is never
// closed is dropped and the rest is kept.
TEST(ConfParse, ValueForms) {
    struct tc {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"k = \"x;y\"", "k", "x;y"},
        {"k = x;y", "k", "x"},
        {"k = x # note", "k", "x"},
        {"k = \"\"", "k", ""},
        {"k = ''", "k", ""},
        {"k =", "k", ""},
        {"k = ;only comment", "k", ""},
        {"  spaced key  =   some value   ", "spaced key", "some value"},
        {"k = ' a b '", "k", " a b "},
        {"k = \"a b\" ; note", "k", "a b"},
        {"k=v=w", "k", "v=w"},
        {"k = \"unterminated", "k", "unterminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto cf = load_text(std::string("[s]\n") + c.line + "\n");
        ASSERT_TRUE(cf);
        // The default "ABSENT" tells a missing key from one whose value is empty.
        EXPECT_STREQ(conf_get(cf.get(), "s", c.key, "ABSENT"), c.value);
    }
}

TEST(ConfParse, SyntaxErrorDropsOnlyThatLine) {
    pal_log_capture logs;
    // The level is opened up to LOG2_DBG so that the message about the dropped line is not
    // filtered out.
    ASSERT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_DBG), 0);
    auto cf = load_text("[s]\na=1\nno equals sign here\n=novalue\nb=2\n");
    ASSERT_TRUE(cf);
    EXPECT_EQ(conf_keys(cf.get(), "s"), (std::vector<std::string>{"a", "b"}));
    // one line per dropped line, the line named after its number
    EXPECT_EQ(logs.count("syntax error in (3): -> no equals sign here\n"), 1);
}

TEST(ConfParse, NamesAreCaseSensitive) {
    auto cf = load_text("[Sec]\nport=1\n[sec]\nport=2\n[zeld]\nport=21\n");
    ASSERT_TRUE(cf);
    // "Sec" and "sec" are two sections, listed in file order.
    EXPECT_EQ(conf_sections(cf.get()), (std::vector<std::string>{"Sec", "sec", "zeld"}));
    EXPECT_STREQ(conf_get_str(cf.get(), "Sec:port", ""), "1");
    EXPECT_STREQ(conf_get_str(cf.get(), "sec:port", ""), "2");
    // The key differs in one capital letter, so the default comes back.
    EXPECT_EQ(conf_get_int(cf.get(), "zeld:Port", -7), -7);
    EXPECT_EQ(conf_get_int(cf.get(), "zeld:port", -7), 21);
}

TEST(ConfParse, ByteOrderMarkIsSkipped) {
    // The escape \xBF ends here because "[" is not a hex digit; a letter from a to f in its place
    // would be read as part of the escape.
    auto cf = load_text("\xEF\xBB\xBF[zeld]\nport=21\n");
    ASSERT_TRUE(cf);
    EXPECT_EQ(conf_sections(cf.get()), (std::vector<std::string>{"zeld"}));
    EXPECT_EQ(conf_get_int(cf.get(), "zeld:port", 0), 21);
}

TEST(ConfParse, LineLengthLimit) {
    std::string ok_value(1023 - 2, 'v');  // "k=" + value is 1023 characters
    auto cf = load_text("[s]\nk=" + ok_value + "\n");
    ASSERT_TRUE(cf);
    EXPECT_EQ(std::string(conf_get(cf.get(), "s", "k", "")), ok_value);

    // A line that is too long fails the whole load, unlike a syntax error, which costs only its
    // own line.
    EXPECT_FALSE(load_text("[s]\nk=" + ok_value + "x\nz=1\n")) << "a 1024-character line fails the load";
}

TEST(ConfParse, ContinuationLines) {
    auto cf = load_text("[s]\nk = one \\\n  two\nnext = 3\n");
    ASSERT_TRUE(cf);
    // One blank before the backslash and two at the start of the next line make the three blanks
    // in the value.
    EXPECT_STREQ(conf_get(cf.get(), "s", "k", ""), "one   two");  // the backslash is replaced, blanks stay
    EXPECT_STREQ(conf_get(cf.get(), "s", "next", ""), "3");
}

TEST(ConfParse, ManyEntriesKeepFileOrder) {
    // more entries than the initial 128 slots: the table grows and keeps order
    std::string text = "[s]\n";
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        // The names count down from k299 to k0, so a list sorted by name would not pass for file
        // order.
        want.push_back("k" + std::to_string(299 - i));
        text += want.back() + "=" + std::to_string(i) + "\n";
    }
    auto cf = load_text(text);
    ASSERT_TRUE(cf);
    EXPECT_EQ(conf_keys(cf.get(), "s"), want);
    // k0 is the last entry, written when i is 299.
    EXPECT_EQ(conf_get_sec_int(cf.get(), "s", "k0", -1), 299);
}

TEST(ConfDict, OneAtATimeHash) {
    // Fixed results pin the hash, so a change to its mixing steps shows up here.
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
}

// Works on the table beneath the INI store. A section is an entry with a null value under its own
// name, and a key is stored as section, TAB, key.
TEST(ConfDict, ReplacedValueKeepsCommentAndDeletedSlotIsReused) {
    dictionary* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dictionary_set(d, "s", nullptr, "# c1\n"), 0);
    EXPECT_EQ(dictionary_set(d, "s\ta", "1", "# ca\n"), 0);
    EXPECT_EQ(dictionary_set(d, "s\ta", "2", "# other\n"), 0);
    // The index is shared by the parallel arrays values and comments.
    int i = dictionary_find(d, "s\ta");
    ASSERT_GE(i, 0);
    EXPECT_EQ(*d->values[i], "2");
    EXPECT_EQ(*d->comments[i], "# ca\n");
    // The section and one key; setting the key again replaced its value and added no entry.
    EXPECT_EQ(d->n, 2);
    dictionary_unset(d, "s\ta");
    EXPECT_EQ(dictionary_get(d, "s\ta", "gone"), std::string("gone"));
    EXPECT_EQ(d->n, 1);
    EXPECT_EQ(dictionary_secrename(d, "s", "t"), 0);
    EXPECT_GE(dictionary_find(d, "t"), 0);
    EXPECT_LT(dictionary_find(d, "s"), 0);
    // The table is held by a plain pointer here, so it has to be freed by hand.
    dictionary_del(d);
}

// The lenient getters take the leading number and ignore what follows, so "12abc" gives 12. An
// empty value gives 0, a number too large for an int stops at 2147483647, and the text NOT_FOUND
// counts as a missing key. A path without a colon or TAB, such as "s num", finds nothing.
TEST(ConfGetters, IntegersAndNotFound) {
    auto cf = load_text("[s]\nnum=12abc\nneg=  -5\nempty=\nnf=NOT_FOUND\nbig=99999999999\n");
    ASSERT_TRUE(cf);
    struct tc {
        const char* path;
        int want;
    } cases[] = {
        {"s:num", 12}, {"s:neg", -5},     {"s:empty", 0},        {"s:nf", 42},
        {"s:absent", 42}, {"s num", 42}, {"s\tnum", 12},        {"s:big", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(conf_get_int(cf.get(), c.path, 42), c.want);
    }
    // The key exists, so its empty value is returned and not the default.
    EXPECT_STREQ(conf_get_str(cf.get(), "s:empty", "def"), "");
    EXPECT_STREQ(conf_get_str(cf.get(), "no separator", "def"), "def");
    EXPECT_EQ(conf_get_size(cf.get(), "s:nf", 77), 77u);
    EXPECT_EQ(conf_get_sec_int(cf.get(), "s", "nf", 9), 9);
    EXPECT_EQ(conf_set_str(cf.get(), "no separator", "x"), -1);
}

// The parser itself is libpal's (str_size_parse); the getter reads through it.
TEST(ConfGetters, SizesWithUnits) {
    auto cf = load_text("[s]\nbs=2M\nrate=1.5kB\n");
    ASSERT_TRUE(cf);
    // With "B" the unit is decimal, 1.5 * 1000 = 1500; the bare "M" below is binary, 2 * 1048576 =
    // 2097152.
    EXPECT_EQ(conf_get_size(cf.get(), "s:rate", 1), 1500u);
    EXPECT_EQ(conf_get_size(cf.get(), "s:bs", 1), 2097152u);
    EXPECT_EQ(conf_get_size(cf.get(), "s:absent", 1), 1u);
}

TEST(ConfSet, CreatesSectionsAndKeys) {
    auto cf = load_text("[a]\nx=1\n");
    ASSERT_TRUE(cf);
    EXPECT_FALSE(conf_has_section(cf.get(), "b"));
    // Setting a key in an unknown section creates the section, and it is listed after the existing
    // ones.
    EXPECT_EQ(conf_set_sec_int(cf.get(), "b", "n", -12), 0);
    EXPECT_TRUE(conf_has_section(cf.get(), "b"));
    EXPECT_TRUE(conf_has_key(cf.get(), "b", "n"));
    EXPECT_FALSE(conf_has_key(cf.get(), "a", "n"));
    EXPECT_EQ(conf_get_sec_int(cf.get(), "b", "n", 0), -12);
    EXPECT_EQ(conf_set_str(cf.get(), "a:x", "2"), 0);
    EXPECT_STREQ(conf_get_str(cf.get(), "a:x", ""), "2");
    EXPECT_EQ(conf_sections(cf.get()), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(conf_save(cf.get()), 0) << "a configuration parsed from a text has no file";
}

TEST(ConfEdit, DeleteRenameAndDump) {
    auto cf = load_text("[a]\nx=1\ny=2\n[b]\nz=3\n[c]\nw=4\n");
    ASSERT_TRUE(cf);
    EXPECT_EQ(conf_del_key(cf.get(), "a", "x"), 0);
    // The keys go with their section, as the check of "z" below shows.
    EXPECT_EQ(conf_del_section(cf.get(), "b"), 0);
    EXPECT_EQ(conf_rename_section(cf.get(), "c", "d"), 0);
    // "d" exists since the rename just before. The refused call leaves section "a" and its keys in
    // place.
    EXPECT_EQ(conf_rename_section(cf.get(), "a", "d"), -1) << "the new name is taken";
    EXPECT_EQ(conf_sections(cf.get()), (std::vector<std::string>{"a", "d"}));
    EXPECT_FALSE(conf_has_key(cf.get(), "b", "z"));
    EXPECT_STREQ(conf_get_str(cf.get(), "d:w", ""), "4");
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_dump(cf.get()), 0);
    // The dump has the sections in order with a blank line after each, and nothing of what was
    // deleted.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a]\ny=2\n\n[d]\nw=4\n\n");
}

// Saving keeps comment lines and empty lines but writes each setting anew: the blanks around "="
// go, "a b" loses quotes it does not need, and the note behind that value is lost.
TEST_F(ConfFileTest, SaveKeepsCommentsAndLayout) {
    const fs::path p = dir_ / "zeld.ini";
    write_file(p,
               "; head comment\n"
               "\n"
               "[zeld]\n"
               "# port comment\n"
               "port = 21\n"
               "name = \"a b\" ; note\n"
               "\n"
               "[login]\n"
               "user=bob\n"
               "; trailing comment\n");
    auto cf = conf_ptr(conf_load(p.c_str()));
    ASSERT_TRUE(cf);
    ASSERT_EQ(conf_set_str(cf.get(), "zeld:port", "2121"), 0);
    // The new key is written after the last key of its section and before the trailing comment.
    ASSERT_EQ(conf_set_str(cf.get(), "login:pwd", "x"), 0);
    ASSERT_EQ(conf_save(cf.get()), 0);
    EXPECT_EQ(read_file(p),
              "\xEF\xBB\xBF"
              "; head comment\n"
              "\n"
              "[zeld]\n"
              "# port comment\n"
              "port=2121\n"
              "name=a b\n"
              "\n"
              "[login]\n"
              "user=bob\n"
              "pwd=x\n"
              "; trailing comment\n");
    // and the saved file (with its byte-order mark) loads back the same
    auto again = conf_ptr(conf_load(p.c_str()));
    ASSERT_TRUE(again);
    EXPECT_STREQ(conf_get_str(again.get(), "zeld:name", ""), "a b");
    EXPECT_EQ(conf_get_int(again.get(), "zeld:port", 0), 2121);
}

TEST_F(ConfFileTest, SavedValuesReadBackUnchanged) {
    // values that a bare "key=value" line would lose are quoted on save
    const char* values[] = {"pa;ss", "a#b", " lead", "trail ", "\"x\"", "'y", "C:\\dir\\", "plain value", ""};
    const fs::path p = dir_ / "rt.ini";
    // conf_load needs an existing file, so an almost empty one is made first.
    write_file(p, "[s]\n");
    {
        // The inner block closes this context before the file is read again, so the values checked
        // below come from the file.
        auto cf = conf_ptr(conf_load(p.c_str()));
        ASSERT_TRUE(cf);
        for (size_t i = 0; i < std::size(values); ++i)
            ASSERT_EQ(conf_set(cf.get(), "s", ("k" + std::to_string(i)).c_str(), values[i]), 0);
        ASSERT_EQ(conf_save(cf.get()), 0);
    }
    const std::string text = read_file(p);
    // A blank inside a value is harmless, so k7 stays bare, and the empty k8 needs no quotes
    // either. A value like " lead" would lose its blank without them.
    EXPECT_NE(text.find("\nk7=plain value\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nk8=\n"), std::string::npos) << text;
    auto cf = conf_ptr(conf_load(p.c_str()));
    ASSERT_TRUE(cf);
    for (size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(values[i]);
        // The key number is the index in values, so k0 must give "pa;ss" again.
        EXPECT_STREQ(conf_get(cf.get(), "s", ("k" + std::to_string(i)).c_str(), "ABSENT"), values[i]);
    }
}

// Each text is odd in a way that could change its meaning once written out again, so the expected
// value is checked both before the save and after the reload.
TEST_F(ConfFileTest, SavedFileReadsBackWhatWasRead) {
    using namespace std::string_literals;
    struct tc {
        // A std::string and not a char pointer, because two of the texts contain a NUL byte, where
        // a C string would end.
        std::string text;
        const char *section, *key, *value;
    } cases[] = {
        // "[k=v]" would read back as the header of a section "k=v"
        {"[s]\n[k = v] ; a comment\n"s, "s", "[k", "v]"},
        // a NUL byte ends a line: a comment cut there without its line feed
        // swallowed the next setting on save
        {"[s]\n# note\0tail\nk=1\n"s, "s", "k", "1"},
        {"[s]\nk=1\0\\\nj=2\n"s, "s", "j", "2"},
        // a value with both quote characters and a trailing backslash cannot
        // be quoted; written bare it joined the next line on reading
        {"[s]\nk = a\"b'c\\ # comment\nj=2\n"s, "s", "j", "2"},
        // a TAB in a section name would read as the separator of section and key
        {"[a\tb]\nk=1\n"s, "a b", "k", "1"},
    };
    int n = 0;
    for (const tc& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path p = dir_ / ("rb" + std::to_string(n++) + ".ini");
        write_file(p, c.text);
        {
            auto cf = conf_ptr(conf_load(p.c_str()));
            ASSERT_TRUE(cf);
            EXPECT_STREQ(conf_get(cf.get(), c.section, c.key, "ABSENT"), c.value);
            ASSERT_EQ(conf_save(cf.get()), 0);
        }
        auto cf = conf_ptr(conf_load(p.c_str()));
        ASSERT_TRUE(cf);
        // The section list is compared as well, since a setting written badly could come back as a
        // section header while the lookup alone would not say why.
        EXPECT_EQ(conf_sections(cf.get()), std::vector<std::string>{c.section}) << read_file(p);
        EXPECT_STREQ(conf_get(cf.get(), c.section, c.key, "ABSENT"), c.value) << read_file(p);
    }
}

TEST_F(ConfFileTest, SaveKeepsSettingsBeforeFirstSection) {
    const fs::path p = dir_ / "top.ini";
    write_file(p, "top=1\n[s]\nk=2\n");
    auto cf = conf_ptr(conf_load(p.c_str()));
    ASSERT_TRUE(cf);
    // An empty name before the colon stands for the part ahead of the first section.
    EXPECT_STREQ(conf_get_str(cf.get(), ":top", ""), "1");
    // These settings have to be written ahead of "[s]"; after it, they would be read back as keys
    // of that section.
    ASSERT_EQ(conf_save(cf.get()), 0);
    auto again = conf_ptr(conf_load(p.c_str()));
    ASSERT_TRUE(again);
    EXPECT_STREQ(conf_get_str(again.get(), ":top", ""), "1");
    EXPECT_STREQ(conf_get_str(again.get(), "s:k", ""), "2");
}

// The ending is compared without regard to case, and only the last one counts, so "g.ini.bak" is
// refused. The files have the same content, which leaves the name to decide.
TEST_F(ConfFileTest, BackendChosenByExtension) {
    struct tc {
        const char* name;
        bool loads;
    } cases[] = {
        {"a.ini", true},  {"b.INI", true},  {"c.zli", true},     {"d.Inf", true},
        {"e.cfg", true},  {"f.txt", false}, {"g.ini.bak", false}, {"noext", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / c.name, "[s]\nk=v\n");
        auto cf = conf_ptr(conf_load((dir_ / c.name).c_str()));
        EXPECT_EQ(cf != nullptr, c.loads);
    }
    // A fitting name does not help when the file is missing.
    EXPECT_FALSE(conf_ptr(conf_load((dir_ / "absent.ini").c_str())));
}

TEST_F(ConfFileTest, CreateLoadMakesAnEmptyFile) {
    const fs::path p = dir_ / "new.ini";
    auto cf = conf_ptr(conf_create_load(p.c_str()));
    ASSERT_TRUE(cf);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_TRUE(conf_sections(cf.get()).empty());
    // The file is created, but missing folders above it are not.
    EXPECT_FALSE(conf_ptr(conf_create_load((dir_ / "no/such/dir.ini").c_str())));
}

TEST_F(ConfFileTest, SaveFailsWhenFileCannotBeOpened) {
    const fs::path p = dir_ / "ro.ini";
    write_file(p, "[s]\nk=v\n");
    auto cf = conf_ptr(conf_load(p.c_str()));
    ASSERT_TRUE(cf);
    fs::remove(p);
    // A directory cannot be opened for writing even by root, so the failure does not depend on who
    // runs the test.
    fs::create_directory(p);  // the path now names a directory
    EXPECT_EQ(conf_save(cf.get()), -1);
}

// The first file receives and the second one gives. Keys present in both take the old value, so
// port becomes 2121; root keeps its own, and "obsolete" and [extra] are not brought along.
TEST_F(ConfFileTest, CopyValuesCarriesOverSharedKeys) {
    const fs::path nw = dir_ / "new.ini", old = dir_ / "old.ini";
    write_file(nw, "[zeld]\n# the port\nport=21\nroot=/\n[login]\nuser=\n");
    write_file(old, "[zeld]\nport=2121\nobsolete=1\n[login]\nuser=alice\n[extra]\nx=1\n");
    ASSERT_EQ(conf_copy_values(nw.c_str(), old.c_str()), 0);
    EXPECT_EQ(read_file(nw), "\xEF\xBB\xBF[zeld]\n# the port\nport=2121\nroot=/\n\n[login]\nuser=alice\n\n");

    // nothing shared: the new file is left as it was
    const fs::path other = dir_ / "other.ini";
    write_file(other, "[q]\nz=1\n");
    const std::string before = read_file(nw);
    ASSERT_EQ(conf_copy_values(other.c_str(), old.c_str()), 0);
    // No byte-order mark has appeared at the front, which shows that the file was not saved at
    // all.
    EXPECT_EQ(read_file(other), "[q]\nz=1\n");
    EXPECT_EQ(read_file(nw), before);

    EXPECT_EQ(conf_copy_values(nw.c_str(), (dir_ / "missing.ini").c_str()), -1);
    EXPECT_EQ(conf_copy_values((dir_ / "missing.ini").c_str(), old.c_str()), -1);
}

// ---- the checks of loaders that refuse mistakes -----------------------------

TEST(ConfStrict, WholeNumbers) {
    // Blanks around the number and a single sign are accepted, and the text is read as decimal, so
    // "007" is 7 and "0x10" is refused. The smallest value is written as a subtraction because the
    // literal 9223372036854775808 does not fit a long long.
    struct tc {
        const char* text;
        bool ok;
        long long want;
    } cases[] = {
        {"0", true, 0},
        {"2161", true, 2161},
        {" 42 ", true, 42},
        {"-3", true, -3},
        {"+7", true, 7},
        {"007", true, 7},
        {"9223372036854775807", true, 9223372036854775807LL},
        {"-9223372036854775808", true, -9223372036854775807LL - 1},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-", false, 0},
        {"abc", false, 0},
        {"2161x", false, 0},
        {"12 34", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no case expects shows that success really stores a result.
        long long v = 12345;
        EXPECT_EQ(conf_parse_int_strict(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.want);
        }
    }
}

// A lone letter is a power of 1024 and a letter with "B" a power of 1000, so "2M" is 2097152 and
// "2MB" is 2000000. A small "b" counts blocks of 512, so "3b" is 1536. Signs, a blank before the
// unit and a point without digits after it are refused, and so is a product beyond 64 bits:
// 17000000 * 2^50 is about 1.9e22.
TEST(ConfStrict, SizesWithUnit) {
    struct tc {
        const char* text;
        bool ok;
        uint64_t want;
    } cases[] = {
        {"4096", true, 4096},
        {"2M", true, 2097152},
        {"2MB", true, 2000000},
        {"1.5K", true, 1536},
        {"512K", true, 524288},
        {" 64K ", true, 65536},
        {"3b", true, 1536},
        {"1T", true, 1ULL << 40},
        {"0", true, 0},
        {"3X", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"1.K", false, 0},
        {"2KK", false, 0},
        {"2 M", false, 0},
        {"abc", false, 0},
        {"99999999999999999999", false, 0},
        {"17000000P", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 12345;
        EXPECT_EQ(conf_parse_size_strict(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.want);
        }
    }
}

TEST(ConfStrict, UnreadKeysKeepTheirLines) {
    // line 1 [a], 3 x, 4-5 joined y, 6 typo, 8 [b], 9 z, 10 [a] again, 11 x again
    auto cf = load_text("[a]\n; note\nx=1\ny=first \\\n  second\ntypo=3\n\n[b]\nz=4\n[a]\nx=5\n");
    ASSERT_TRUE(cf);
    EXPECT_EQ(conf_line(cf.get(), "a", "x"), 11);  // given twice: the later line
    // A joined setting is known by the line it starts on.
    EXPECT_EQ(conf_line(cf.get(), "a", "y"), 4);
    EXPECT_EQ(conf_line(cf.get(), "a", "typo"), 6);
    EXPECT_EQ(conf_line(cf.get(), "b", "z"), 9);
    EXPECT_EQ(conf_line(cf.get(), "a", "absent"), 0);
    // "x" is listed once, at its first place, although it was given twice. The conf_line calls
    // above have not marked anything as read.
    EXPECT_EQ(conf_unread_keys(cf.get(), "a"), (std::vector<std::string>{"x", "y", "typo"}));
    // every getter marks what it asked for; asking for an absent key marks nothing
    EXPECT_STREQ(conf_get_str(cf.get(), "a:x", ""), "5");
    EXPECT_EQ(conf_get_int(cf.get(), "a:nothere", 7), 7);
    EXPECT_EQ(conf_get_sec_int(cf.get(), "b", "z", 0), 4);
    EXPECT_EQ(conf_unread_keys(cf.get(), "a"), (std::vector<std::string>{"y", "typo"}));
    EXPECT_TRUE(conf_unread_keys(cf.get(), "b").empty());
    (void)conf_get_size(cf.get(), "a:y", 0);
    // "y" holds no size, yet asking for it is enough to mark it as read.
    EXPECT_EQ(conf_unread_keys(cf.get(), "a"), (std::vector<std::string>{"typo"}));
    // a value set later has no line
    ASSERT_EQ(conf_set(cf.get(), "b", "new", "1"), 0);
    // 0 stands for "no line", the same answer as for a key that does not exist.
    EXPECT_EQ(conf_line(cf.get(), "b", "new"), 0);
    EXPECT_EQ(conf_unread_keys(nullptr, "a").size(), 0u);
}

TEST_F(ConfFileTest, UnknownKeysAreLoggedWithFileAndLine) {
    fs::path p = dir_ / "z.ini";
    write_file(p, "[zeld]\nmax_clients=3\nmax_client=4\n");
    conf_ptr cf(conf_load(p.c_str()));
    ASSERT_TRUE(cf);
    EXPECT_STREQ(conf_file_path(cf.get()), p.c_str());
    // Marks max_clients as read, which leaves max_client as the one key to warn about.
    EXPECT_EQ(conf_get_int(cf.get(), "zeld:max_clients", 0), 3);
    pal_log_capture logs;
    // The result is the number of warnings; a section that does not exist gives 0.
    EXPECT_EQ(conf_warn_unknown(cf.get(), "zeld"), 1);
    const std::string want = p.string() + ":3: unknown key [max_client] in section [zeld] is ignored";
    EXPECT_EQ(logs.count(want), 1);
    EXPECT_EQ(logs.level_of(want), LOG2_WARN);
    EXPECT_EQ(conf_warn_unknown(cf.get(), "other"), 0);
}

TEST_F(ConfFileTest, LoadFailuresSayWhy) {
    fs::path ok = dir_ / "ok.ini";
    write_file(ok, "[s]\nk=v\n");
    fs::path long_line = dir_ / "long.ini";
    // 2002 characters with the "k=", well over the limit of 1023.
    write_file(long_line, "[s]\nk=" + std::string(2000, 'x') + "\n");
    fs::path as_dir = dir_ / "dir.ini";
    // The name ends in .ini, so the name check passes and the failure comes from the directory
    // itself.
    fs::create_directory(as_dir);
    fs::path wrong_name = dir_ / "zeld.conf";
    write_file(wrong_name, "[s]\n");
    struct tc {
        fs::path path;
        const char* why;  // null: loads
    } cases[] = {
        {ok, nullptr},
        {dir_ / "missing.ini", "No such file or directory"},
        {as_dir, "Is a directory"},
        {wrong_name, "the name does not end in .ini, .zli, .inf or .cfg"},
        {long_line, "the text cannot be parsed (a line longer than 1023 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The old text must be replaced in each case, and a successful load has to leave it empty.
        std::string why = "stale";
        conf_ptr cf(conf_load_why(c.path.c_str(), &why));
        if (c.why == nullptr) {
            EXPECT_TRUE(cf);
            EXPECT_EQ(why, "");
        } else {
            EXPECT_FALSE(cf);
            EXPECT_EQ(why, c.why);
        }
    }
    if (geteuid() != 0) {  // root reads a file of mode 0 all the same
        fs::path closed = dir_ / "closed.ini";
        write_file(closed, "[s]\n");
        fs::permissions(closed, fs::perms::none);
        std::string why;
        EXPECT_FALSE(conf_ptr(conf_load_why(closed.c_str(), &why)));
        EXPECT_EQ(why, "Permission denied");
    }
}
