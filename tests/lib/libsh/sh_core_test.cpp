/*
 * Exercises the shell library from its parsers up to whole command lines run in a session. The
 * splitting and option tests call the library directly with tables of input and expected result.
 * The command tests go through a mem_session, whose run clears the collected text, executes one
 * line and leaves the output with an <END> at the places where the library ended it. Aliases, the
 * exit hook and the log level belong to the process and not to the session, so a change made by
 * one test can reach the next. Tests that drop the default aliases, set the hook or change the
 * level therefore undo it before they return.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/libsh/sh_test_util.h"
#include "liblog/log2_ctl.h"
#include "libsh/le.h"
#include "libsh/libsh.h"

namespace {

using strs = std::vector<std::string>;

// Both quote characters flip the same flag, and a semicolon splits only while the flag is off. In
// the fifth row the double quote turns it on, the apostrophe turns it off, so the semicolon after
// y splits; the next apostrophe and double quote do the same for the last one. An odd number of
// quote characters leaves the flag on and gives -1, and the pieces are then not looked at.
TEST(ShSplit, CommandsAtSemicolonsOutsideQuotes) {
    struct {
        const char* line;
        int rc;
        strs pieces;
    } cases[] = {
        {"a;b", 0, {"a", "b"}},
        {"a;;b", 0, {"a", "", "b"}},
        {"a;", 0, {"a", ""}},
        {"echo 'x;y';z", 0, {"echo 'x;y'", "z"}},
        // one quote state for both characters
        {"echo \"x'y;'z\";w", 0, {"echo \"x'y", "'z\"", "w"}},
        {"echo \"a;b\";", 0, {"echo \"a;b\""}},
        {"echo \"a", -1, {}},
        {"say it's", -1, {}},
    };
    for (const auto& c : cases) {
        strs out;
        EXPECT_EQ(sh_split_commands(c.line, &out), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.pieces) << c.line;
        }
    }
}

// A run of backslashes matters only in front of a double quote: it is halved, and an odd one left
// over makes the quote literal. Three backslashes and a quote thus give one backslash and a quote
// character, while two give one backslash and a quote that still closes the argument. Two quotes
// in a row inside a quoted part give one literal quote. Apostrophes are ordinary characters here,
// unlike in the command splitter, and a blank line gives no arguments at all.
TEST(ShSplit, ArgumentsFollowTheCRuntimeRules) {
    struct {
        const char* cmd;
        strs args;
    } cases[] = {
        {"cmd a  b", {"cmd", "a", "b"}},
        {"\"sh\"ow x", {"show", "x"}},
        {"echo \"a b\" c", {"echo", "a b", "c"}},
        {"echo a\\b", {"echo", "a\\b"}},
        {"echo a\\\"b", {"echo", "a\"b"}},
        {"echo \"a\\\\\" x", {"echo", "a\\", "x"}},
        {"echo a\\\\\\\"b", {"echo", "a\\\"b"}},
        {"echo \"a\"\"b\"", {"echo", "a\"b"}},
        {"echo\t x\t\ty ", {"echo", "x", "y"}},
        {"x 'a b'", {"x", "'a", "b'"}},
        {"  ", {}},
    };
    for (const auto& c : cases) {
        strs out;
        sh_split_args(c.cmd, &out);
        EXPECT_EQ(out, c.args) << c.cmd;
    }
}

// The parser reorders argv as it goes. The first call steps over x=y to find -h; when the second
// call reports the end, index 2 is the first operand and x=y and z stand there in their old order,
// so a command can read its operands from o.ind up to argc.
TEST(ShOpt, OptionsMayFollowOperands) {
    std::string a0 = "alias", a1 = "x=y", a2 = "-h", a3 = "z";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    sh_opt o;
    sh_opt_reset(&o);
    EXPECT_EQ(sh_getopt(&o, 4, argv, "h"), 'h');
    EXPECT_EQ(sh_getopt(&o, 4, argv, "h"), -1);
    ASSERT_EQ(o.ind, 2);
    EXPECT_STREQ(argv[2], "x=y");
    EXPECT_STREQ(argv[3], "z");
}

TEST(ShExec, HelpAndAliases) {
    mem_session s;
    EXPECT_EQ(s.run("help pwd"), 0);
    // Help on one command is the same text that its -h option prints, followed by a single end
    // marker.
    EXPECT_EQ(s.out, "pwd\nPrint working directory\n\t-h Display this help\n<END>");

    // an unknown name lists every command
    s.run("help nosuch");
    // Searching backwards from position 0 can match at the very start only, so a result of 0 means
    // that the output begins with this text. The same idiom is used for the other prefix checks
    // below.
    EXPECT_EQ(s.out.rfind("show      \tShow the status of the program\n", 0), 0u) << s.out;
    EXPECT_NE(s.out.find("?         \tSynonym for `help'\n"), std::string::npos);
    EXPECT_NE(s.out.find("e.g. help pwd\n<END>"), std::string::npos);

    s.run("s info");
    EXPECT_EQ(s.out.rfind("ver=", 0), 0u) << s.out;
    s.run("si");
    EXPECT_EQ(s.out.rfind("ver=", 0), 0u) << s.out;

    // help for commands without -h never runs them
    int exits = 0;
    // The hook is a lambda without captures, so it reaches the local count through a static
    // pointer.
    static int* counter;
    counter = &exits;
    libsh_set_exit_proc([] { return ++*counter; });
    s.run("help exit");
    EXPECT_EQ(s.out, "exit      \tExit the service program\n<END>");
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(s.ctx.exit_flag.load(), 0);
    // The hook writes through a pointer to a local variable of this test, so it has to be gone
    // before the test returns.
    libsh_set_exit_proc(nullptr);
}

TEST(ShExec, AliasCommands) {
    mem_session s;
    s.run("alias zz1=echo zz2=show");
    s.run("zz1 hi there");
    EXPECT_EQ(s.out, "hi there\n<END>");
    // Names without "=" are looked up one by one: the known one is printed, the unknown one is
    // reported, and the status 1 tells that at least one was missing.
    EXPECT_EQ(s.run("alias zz1 nosuch1"), 1);
    EXPECT_EQ(s.out, "zz1=echo\nnosuch1 not found\n<END>");
    // The first zz1 removes the alias, so the second no longer finds it. That proves the removal
    // within one command.
    EXPECT_EQ(s.run("unalias zz1 zz1"), 1);
    EXPECT_EQ(s.out, "zz1 not found\n<END>");
    // new aliases are listed with the defaults
    s.run("alias");
    EXPECT_NE(s.out.find("zz2=show\n"), std::string::npos);
    EXPECT_NE(s.out.find("sm=show memory\n"), std::string::npos);

    // This drops the built-in aliases along with the added ones, which is why si is an unknown
    // command afterwards.
    s.run("unalias -a");
    s.run("alias");
    EXPECT_EQ(s.out, "<END>");
    s.run("si");
    EXPECT_NE(s.out.find("command not found: [si]"), std::string::npos);
    // put the defaults back for the other tests
    libsh_exit();
    libsh_init();
}

TEST(ShExec, AliasListingFollowsBuckets) {
    // Rebuilding the tables first keeps aliases left by earlier tests out of the listing.
    libsh_exit();
    libsh_init();
    mem_session s;
    s.run("alias");
    // bucket = (16*first + sum) % 39: "a"=97*17%39=11, "c"=99*17%39=6,
    // "e"=101*17%39=1, "s"=115*17%39=5, "q"=113*17%39=10
    size_t pe = s.out.find("e=exit\n");
    // For a one-letter name the first character and the sum are the same code, so the bucket is 17
    // times the code modulo 39. In ascending order that gives e (1), s (5), c (6), q (10), a (11),
    // the order asserted below.
    size_t ps = s.out.find("s=show\n");
    size_t pc = s.out.find("c=call\n");
    size_t pq = s.out.find("q=quit\n");
    size_t pa = s.out.find("a=alias\n");
    // Checking the last position is enough: npos is the largest size_t, so any other name that is
    // missing fails its own less-than comparison.
    ASSERT_NE(pa, std::string::npos);
    EXPECT_LT(pe, ps);
    EXPECT_LT(ps, pc);
    EXPECT_LT(pc, pq);
    EXPECT_LT(pq, pa);
}

TEST(ShExec, AssignmentsAndEnvironment) {
    mem_session s;
    EXPECT_EQ(s.run("zsh_x=1"), 0);
    EXPECT_EQ(s.out, "");  // no output and no end marker
    // The value runs to the end of the piece, blanks included, without quotes.
    s.run("zsh_y=a b;env");
    EXPECT_NE(s.out.find("zsh_x=1\n"), std::string::npos);
    EXPECT_NE(s.out.find("zsh_y=a b\n"), std::string::npos);
    s.run("zsh_x=2;unset zsh_y;env");
    EXPECT_NE(s.out.find("zsh_x=2\n"), std::string::npos);
    EXPECT_EQ(s.out.find("zsh_x=1\n"), std::string::npos);
    EXPECT_EQ(s.out.find("zsh_y="), std::string::npos);
    // not assignments: a second "=", a blank in the name, an empty value
    EXPECT_EQ(s.run("zsh_z=a=b"), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.run("zsh_z="), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.run("unset"), -1);
    EXPECT_EQ(s.out, "unsetenv: Too few arguments\n<END>");
    // the process environment is not touched
    EXPECT_EQ(getenv("zsh_x"), nullptr);
}

// The octal row shows how digits are taken: \101 is 65, an A; \0101 stops after three digits, so
// \010 is a backspace and the 1 stays as text; \477 would be 319 and not fit a byte, so \47 (39,
// an apostrophe) is taken and the 7 stays. \c disappears and suppresses the final newline, but the
// text after it is still printed. Unknown escapes and a lone backslash at the end are kept, the
// later of -e and -E wins, and an unknown option is plain text.
TEST(ShExec, EchoOptionsAndEscapes) {
    mem_session s;
    struct {
        const char* line;
        const char* out;
    } cases[] = {
        {"echo -n a b", "a b"},
        {"echo -e a\\tb", "a\tb\n"},
        {"echo a\\tb", "a\\tb\n"},
        {"echo -e -E a\\tb", "a\\tb\n"},
        {"echo -e x\\cy", "xy"},
        {"echo -e \\101\\0101\\477", "A\b1'7\n"},
        {"echo -e a\\q\\", "a\\q\\\n"},
        {"echo -x a", "-x a\n"},
        {"echo", "\n"},
    };
    for (const auto& c : cases) {
        s.run(c.line);
        EXPECT_EQ(s.out, std::string(c.out) + "<END>") << c.line;
    }
    EXPECT_EQ(s.run("echo -h"), 1);
    EXPECT_EQ(s.out, "echo [opt] [string|var]...\nEcho the STRING(s) to output\n\t-h Display this help\n<END>");
}

TEST(ShExec, ErrorsStopTheLine) {
    mem_session s;
    EXPECT_EQ(s.run("nosuch;echo hi"), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.out, "command not found: [nosuch]\nType `help` to learn how to use prompt\n<END>");
    // Commands before the failing one have already run, so their output stays in front of the
    // error.
    EXPECT_EQ(s.run("echo hi;nosuch"), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.out.rfind("hi\n<END>command not found: [nosuch]", 0), 0u) << s.out;
    // after an unknown command an empty line only ends the output
    EXPECT_EQ(s.run(""), 0);
    EXPECT_EQ(s.out, "<END>");
    // unbalanced quotes run nothing
    EXPECT_EQ(s.run("echo \"hi"), -1);
    EXPECT_EQ(s.out, "");
    // set without arguments lists and stops the line; positive statuses go on
    EXPECT_EQ(s.run("set;echo after"), -1);
    EXPECT_EQ(s.out.find("after"), std::string::npos);
    // A status of 1 lets the line continue, and the status of the whole line is that of the last
    // command, here 0.
    EXPECT_EQ(s.run("alias nosuch2;echo after"), 0);
    EXPECT_NE(s.out.find("after\n"), std::string::npos);
    // comments and empty pieces run nothing
    EXPECT_EQ(s.run("# echo x;echo y;;"), 0);
    EXPECT_EQ(s.out, "y\n<END>");
}

TEST(ShExec, EmptyLineRepeatsTheLastLine) {
    mem_session s;
    s.run("echo again");
    s.run("   ");
    EXPECT_EQ(s.out, "again\n<END>");
}

TEST(ShExec, ShowSetCall) {
    mem_session s;
    // Static storage keeps the registered address valid after this test. The function returns
    // null, for which show prints nothing but the end marker.
    static rvar status{"zstatus", "Show the status of the program", [] { return static_cast<char*>(nullptr); }};
    (void)libsh_rvar_add(&status);
    EXPECT_EQ(s.run("show"), 0);
    EXPECT_EQ(s.out.rfind("Show the status of the program\nshow info -- View program running global info\n"
                          "show memory -- View program memory stats\nshow llog -- show last log\n"
                          "show dvar -- View program Dynamic variable\n",
                          0),
              0u)
        << s.out;
    EXPECT_EQ(s.run("show zstatus"), 0);
    EXPECT_EQ(s.out, "<END>");
    EXPECT_EQ(s.run("show nosuch"), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.out, "error: The show variable 'nosuch' does not exist\n<END>");

    s.run("sm");
    EXPECT_EQ(s.out.rfind("malloc_count=", 0), 0u);
    EXPECT_NE(s.out.find("\nmalloc_max_bytes="), std::string::npos);

    // The log level is shared by the whole process; it is saved here and restored further down.
    int old = 0;
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old, sizeof old), 0);
    EXPECT_EQ(s.run("set log.level warn;show dvar"), 0);
    EXPECT_EQ(s.out, "<END>log.level=warn\n<END>");
    EXPECT_STREQ(log2_get_level_str(nullptr), "warn");
    // A value outside the list is refused with -1 and leaves the level as it was, which the next
    // check confirms.
    EXPECT_EQ(s.run("set log.level foo"), -1);
    EXPECT_EQ(s.out, "error: invalid param [foo]\n\n<END>");
    EXPECT_STREQ(log2_get_level_str(nullptr), "warn");
    EXPECT_EQ(s.run("set nosuch 1"), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.out, "error: The set variable 'nosuch' does not exist\n<END>");
    EXPECT_EQ(s.run("set -h"), 0);
    EXPECT_EQ(s.out, "Set public options\nset log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n<END>");
    EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, old), 0);

    EXPECT_EQ(s.run("call"), -1);
    EXPECT_EQ(s.out, "call application commands\ncall kill -- Execute exit() to exit the process\n"
                     "call null -- null memory access exception\ncall thread_except -- Thread exception handling test\n"
                     "call stack_over -- Test thread stack exceeded limit\ncall tlog -- Test All log level output\n<END>");
    EXPECT_EQ(s.run("call tlog"), 0);
    EXPECT_EQ(s.out, "<END><END>");
    EXPECT_EQ(s.run("call nosuch"), LIBSH_NOT_FOUND);
    EXPECT_EQ(s.out, "error: The call func 'nosuch' does not exist\n<END>");
}

TEST(ShExec, PwdExitQuit) {
    mem_session s;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    s.run("pwd");
    EXPECT_EQ(s.out, std::string(cwd) + "\n<END>");

    static std::atomic<int> exits{0};
    libsh_set_exit_proc([] { return ++exits, 0; });
    // quit raises the session's exit flag but does not call the exit hook, whereas e (exit) does
    // both.
    EXPECT_EQ(s.run("quit"), 0);
    EXPECT_EQ(s.out, "<END><END>");
    EXPECT_EQ(s.ctx.exit_flag.load(), 1);
    EXPECT_EQ(exits.load(), 0);
    // Cleared by hand so that the next check shows that e sets the flag itself.
    s.ctx.exit_flag = 0;
    s.run("e");
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(s.ctx.exit_flag.load(), 1);
    libsh_set_exit_proc(nullptr);
}

// Gives each test its own scratch directory and removes it with its contents afterwards.
class ShSource : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zeld_sh_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there and does not throw out of the
        // clean-up.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        // The stream is a temporary that is destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path is handed out.
        std::ofstream(p) << text;
        return p;
    }
    std::string dir_;
};

TEST_F(ShSource, RunsEveryLineAndRefusesOtherFiles) {
    mem_session s;
    std::string f = file("a.sh", "echo one\n\necho two\nnosuch\necho three");
    EXPECT_EQ(s.run("source " + f), 0);
    EXPECT_EQ(s.out, "one\n<END>one\n<END>two\n<END>source: line 4: command not found\n<END>three\n<END><END>");

    // the lines of a file that are no commands are never echoed, nor their
    // pieces: the file may be one the operator could not read (the shell
    // may run as root); a nested file counts its own lines, the outer file
    // goes on with its own numbers
    std::string inner = file("shadow", "root:$6$s3cr3tHash:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n");
    // The third line holds two unknown words but is reported once, because the first error ends
    // the line.
    std::string outer = file("outer.sh", "echo a\nsource " + inner + "\nx:s3cr3t;y:s3cr3t\n");
    s.run("source " + outer);
    EXPECT_EQ(s.out.find("s3cr3t"), std::string::npos) << s.out;
    EXPECT_EQ(s.out,
              "a\n<END>source: line 1: command not found\n<END>source: line 2: command not found\n<END><END>"
              "source: line 3: command not found\n<END><END>");
    // outside a file the interpreter still names the word
    s.run("nosuch");
    EXPECT_EQ(s.out.rfind("command not found: [nosuch]\n", 0), 0u);

    EXPECT_EQ(s.run("source " + dir_), -1);
    EXPECT_EQ(s.out, "open:[" + dir_ + "] error:Is a directory\n<END>");
    // a FIFO is refused without blocking on its open
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(s.run("source " + fifo), -1);
    // Just the start is compared, as the reason text for a FIFO is not pinned down.
    EXPECT_EQ(s.out.rfind("open:[" + fifo + "] error:", 0), 0u);
    EXPECT_EQ(s.run("source " + dir_ + "/none"), -1);
    EXPECT_EQ(s.out, "open:[" + dir_ + "/none] error:No such file or directory\n<END>");
    EXPECT_EQ(s.run("source"), 1);
    EXPECT_EQ(s.out, "source [opt] [file]...\nExec commands from file\n-h: Display this help\n<END>");

    // a file that runs itself stops at the nesting limit instead of crashing
    std::string self = dir_ + "/self.sh";
    file("self.sh", "echo x\nsource " + self + "\n");
    s.run("source " + self);
    EXPECT_NE(s.out.find("error:Too many levels of symbolic links"), std::string::npos);
}

TEST(ShComplete, CommandsAndVariableNames) {
    (void)libsh_init();
    auto* list = new le_comp_list();
    // Returns the candidates in list order, not sorted. The count is reset before each call, and
    // the list keeps the latest result, so the colour and description checks below must directly
    // follow the call they refer to.
    auto texts = [&](const char* line) {
        list->count = 0;
        libsh_complete(line, list);
        strs out;
        for (int i = 0; i < list->count; ++i) out.emplace_back(list->items[i].text);
        return out;
    };
    EXPECT_EQ(texts("sh"), strs{"show"});
    EXPECT_STREQ(list->items[0].desc, "Show the status of the program");
    EXPECT_EQ(list->items[0].color, 132u);
    EXPECT_EQ(list->items[0].desc_color, 7u);
    EXPECT_EQ(texts("s"), (strs{"show", "set", "source"}));
    EXPECT_EQ(list->items[1].desc_color, 8u);
    EXPECT_EQ(texts("").size(), 15u);
    EXPECT_EQ(list->items[8].color, 135u);
    EXPECT_EQ(texts("nosuch x"), strs{});
    // Variables can be added at run time, and ShowSetCall adds one in this process, so just the
    // first four names are fixed.
    strs all = texts("show ");
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(strs(all.begin(), all.begin() + 4), (strs{"info", "memory", "llog", "dvar"}));
    EXPECT_EQ(list->items[0].color, 134u);
    EXPECT_EQ(texts("show m"), strs{"memory"});
    // Without a blank after it the word is still the command name, and a name typed in full offers
    // nothing more.
    EXPECT_EQ(texts("show"), strs{});
    EXPECT_EQ(texts("call t"), (strs{"thread_except", "tlog"}));
    EXPECT_EQ(texts("set "), strs{"log.level"});
    EXPECT_EQ(texts("set log.level ").size(), 7u);
    EXPECT_EQ(texts("set log.level w"), strs{"warn"});
    EXPECT_EQ(texts("set nosuch "), strs{});
    EXPECT_EQ(texts("pwd "), strs{});
    delete list;
}

// Sessions on several threads change the shared tables at once.
TEST(ShConcurrency, SessionsShareTablesSafely) {
    (void)libsh_init();
    // The library is initialised once before the threads start, although each session's
    // constructor calls libsh_init again.
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        // The loop variable is copied into the thread, since it changes while the thread runs.
        ts.emplace_back([t, &bad] {
            mem_session s;
            std::string n = std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                // For t = 2 the line defines zc2, runs it, sets zv2 and removes zc2. The expected
                // text is one marker for alias, "2" with its marker, nothing for the assignment
                // and one marker for unalias. Names differ between threads, so a wrong output
                // means that the shared tables were disturbed.
                s.run("alias zc" + n + "=\"echo " + n + "\";zc" + n + ";zv" + n + "=" + std::to_string(i) + ";unalias zc" + n);
                if (s.out != "<END>" + n + "\n<END><END>") {
                    // Mismatches are all counted, but only the first is printed, to keep a failing
                    // run readable.
                    if (bad++ == 0) ADD_FAILURE() << s.out;
                }
                // Walks the tables while the other threads are inserting and removing entries.
                s.run("env;alias");
            }
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
