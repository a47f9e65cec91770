// Shared fixture of the VFS tests: a scratch directory, small file helpers and
// streams to send files into.
#ifndef ZELD_TESTS_LIBVFS_VFS_FIXTURE_H
#define ZELD_TESTS_LIBVFS_VFS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libnet/net.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_socket.h"
#include "libvfs/vfs.h"

namespace vfstest {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "zlvfs.XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        if (p) path_ = p;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Deterministic content of n bytes.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A socket stream (one end of a connected local pair) for the sends of the
// tests; the test reads the other end, `peer`, itself.
class SendPair {
public:
    explicit SendPair(int timeout_ms) {
        os_socket_t s[2] = {};
        if (os_socket_pair(OS_SOCKET_TYPE_TCP, s) != 1) {
            ADD_FAILURE() << "socket pair: " << std::strerror(errno);
            return;
        }
        ours_ = s[0];
        peer_ = s[1];
        net_sock_attach(&out, ours_, timeout_ms);
    }
    ~SendPair() {
        if (ours_ != 0) (void)os_socket_exit(ours_);
        if (peer_ != 0) (void)os_socket_exit(peer_);
    }
    SendPair(const SendPair&) = delete;
    SendPair& operator=(const SendPair&) = delete;

    // Reads what the peer end receives until `n` bytes came or nothing
    // more came for `quiet_ms`.
    std::string take(size_t n, int quiet_ms = 2000) {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            int r = os_socket_recv(peer_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) {
                got.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (os_socket_wait(peer_, OS_SOCKET_WAIT_READ, quiet_ms) <= 0) break;
            if (os_socket_peek(peer_, buf, 1) == 0) break;  // closed
        }
        return got;
    }
    // Closes the reading end: the next writes of the stream fail.
    void hang_up() {
        (void)os_socket_exit(peer_);
        peer_ = 0;
    }

    net out{};

private:
    os_socket_t ours_ = 0;
    os_socket_t peer_ = 0;
};

// A transport that is not the plain socket's and that keeps what is written
// through it: a stream with it stands for a TLS stream, into which a file
// can only be copied.
struct KeepTransport {
    static inline std::string kept;
    static int write(net*, const void* buf, int len) {
        kept.append(static_cast<const char*>(buf), static_cast<size_t>(len));
        return len;
    }
    static int read(net*, void*, int) { return -1; }
    static bool pending(const net*) { return false; }
    static constexpr net_transport table{"keep", read, write, pending, nullptr};
};

inline unsigned perm_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

// A local-driver mount of the host's whole tree ("\\") beside a scratch
// directory; p("a/b") is a path inside that directory.
class HostMount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        verr_info err{};
        m_ = vfs_mount("\\", &err);
        ASSERT_NE(m_, nullptr) << verr_info_str(&err);
    }
    void TearDown() override {
        if (m_) {
            EXPECT_EQ(vfs_umount(m_), 0);
        }
    }
    std::string p(const std::string& rel) const { return dir_ / rel; }
    ScratchDir dir_;
    vfs_mnt* m_ = nullptr;
};

}  // namespace vfstest

#endif  // ZELD_TESTS_LIBVFS_VFS_FIXTURE_H
