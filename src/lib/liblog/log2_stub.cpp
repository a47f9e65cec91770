// Temporary minimal log call so that every layer links while the log core is
// being written; the log core replaces this file.
#include "liblog/log2.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int log2_print(log2_ctx*, uint32_t level, const char* tag, const char*, int, const char* func, const char* fmt, ...) {
    if ((level & 0xff) > 7) return 0;
    char msg[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::printf("[%s] %s(): %s", tag ? tag : "tag", func ? func : "", msg);
    std::fflush(stdout);
    if ((level & 0xff) == 2 && !(level & 0x200)) std::exit(1);
    return n;
}
