// A shell session that collects its output in memory: every command's
// output ends with the marker "<END>" so that tests see where out_end came.
#ifndef ZELD_TESTS_LIBSH_SH_TEST_UTIL_H
#define ZELD_TESTS_LIBSH_SH_TEST_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include "libsh/libsh.h"

struct mem_session {
    dbgsh_srv_ctx ctx{};
    std::string out;

    mem_session() {
        (void)libsh_init();
        ctx.mode = DBGSH_MODE_WEB;
        ctx.out = this;
        ctx.out_printf = &mem_session::printf_fn;
        ctx.out_write = &mem_session::write_fn;
        ctx.out_end = &mem_session::end_fn;
    }
    // Runs a line; returns its status with the output in `out` (cleared first).
    int run(const std::string& line) {
        out.clear();
        return exec_commands(&ctx, line.c_str());
    }

    static int printf_fn(void* o, const char* fmt, ...) {
        char buf[LIBSH_OUT_SIZE];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        static_cast<mem_session*>(o)->out += buf;
        return n;
    }
    static int write_fn(void* o, const char* text, int len) {
        static_cast<mem_session*>(o)->out.append(text, static_cast<size_t>(len));
        return len;
    }
    static int end_fn(void* o) {
        static_cast<mem_session*>(o)->out += "<END>";
        return 0;
    }
};

#endif  // ZELD_TESTS_LIBSH_SH_TEST_UTIL_H
