// Clocks, sleeps and time texts over clock_gettime and localtime_r.
#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "libpal/os/os_time.h"

// Sleeps, reads the system clocks and formats local time. The three sleeps end in os_usleep, which
// splits the time into seconds and nanoseconds. os_get_ms and the date functions share os_get_tv,
// the wall clock, which can jump when the time is set; the mono functions do not follow such jumps
// and suit measuring intervals. Failure values differ: os_get_ms and os_localtime_get return -1,
// os_get_tv and the mono functions 0.
void os_usleep(uint64_t us) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    // a signal cuts nanosleep short; sleep the rest
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void os_msleep(uint64_t ms) { os_usleep(ms * 1000); }
void os_sleep(uint64_t s) { os_msleep(s * 1000); }

int os_get_tv(os_timeval* tv) {
    struct timeval t;
    if (gettimeofday(&t, nullptr) != 0) return 0;
    if (tv) {
        tv->sec = t.tv_sec;
        tv->usec = t.tv_usec;
    }
    return 1;
}

// The microseconds are cut, not rounded: 5 s and 1999 us give 5001.
int64_t os_get_ms() {
    os_timeval tv;
    if (!os_get_tv(&tv)) return -1;
    return tv.sec * 1000 + tv.usec / 1000;
}

int64_t os_get_mono_ms() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t os_get_mono_us() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t os_get_boot_ms() {
    // boot time = wall clock now minus time since boot (suspend included)
    struct timespec rt, bt;
    if (clock_gettime(CLOCK_REALTIME, &rt) != 0 || clock_gettime(CLOCK_BOOTTIME, &bt) != 0) return 0;
    int64_t now = static_cast<int64_t>(rt.tv_sec) * 1000 + rt.tv_nsec / 1000000;
    int64_t up = static_cast<int64_t>(bt.tv_sec) * 1000 + bt.tv_nsec / 1000000;
    // Gives 0 when the wall clock is behind the uptime, as on a machine that started without a
    // valid time.
    return now > up ? now - up : 0;
}

int os_localtime_get(os_date_time* dt) {
    if (!dt) return -1;
    // Cleared first, so that the failures below leave zeros and not stale values.
    std::memset(dt, 0, sizeof *dt);
    os_timeval tv;
    if (!os_get_tv(&tv)) return -1;
    time_t t = static_cast<time_t>(tv.sec);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return -1;
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 become 2000 and 1.
    dt->year = static_cast<uint16_t>(tm.tm_year + 1900);
    dt->month = static_cast<uint16_t>(tm.tm_mon + 1);
    dt->wday = static_cast<uint16_t>(tm.tm_wday);
    dt->day = static_cast<uint16_t>(tm.tm_mday);
    dt->hour = static_cast<uint16_t>(tm.tm_hour);
    dt->minute = static_cast<uint16_t>(tm.tm_min);
    dt->second = static_cast<uint16_t>(tm.tm_sec);
    dt->msec = static_cast<uint16_t>(tv.usec / 1000);
    return 0;
}

// Returns out in every case. A bad type, a null tv or a failed conversion leaves an empty text,
// and a small buffer gets a cut but terminated one. Types 0 to 2 give date and time, 3 and 4 the
// time alone, 5 to 7 digits without separators.
char* os_time_str_at(int type, const os_timeval* tv, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!tv || type < 0 || type > 7) return out;
    time_t t = static_cast<time_t>(tv->sec);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return out;
    int Y = tm.tm_year + 1900, M = tm.tm_mon + 1, D = tm.tm_mday;
    int h = tm.tm_hour, m = tm.tm_min, s = tm.tm_sec;
    int ms = static_cast<int>(tv->usec / 1000), us = static_cast<int>(tv->usec);
    switch (type) {
        case 0: std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", Y, M, D, h, m, s); break;
        case 1: std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, h, m, s, ms); break;
        case 2: std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", Y, M, D, h, m, s, us); break;
        case 3: std::snprintf(out, size, "%02d:%02d:%02d", h, m, s); break;
        case 4: std::snprintf(out, size, "%02d:%02d:%02d.%03d", h, m, s, ms); break;
        case 5: std::snprintf(out, size, "%04d%02d%02d%02d%02d%02d", Y, M, D, h, m, s); break;
        case 6: std::snprintf(out, size, "%04d%02d%02d%02d%02d%02d%03d", Y, M, D, h, m, s, ms); break;
        case 7: std::snprintf(out, size, "%04d%02d%02d%02d%02d%02d%06d", Y, M, D, h, m, s, us); break;
    }
    return out;
}

char* os_time_str(int type, char* out, size_t size) {
    // Needed for the case that the clock read fails before os_time_str_at can clear the buffer.
    if (out && size) out[0] = '\0';
    os_timeval tv;
    if (!os_get_tv(&tv)) return out;
    return os_time_str_at(type, &tv, out, size);
}
