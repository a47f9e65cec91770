// Conversion between system error numbers and status codes, and the texts
// of system errors.
#include <errno.h>
#include <string.h>

#include <cstdio>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_util.h"

namespace {

// Converts between errno values and the project's negative status codes, and turns system errors
// into text. One table serves both directions: os_verr_get searches it by errno, verr_2_posix
// searches it by code after a short table of overrides. Both searches stop at the first match, so
// the order of rows is part of the behaviour. The text functions write to a caller's buffer or to
// one kept per thread.
struct errno_row {
    int eno;
    int code;
};

// Where several numbers share a code, the first one listed is the one the
// reverse mapping gives back.
constexpr errno_row kErrnoMap[] = {
    {EINVAL, -2},
    {EDOM, -2},
    {ERANGE, -2},
    {EBADF, -4},
    {EFAULT, -6},
    {ENOMEM, -8},
    {ENOTTY, -36},
    {ENOSYS, -37},
    {EPERM, -38},
    {EACCES, -38},
    {EINTR, -39},
    {ETIMEDOUT, -40},
    {E2BIG, -42},
    {EOVERFLOW, -42},
    {ESRCH, -50},
    {ECHILD, -50},
    {EAGAIN, -52},
    {EILSEQ, -58},
    {ENOENT, -102},
    {ENODEV, -102},
    {ENOTDIR, -103},
    {EEXIST, -105},
    {EMFILE, -106},
    {ENFILE, -106},
    {ESPIPE, -109},
    {EROFS, -113},
    {ETXTBSY, -114},
    {ENOLCK, -115},
    {EXDEV, -119},
    {ENAMETOOLONG, -120},
    {ENOTEMPTY, -125},
    {EISDIR, -127},
    {EFBIG, -128},
    {EBUSY, -138},
    {ENOSPC, -152},
    {EDQUOT, -152},
    {ELOOP, -156},
    {EIO, -250},
    {ENXIO, -258},
    {EPIPE, -301},
    {EDEADLK, -365},
    {EINPROGRESS, -436},
    {EALREADY, -437},
    {ENOTSOCK, -438},
    {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},
    {EPROTOTYPE, -441},
    {ENOPROTOOPT, -442},
    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {EOPNOTSUPP, -445},
    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450},
    {ENETUNREACH, -451},
    {ENETRESET, -452},
    {ECONNABORTED, -453},
    {ECONNRESET, -454},
    {ENOBUFS, -455},
    {EISCONN, -456},
    {ENOTCONN, -457},
    {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},
    {ECONNREFUSED, -461},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {EPROTO, -466},
    {ENOEXEC, -608},
};

// Reverse-only rows, looked at before the table above.
constexpr errno_row kReverseExtra[] = {
    {EPERM, -1},
    {EOPNOTSUPP, -37},
    {ENXIO, -252},
};

}  // namespace

// The round trip can lose detail: EACCES gives -38, and -38 turns back into EPERM, the first row
// with that code. An unlisted number is logged and becomes -1.
int os_verr_get(int os_errno) {
    if (os_errno == 0) return 0;
    for (const auto& r : kErrnoMap)
        if (r.eno == os_errno) return r.code;
    ZL_LOG(LOG2_WARN, "pal", "unkown eno=%d\n", os_errno);
    return -1;
}

int verr_2_posix(int code) {
    if (code == 0) return 0;
    // These rows win over the main table: -37 gives EOPNOTSUPP here, although the main table pairs
    // it with ENOSYS.
    for (const auto& r : kReverseExtra)
        if (r.code == code) return r.eno;
    for (const auto& r : kErrnoMap)
        if (r.code == code) return r.eno;
    ZL_LOG(LOG2_WARN, "pal", "unkown verrno = %d\n", code);
    return EPERM;
}

void verr_set_errno(int code) {
    // The conversion may write a log record, which can change errno, so the result is held and
    // assigned last.
    int e = verr_2_posix(code);
    errno = e;
}

const char* os_errno_str(int os_errno, char* buf, size_t size) {
    if (!buf || size == 0) return "";
    if (os_errno == 0) {
        str_lcpy(buf, "ok", size);
        return buf;
    }
    char tmp[256];
    // GNU strerror_r may return a static text instead of filling tmp
    const char* text = strerror_r(os_errno, tmp, sizeof tmp);
    // Copying covers both cases, a text in tmp and a static one.
    str_lcpy(buf, text ? text : "", size);
    str_trim(buf);
    if (!buf[0])
        std::snprintf(buf, size, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(os_errno),
                      static_cast<unsigned>(os_errno));
    return buf;
}

const char* os_last_error_str() {
    // The lookup may disturb errno; restoring it lets the caller still examine the error after
    // fetching its text.
    int saved = errno;
    // The text stays valid until the same thread calls again.
    thread_local char buf[256];
    os_errno_str(saved, buf, sizeof buf);
    errno = saved;
    return buf;
}
