// The shell's splitters on any line: the line into commands at ";", each
// command into arguments, and the handlers' option parser over them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libsh/libsh.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= LIBSH_LINE_SIZE) return 0;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> cmds;
    if (sh_split_commands(line, &cmds) != 0) {
        FUZZ_CHECK(cmds.empty());
        return 0;
    }
    // the pieces are the line cut at its separators: joined they give it
    // back (a last empty piece after a quote is left out)
    std::string joined;
    for (size_t i = 0; i < cmds.size(); ++i) joined += (i ? ";" : "") + cmds[i];
    FUZZ_CHECK(joined == line || joined + ";" == line);

    for (const std::string& c : cmds) {
        std::vector<std::string> args;
        sh_split_args(c, &args);
        size_t total = 0;
        for (const std::string& a : args) total += a.size();
        FUZZ_CHECK(total <= c.size());
        if (args.empty()) continue;

        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(args.size());
        sh_opt o;
        sh_opt_reset(&o);
        int steps = 0;
        int ch;
        while ((ch = sh_getopt(&o, argc, argv.data(), "ab:c")) != -1) {
            FUZZ_CHECK(ch == 'a' || ch == 'b' || ch == 'c' || ch == '?');
            if (ch == 'b') FUZZ_CHECK(o.arg != nullptr);
            FUZZ_CHECK(++steps <= static_cast<int>(c.size()) + 1);
        }
        FUZZ_CHECK(o.ind >= 0 && o.ind <= argc);
    }
    return 0;
}
