// The transfer log's line: the xferlog fields from a transfer's facts.
#include "libftpd/ftpd_xferlog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The record keeps the pointers and copies no text, so the strings must outlive it. The third
// number of the date is the weekday, counted from 0 for Sunday.
ftp_xferlog_rec rec_of(const char* host, const char* path, const char* user) {
    ftp_xferlog_rec r{};
    r.end = os_date_time{2027, 1, 0, 3, 7, 4, 9, 0};  // Sunday 3 January 2027, 07:04:09
    r.elapsed_ms = 2400;
    r.host = host;
    r.bytes = 1048576;
    r.path = path;
    r.user = user;
    r.complete = true;
    return r;
}

std::string line_of(const ftp_xferlog_rec& r) {
    char out[4096];
    const size_t n = ftp_xferlog_format(&r, out, sizeof out);
    return std::string(out, n);
}

TEST(XferLog, FieldsOfEachKindOfTransfer) {
    struct row {
        const char* name;
        // The lambdas capture nothing, which lets them convert to this plain function pointer.
        void (*change)(ftp_xferlog_rec*);
        const char* want;
    };
    // Each row changes one base record. The single letters are b or a for binary or ascii, o or i
    // for download or upload, r or a for a real or anonymous user, and at the end c or i for
    // complete or incomplete.
    const row rows[] = {
        {"download", [](ftp_xferlog_rec*) {},
         "Sun Jan  3 07:04:09 2027 2 127.0.0.1 1048576 /pub/a.bin b _ o r alice ftp 0 * c\n"},
        {"aborted ascii upload of an anonymous session",
         [](ftp_xferlog_rec* r) {
             r->upload = true;
             r->ascii = true;
             r->anonymous = true;
             r->complete = false;
             r->user = "anonymous";
             r->bytes = 0;
         },
         "Sun Jan  3 07:04:09 2027 2 127.0.0.1 0 /pub/a.bin a _ i a anonymous ftp 0 * i\n"},
        {"short transfer counts one second, later ones are rounded",
         [](ftp_xferlog_rec* r) { r->elapsed_ms = 3; },
         "Sun Jan  3 07:04:09 2027 1 127.0.0.1 1048576 /pub/a.bin b _ o r alice ftp 0 * c\n"},
        {"IPv6 address without brackets, a late date",
         [](ftp_xferlog_rec* r) {
             r->host = "[2001:db8::7]";
             // The weekday is printed from its field, 6 for Sat, and is not worked out from the
             // date. The 62600 ms below round to 63 seconds.
             r->end = os_date_time{2026, 12, 6, 31, 23, 59, 58, 0};
             r->elapsed_ms = 62600;
         },
         "Sat Dec 31 23:59:58 2026 63 2001:db8::7 1048576 /pub/a.bin b _ o r alice ftp 0 * c\n"},
        {"blanks and control characters of client names",
         [](ftp_xferlog_rec* r) {
             // Fields are separated by blanks and records by newlines, so either one in a name
             // would break the line apart. A blank becomes an underscore and a control character
             // its hex escape.
             r->path = "/my file\n123.txt";
             r->user = "a\tb c";
         },
         "Sun Jan  3 07:04:09 2027 2 127.0.0.1 1048576 /my_file\\x0a123.txt b _ o r a\\x09b_c ftp 0 * c\n"},
        {"empty names still fill their fields",
         [](ftp_xferlog_rec* r) {
             r->path = "";
             r->user = nullptr;
             r->host = nullptr;
         },
         "Sun Jan  3 07:04:09 2027 2 0.0.0.0 1048576 _ b _ o r _ ftp 0 * c\n"},
    };
    for (const row& t : rows) {
        ftp_xferlog_rec r = rec_of("127.0.0.1", "/pub/a.bin", "alice");
        t.change(&r);
        EXPECT_EQ(line_of(r), t.want) << t.name;
    }
}

TEST(XferLog, LongPathIsCutToOneLine) {
    // With 5001 characters the path alone is longer than the 4096 bytes of the buffer in line_of.
    const std::string path = "/" + std::string(5000, 'x');
    ftp_xferlog_rec r = rec_of("127.0.0.1", path.c_str(), "alice");
    const std::string line = line_of(r);
    ASSERT_FALSE(line.empty());
    EXPECT_LT(line.size(), 4096u);
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so the cut record is still one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    char tiny[40];
    const size_t n = ftp_xferlog_format(&r, tiny, sizeof tiny);
    // Even 40 bytes are filled to 39 characters and the terminator, with the newline kept as the
    // last character.
    EXPECT_EQ(n, sizeof tiny - 1);
    EXPECT_EQ(tiny[n - 1], '\n');
}

}  // namespace
