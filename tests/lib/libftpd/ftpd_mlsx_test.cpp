// The texts of machine-readable listings, the time argument of MFMT and
// MDTM, and the REST offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "libftpd/ftpd_mlsx.h"
#include "libftpd/ftpd_xfer.h"
#include "libvfs/vfs.h"

namespace {

// The size includes room for the terminator, so 40 gives at most 39 characters. The type and perm
// texts are passed in ready-made; size, time, mode and unique come from the stat.
std::string line_of(const vfs_stat& st, const char* type, const char* perm, const char* name, uint32_t facts,
                    size_t size = 512) {
    std::string out(size, '\0');
    ftp_mlsx_entry e{&st, type, perm, name};
    size_t n = ftp_mlsx_line(&e, facts, out.data(), out.size());
    out.resize(n);
    return out;
}

TEST(MlsxText, EntryLinesCarryTheChosenFactsInOrder) {
    vfs_stat st{};
    st.type = VFS_TYPE_FILE;
    st.mode = 0100644;
    st.size = 5368709120;       // beyond 32 bits
    st.mtime.sec = 1700000000;  // 2023-11-14 22:13:20 UTC
    st.dev = 0x803;
    st.ino = 0x1a2b;
    // The mode is written in octal without its type bits, so 0100644 becomes 0644. The unique fact
    // is the device and the inode in hex with a U between them: 0x803 and 0x1a2b give 803U1a2b.
    EXPECT_EQ(
        line_of(st, "file", "radfw", "big file.bin", FTP_FACTS_ALL),
        "type=file;size=5368709120;modify=20231114221320;perm=radfw;unix.mode=0644;unique=803U1a2b; big file.bin\r\n");
    EXPECT_EQ(line_of(st, "file", "r", "a", FTP_FACTS_DEFAULT),
              "type=file;size=5368709120;modify=20231114221320;perm=r; a\r\n");
    // The blank before the name stays even without facts, because it is what separates the facts
    // from the name.
    EXPECT_EQ(line_of(st, "file", "r", "a", 0), " a\r\n");

    // directories carry no size; set-id and sticky bits show in unix.mode
    st.type = VFS_TYPE_DIR;
    st.mode = 041777;
    // Size is asked for but left out for a directory, while the sticky bit stays in the mode:
    // 041777 loses only the type part 040000 and shows as 01777.
    EXPECT_EQ(line_of(st, "cdir", "el", ".", FTP_FACT_TYPE | FTP_FACT_SIZE | FTP_FACT_UNIX_MODE),
              "type=cdir;unix.mode=01777; .\r\n");
    // a cut line keeps its ending
    std::string cut = line_of(st, "dir", "el", std::string(100, 'n').c_str(), FTP_FACTS_ALL, 40);
    EXPECT_EQ(cut.size(), 39u);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\r\n");
}

// For a file, r comes from read access and a and w from write access; d and f depend on the parent
// directory, so a file with no access at all still gets "df" in a writable parent. For a
// directory, write access adds c, m and p. A read-only share leaves just r, or e and l.
TEST(MlsxText, PermLetters) {
    struct Case {
        bool dir;
        uint32_t access;
        bool parent_writable;
        bool readonly;
        const char* want;
    };
    const Case cases[] = {
        {false, FTP_ACC_R | FTP_ACC_W, true, false, "rawdf"},
        {false, FTP_ACC_R, false, false, "r"},
        {false, FTP_ACC_R | FTP_ACC_W, true, true, "r"},
        {false, 0, true, false, "df"},
        {true, FTP_ACC_R | FTP_ACC_W | FTP_ACC_X, true, false, "elcmpdf"},
        {true, FTP_ACC_R | FTP_ACC_X, false, false, "el"},
        {true, FTP_ACC_R | FTP_ACC_W | FTP_ACC_X, true, true, "el"},
        {true, FTP_ACC_R, false, false, ""},  // no search right: neither entered nor listed
    };
    for (const Case& c : cases) {
        // The function gets no size, so the buffer must hold the longest text: "elcmpdf" with its
        // terminator takes 8 bytes.
        char out[16];
        ftp_mlsx_perm(c.dir, c.access, c.parent_writable, c.readonly, out);
        EXPECT_STREQ(out, c.want) << c.dir << " " << c.access << " " << c.parent_writable << " " << c.readonly;
    }
}

TEST(MlsxText, OptsMlstAndFeatLine) {
    char text[128];
    // The names of all six facts are listed whatever the mask is; the star marks those switched
    // on, here the four of the default.
    ftp_mlst_feat_line(FTP_FACTS_DEFAULT, text, sizeof text);
    EXPECT_STREQ(text, "MLST type*;size*;modify*;perm*;unix.mode;unique;");

    struct Case {
        const char* list;
        uint32_t facts;
        const char* names;
    };
    // Names match whole and in either case, the last semicolon may be missing, and unknown or
    // empty items are skipped without failing the rest. The names come back in the fixed order of
    // the facts, not in that of the request: "UNIQUE;Unix.Mode" gives "unix.mode;unique;".
    const Case cases[] = {
        {"type;size;", FTP_FACT_TYPE | FTP_FACT_SIZE, "type;size;"},
        {"UNIQUE;Unix.Mode", FTP_FACT_UNIQUE | FTP_FACT_UNIX_MODE, "unix.mode;unique;"},
        {"type;bogus;;modify;", FTP_FACT_TYPE | FTP_FACT_MODIFY, "type;modify;"},
        {"", 0, ""},
        {"typo;sizes;", 0, ""},
    };
    for (const Case& c : cases) {
        uint32_t facts = ftp_mlst_opts_parse(c.list);
        EXPECT_EQ(facts, c.facts) << c.list;
        ftp_mlst_fact_names(facts, text, sizeof text);
        EXPECT_STREQ(text, c.names) << c.list;
    }
    ftp_mlst_feat_line(FTP_FACT_UNIQUE, text, sizeof text);
    EXPECT_STREQ(text, "MLST type;size;modify;perm;unix.mode;unique*;");
}

TEST(MlsxText, ModificationTimeArgument) {
    struct Case {
        const char* text;
        int ok;
        int64_t sec;
    };
    // The accepted form is exactly 14 digits, read as UTC, with an optional point that needs
    // digits after it. The fraction is dropped: "20231114221320.123" gives the same second as the
    // text without it.
    const Case cases[] = {
        {"20231114221320", 1, 1700000000}, {"19700101000000", 1, 0},  {"20231114221320.123", 1, 1700000000},
        {"20240229120000", 1, 1709208000},  // a leap day
        {"20230229120000", 0, 0},           // not a leap year
        {"20231301000000", 0, 0},           // month 13
        {"20231114246000", 0, 0},           // hour 24
        {"2023111422132", 0, 0},            // 13 digits
        {"20231114221320.", 0, 0},         {"20231114221320x", 0, 0}, {"2023-11-14 22:1", 0, 0},
    };
    for (const Case& c : cases) {
        int64_t sec = -1;
        EXPECT_EQ(ftp_mdtm_time_parse(c.text, std::string(c.text).size(), &sec), c.ok) << c.text;
        // The value is compared on success only; what a refused text leaves in sec is not fixed by
        // this test.
        if (c.ok) {
            EXPECT_EQ(sec, c.sec) << c.text;
        }
    }
}

TEST(RestOffset, OnlyWholeNonNegativeNumbers) {
    struct Case {
        const char* text;
        int ok;
        int64_t offset;
    };
    // The largest 64-bit value is taken and the next number is refused, so an overflow does not
    // wrap into a negative offset. Signs, leading blanks and trailing letters are refused as well.
    const Case cases[] = {
        {"0", 1, 0},
        {"100", 1, 100},
        {"5368709120", 1, 5368709120},  // beyond 32 bits
        {"9223372036854775807", 1, INT64_MAX},
        {"12.75", 1, 12},  // a fraction is cut off
        {"9223372036854775808", 0, 0},
        {"-1", 0, 0},
        {"abc", 0, 0},
        {"12abc", 0, 0},
        {" 12", 0, 0},
        {"+12", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects -7, so finding it afterwards proves that a refused text left the caller's
        // offset untouched.
        int64_t off = -7;
        // Streaming a null char pointer is undefined, hence the replacement text for the null row.
        EXPECT_EQ(ftp_rest_parse(c.text, &off), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(off, c.ok ? c.offset : -7) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
