// Path resolution of the FTP session: which arguments count as absolute and
// how relative ones are joined to the current directory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_session.h"
#include "libvfs/vfs.h"

TEST(FtpPath, AbsoluteForms)
{
    struct Case {
        const char* path;
        int abs;
    } cases[] = {
        {"/etc", 1},       {"\\x", 1},          {"~", 1},          {"~/x", 1},
        {"C:", 1},         {"z:\\dir", 1},      {"file://h/x", 1}, {"a:\\\\b", 1},
        {"dir/x", 0},      {"..", 0},           {".", 0},          {"", 0},
        {"1:x", 0},        {"a:b", 1},          {"ab:\\c", 0},     {"x~", 0},
        {"sub:/x", 0},     {"name with/ //", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ftp_path_is_abs(c.path), c.abs) << c.path;
    EXPECT_EQ(ftp_path_is_abs(nullptr), 0);
}

TEST(FtpPath, JoinAgainstCurrentDirectory)
{
    auto ctx = std::make_unique<ftp_session>();
    ctx->mount = vfs_mount("\\", nullptr);
    ASSERT_NE(ctx->mount, nullptr);
    strcpy(ctx->cdir, "/srv/data");

    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"f.txt", "/srv/data/f.txt"},
        {"sub/g", "/srv/data/sub/g"},
        {".", "/srv/data"},
        {"..", "/srv"},
        {"/abs/path", "/abs/path"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ftp_get_apath(ctx.get(), c.path), c.want) << c.path;

    // an absolute argument is handed back as it is, not copied
    const char* abs = "/x/y";
    EXPECT_EQ(ftp_get_apath(ctx.get(), abs), abs);
    // a relative one lands in the session's buffer
    EXPECT_EQ(ftp_get_apath(ctx.get(), "z"), ctx->apath);
    EXPECT_EQ(vfs_umount(ctx->mount), 0);
}
