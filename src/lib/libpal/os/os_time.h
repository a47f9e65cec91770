// Clocks, sleeps and time texts.
//
// Thread safety: every function may be called from any thread.
#ifndef ZELD_LIBPAL_OS_OS_TIME_H
#define ZELD_LIBPAL_OS_OS_TIME_H

#include <cstddef>
#include <cstdint>

// Seconds and microseconds since the epoch.
struct os_timeval {
    int64_t sec;
    int64_t usec;
};

// Local date and time.
struct os_date_time {
    uint16_t year;  // full year, e.g. 2024
    uint16_t month;  // 1-12
    uint16_t wday;  // 0 = Sunday
    uint16_t day;  // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t msec;
};

void os_usleep(uint64_t us);
void os_msleep(uint64_t ms);
void os_sleep(uint64_t s);

// Milliseconds since the epoch (real-time clock); -1 when it cannot be read.
[[nodiscard]] int64_t os_get_ms();

// Milliseconds of a monotonic clock (for time-outs and durations; not related
// to the date).
[[nodiscard]] int64_t os_get_mono_ms();
// Microseconds of the same monotonic clock.
[[nodiscard]] int64_t os_get_mono_us();

// Seconds and microseconds since the epoch. 1 on success, 0 on failure; a
// null argument only reports whether the clock can be read.
[[nodiscard]] int os_get_tv(os_timeval* tv);

// Breakdown of the current local time. 0, or -1 (dt zeroed) on failure.
[[nodiscard]] int os_localtime_get(os_date_time* dt);

// The system's boot time in milliseconds since the epoch; 0 when unknown.
[[nodiscard]] int64_t os_get_boot_ms();

// Current local time as text (types 0-7, see below); any other type yields
// the empty text. Returns out.
//   0 "YYYY-MM-DD hh:mm:ss"         4 "hh:mm:ss.mmm"
//   1 "YYYY-MM-DD hh:mm:ss.mmm"     5 "YYYYMMDDhhmmss"
//   2 "YYYY-MM-DD hh:mm:ss.uuuuuu"  6 "YYYYMMDDhhmmssmmm"
//   3 "hh:mm:ss"                    7 "YYYYMMDDhhmmssuuuuuu"
char* os_time_str(int type, char* out, size_t size);

// The same for a given instant (seconds and microseconds since the epoch).
char* os_time_str_at(int type, const os_timeval* tv, char* out, size_t size);

#endif  // ZELD_LIBPAL_OS_OS_TIME_H
