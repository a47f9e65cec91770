/*
 * Fixes the contract of the numeric status codes: which codes exist, their texts, their mapping to
 * and from errno, and the error record that carries a code with a message. Code tables are
 * compared with lists written out here, so adding or removing a code needs a change in this place
 * too. Where a fallback or an assertion must also write to the log, the tests capture the log and
 * count matching lines. The last test covers the assertion macros on which such checks rest.
 */
#include "libpal/comm/verr.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "libpal/comm/pl_assert.h"
#include "lib/libpal/pal_log_capture.h"

namespace {

TEST(Verr, TableHoldsExactlyTheListedCodes) {
    std::set<int> want{0, 203, -600, -619, -901, -902};
    auto range = [&](int hi, int lo) {
        // Counts down and includes both ends, so range(-1, -13) adds 13 codes.
        for (int c = hi; c >= lo; --c) want.insert(c);
    };
    range(-1, -13);
    range(-18, -24);
    range(-26, -93);
    range(-95, -159);
    range(-200, -202);
    range(-225, -234);
    range(-250, -258);
    range(-300, -308);
    range(-350, -377);
    range(-400, -406);
    range(-436, -461);
    range(-464, -467);
    range(-608, -610);
    // Checks the list itself before it is used: 6 single codes and 252 from the ranges.
    ASSERT_EQ(want.size(), 258u);

    std::set<int> seen;
    for (size_t i = 0; i < verr_table_count(); ++i) {
        int code;
        const char* msg;
        ASSERT_EQ(verr_table_row(i, &code, &msg), 0);
        // insert reports false if the code is already there, which would mean two rows for one
        // code.
        EXPECT_TRUE(seen.insert(code).second) << "duplicate " << code;
        size_t len = std::strlen(msg);
        ASSERT_GT(len, 1u) << code;
        EXPECT_EQ(msg[len - 1], '.') << code;
        EXPECT_STREQ(verr2str(code), msg);
    }
    // Comparing whole sets finds missing codes as well as unexpected ones.
    EXPECT_EQ(seen, want);
    // The count is the first index past the end. It must be refused before the null outputs are
    // written to.
    EXPECT_EQ(verr_table_row(verr_table_count(), nullptr, nullptr), -1);
}

TEST(Verr, MessagesOfProducedCodes) {
    struct row {
        int code;
        const char* msg;
    };
    const row rows[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-2, "Invalid parameter."},
        {-12, "The request function is not implemented."},
        {-37, "Not supported."},
        {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
        {-102, "File not found."},
        {-225, "Internal error - this should never happen."},
        {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
        {-461, "Connection refused."},
        {-608, "Bad executable."},
    };
    for (const auto& r : rows) EXPECT_STREQ(verr2str(r.code), r.msg) << r.code;
}

TEST(Verr, UnknownCodeGivesFallbackWithOneLogLine) {
    pal_log_capture cap;
    EXPECT_STREQ(verr2str(12345), "Invalid error code");
    EXPECT_EQ(cap.count("Invalid errno=12345 (0x3039)"), 1);
    EXPECT_EQ(cap.level_of("Invalid errno=12345"), static_cast<int>(LOG2_DBG));
    // -94 lies in the gap between the ranges that end at -93 and begin at -95.
    EXPECT_EQ(verr_is_known(-94), 0);
    EXPECT_EQ(verr_is_known(203), 1);
}

TEST(Verr, SystemErrorMapping) {
    struct row {
        int eno;
        int code;
    };
    // Several errno values share a code, such as EINVAL and ERANGE with -2, so the mapping cannot
    // be undone exactly.
    const row forward[] = {{0, 0},           {EINVAL, -2},         {ERANGE, -2},        {EBADF, -4},
                           {ENOMEM, -8},     {ENOSYS, -37},        {EPERM, -38},        {EACCES, -38},
                           {ETIMEDOUT, -40}, {EAGAIN, -52},        {ENOENT, -102},      {ENODEV, -102},
                           {ENOTDIR, -103},  {EEXIST, -105},       {ENOTEMPTY, -125},   {ENOSPC, -152},
                           {EDQUOT, -152},   {EIO, -250},          {ENXIO, -258},       {EPIPE, -301},
                           {EADDRINUSE, -448}, {ECONNRESET, -454}, {ECONNREFUSED, -461}, {EPROTO, -466},
                           {ENOEXEC, -608}};
    for (const auto& r : forward) EXPECT_EQ(os_verr_get(r.eno), r.code) << "errno " << r.eno;

    // Gives one errno for each code. EACCES becomes -38 and comes back as EPERM.
    const row reverse[] = {{0, 0},           {EINVAL, -2},  {EPERM, -38},        {ENOENT, -102},
                           {ENOSPC, -152},   {ESRCH, -50},  {E2BIG, -42},        {EOPNOTSUPP, -37},
                           {EPERM, -1},      {ENXIO, -252}, {ENXIO, -258},       {EMFILE, -106},
                           {ECONNRESET, -454}};
    for (const auto& r : reverse) EXPECT_EQ(verr_2_posix(r.code), r.eno) << "code " << r.code;
}

TEST(Verr, UnmappedNumbersAndCodesLog) {
    pal_log_capture cap;
    EXPECT_EQ(os_verr_get(EHWPOISON), -1);
    EXPECT_EQ(cap.count("unkown eno=" + std::to_string(EHWPOISON)), 1);
    // Here EPERM is the proper mapping of -1 and nothing is logged. For -70 the same value is only
    // the fallback, and the log line is what tells the two apart.
    EXPECT_EQ(verr_2_posix(-1), EPERM);
    EXPECT_EQ(cap.count("unkown verrno"), 0);
    EXPECT_EQ(verr_2_posix(-70), EPERM);
    EXPECT_EQ(cap.count("unkown verrno = -70"), 1);
    EXPECT_EQ(cap.level_of("unkown verrno"), static_cast<int>(LOG2_WARN));

    // Cleared first, so that ENOENT can only come from the call.
    errno = 0;
    verr_set_errno(-102);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Verr, ErrnoTexts) {
    char buf[128];
    EXPECT_STREQ(os_errno_str(0, buf, sizeof buf), "ok");
    EXPECT_STREQ(os_errno_str(ENOENT, buf, sizeof buf), strerror(ENOENT));
    char small[5];
    // Five bytes hold four characters and the terminator, so the text is cut and still ends
    // properly.
    EXPECT_STREQ(os_errno_str(ENOENT, small, sizeof small), std::string(strerror(ENOENT)).substr(0, 4).c_str());

    errno = EACCES;
    EXPECT_STREQ(os_last_error_str(), strerror(EACCES));
    EXPECT_EQ(errno, EACCES);  // left unchanged for the caller
    errno = 0;
    EXPECT_STREQ(os_last_error_str(), "ok");
}

TEST(Verr, RecordMessagesAndCopies) {
    verr_info e;
    verr_set(&e, "a.cpp", 12, "fn", -102, nullptr);
    EXPECT_STREQ(e.msg, "");
    // The record has no message of its own, so the general text for its code is returned.
    EXPECT_STREQ(verr_info_str(&e), "File not found.");
    EXPECT_EQ(e.line, 12u);
    EXPECT_STREQ(e.func, "fn");

    VERR_SET_SYS(&e, -38, "Permission denied", "open %s failed", "/x");
    EXPECT_EQ(e.code, -38);
    // The system text follows the formatted one after a colon and a space.
    EXPECT_STREQ(verr_info_str(&e), "open /x failed: Permission denied");

    std::string longtext(5000, 'x');
    VERR_SET(&e, -2, "%s", longtext.c_str());
    // The message stops at 4095 characters, however long the formatted text is.
    EXPECT_EQ(std::strlen(e.msg), 4095u);
    VERR_SET_SYS(&e, -2, "tail", "%s", longtext.c_str());
    // Adding the system text must not go past that limit either.
    EXPECT_EQ(std::strlen(e.msg), 4095u);

    verr_info copy;
    verr_info_copy(&copy, &e);
    EXPECT_EQ(copy.code, -2);
    EXPECT_STREQ(copy.msg, e.msg);
    // Compares pointers, not text: the copy shares the file name, which must outlive both records.
    EXPECT_EQ(copy.file, e.file);
    verr_info_copy(&copy, &copy);  // same record: nothing happens
    EXPECT_EQ(copy.code, -2);
    // A null record is accepted and ignored; the check is that the call returns.
    verr_set(nullptr, "f", 1, "g", -1, "ignored");
}

// PL_ASSERT makes the function around it return the given value, so it needs a function of its own
// to be tested.
int asserting(int v) {
    PL_ASSERT(v > 0, -1);
    return v;
}

TEST(PlAssert, LogsConditionAndStackNoteAndReturns) {
    pal_log_capture cap;
    EXPECT_EQ(asserting(3), 3);
    // A condition that holds writes nothing; the failing call below must log the condition's
    // source text and the stack note once each.
    EXPECT_EQ(cap.count("assert failed"), 0);
    EXPECT_EQ(asserting(0), -1);
    EXPECT_EQ(cap.count("expr[v > 0]: assert failed\n"), 1);
    EXPECT_EQ(cap.count("[release no stack info]\n"), 1);
    EXPECT_EQ(cap.level_of("release no stack info"), static_cast<int>(LOG2_ERR));
    // PL_CHECK yields the result as a value and does not leave the function, so it can stand
    // inside an expression.
    EXPECT_FALSE(PL_CHECK(1 == 2));
    EXPECT_EQ(cap.count("expr[1 == 2]: assert failed"), 1);
}

}  // namespace
