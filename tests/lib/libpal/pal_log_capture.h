// Collects log records through the log core's record hook, so tests can
// check which lines a function wrote. One capture at a time.
#ifndef ZELD_TESTS_LIBPAL_PAL_LOG_CAPTURE_H
#define ZELD_TESTS_LIBPAL_PAL_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"

struct pal_log_record {
    int level;
    std::string msg;
};

class pal_log_capture {
public:
    pal_log_capture() {
        {
            std::lock_guard<std::mutex> g(lock());
            records().clear();
        }
        (void)log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old_level_, sizeof old_level_);
        (void)log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_VERB);
        log2_set_record_hook(&hook);
    }
    ~pal_log_capture() {
        log2_set_record_hook(nullptr);
        (void)log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, old_level_);
    }
    pal_log_capture(const pal_log_capture&) = delete;
    pal_log_capture& operator=(const pal_log_capture&) = delete;

    // Number of records whose message contains text.
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> g(lock());
        int n = 0;
        for (const auto& r : records())
            if (r.msg.find(text) != std::string::npos) ++n;
        return n;
    }
    // Level of the first record containing text, or -1.
    int level_of(const std::string& text) const {
        std::lock_guard<std::mutex> g(lock());
        for (const auto& r : records())
            if (r.msg.find(text) != std::string::npos) return r.level;
        return -1;
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<pal_log_record>& records() {
        static std::vector<pal_log_record> v;
        return v;
    }
    static int hook(uint32_t level, const char*, const char*, int, const char*, const char* msg) {
        std::lock_guard<std::mutex> g(lock());
        records().push_back({static_cast<int>(level & 0xff), msg ? msg : ""});
        return 0;
    }
    int old_level_ = LOG2_DBG;
};

#endif  // ZELD_TESTS_LIBPAL_PAL_LOG_CAPTURE_H
