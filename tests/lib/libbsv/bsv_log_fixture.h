// A log context of its own with the binary record log attached the way the
// application attaches it (its outputs installed, bsv_write_log as the
// record hook), for the tests of one binary output.
#ifndef ZELD_TESTS_LIBBSV_BSV_LOG_FIXTURE_H
#define ZELD_TESTS_LIBBSV_BSV_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"

namespace bsvtest {

template <const log2_bin_outputs* Outputs>
class BinLogCtx : public ::testing::Test {
protected:
    void SetUp() override {
        log2_set_bin_outputs(Outputs);
        log2_set_record_hook(bsv_write_log);
        ctx_ = log2_ctx_create();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    }
    void TearDown() override {
        log2_exit(ctx_);
        log2_set_record_hook(nullptr);
        log2_set_bin_outputs(nullptr);
    }
    void rec(uint32_t level, const char* msg) { log2_print(ctx_, level, "tag", "f.cpp", 1, "do_cwd", "%s", msg); }
    log2_ctx* ctx_ = nullptr;
};

}  // namespace bsvtest

#endif  // ZELD_TESTS_LIBBSV_BSV_LOG_FIXTURE_H
