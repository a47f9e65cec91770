// Collects the log records written while an instance is alive (tests only).
#ifndef ZELD_TESTS_LIBPAL_OS_POSIX_LOG_CAPTURE_H
#define ZELD_TESTS_LIBPAL_OS_POSIX_LOG_CAPTURE_H

#include <mutex>
#include <string>

#include "liblog/log2_ctl.h"

// The text and the hook are shared by all instances, so only one may be alive at a time: a second
// one clears the first one's text, and whichever is destroyed first stops the recording.
class log_capture {
public:
    log_capture()
    {
        std::lock_guard<std::mutex> lock(mu());
        text().clear();
        log2_set_record_hook(&record);
    }
    ~log_capture() { log2_set_record_hook(nullptr); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string all() const
    {
        // The copy is made under the lock, as other threads may still be logging.
        std::lock_guard<std::mutex> lock(mu());
        return text();
    }

private:
    static std::mutex& mu()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static int record(uint32_t, const char*, const char*, int, const char*, const char* msg)
    {
        std::lock_guard<std::mutex> lock(mu());
        // Only the message is kept, and messages follow each other without a separator.
        text() += msg;
        return 0;
    }
};

#endif  // ZELD_TESTS_LIBPAL_OS_POSIX_LOG_CAPTURE_H
