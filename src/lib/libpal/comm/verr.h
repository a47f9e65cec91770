// Status codes, their messages and the error record handed from callee to
// caller.
//
// Platform operations report signed status codes: 0 success, negative
// failure (203 is the one positive code). verr2str() gives the fixed message
// of a code; os_verr_get() and verr_2_posix() convert between system error
// numbers and codes; verr_info carries the place, code and a free message of
// a failure.
//
// Thread safety: the tables are constant and every function may be called
// from any thread. A verr_info record belongs to whoever passed it in.
#ifndef ZELD_LIBPAL_COMM_VERR_H
#define ZELD_LIBPAL_COMM_VERR_H

#include <cstddef>
#include <cstdint>

// Codes the system produces or tests for by name. The full table has more
// rows; every code in it has a message.
constexpr int VERR_OK = 0;
constexpr int VERR_GENERAL_FAILURE = -1;
constexpr int VERR_INVALID_PARAMETER = -2;
constexpr int VERR_INVALID_HANDLE = -4;
constexpr int VERR_INVALID_POINTER = -6;
constexpr int VERR_NO_MEMORY = -8;
constexpr int VERR_NOT_IMPLEMENTED = -12;
constexpr int VERR_INVALID_FUNCTION = -36;
constexpr int VERR_NOT_SUPPORTED = -37;
constexpr int VERR_ACCESS_DENIED = -38;
constexpr int VERR_INTERRUPTED = -39;
constexpr int VERR_TIMEOUT = -40;
constexpr int VERR_BUFFER_OVERFLOW = -41;
constexpr int VERR_TOO_MUCH_DATA = -42;
constexpr int VERR_MAX_PROCS_REACHED = -44;
constexpr int VERR_PROCESS_NOT_FOUND = -50;
constexpr int VERR_TRY_AGAIN = -52;
constexpr int VERR_NO_TRANSLATION = -58;
constexpr int VERR_CANCELLED = -70;
constexpr int VERR_NOT_FOUND = -78;
constexpr int VERR_INVALID_STATE = -79;
constexpr int VERR_ALREADY_EXISTS = -105;  // same code as VERR_FILE_EXISTS
constexpr int VERR_FILE_NOT_FOUND = -102;
constexpr int VERR_PATH_NOT_FOUND = -103;
constexpr int VERR_FILE_EXISTS = -105;
constexpr int VERR_TOO_MANY_OPEN_FILES = -106;
constexpr int VERR_SEEK_ON_DEVICE = -109;
constexpr int VERR_EOF = -110;
constexpr int VERR_WRITE_PROTECT = -113;
constexpr int VERR_SHARING_VIOLATION = -114;
constexpr int VERR_FILE_LOCK_FAILED = -115;
constexpr int VERR_NOT_SAME_DEVICE = -119;
constexpr int VERR_FILENAME_TOO_LONG = -120;
constexpr int VERR_DIR_NOT_EMPTY = -125;
constexpr int VERR_IS_A_DIRECTORY = -127;
constexpr int VERR_FILE_TOO_BIG = -128;
constexpr int VERR_RESOURCE_BUSY = -138;
constexpr int VERR_DISK_FULL = -152;
constexpr int VERR_TOO_MANY_SYMLINKS = -156;
constexpr int VERR_NO_MORE_FILES = -201;
constexpr int VERR_INTERNAL_ERROR = -225;
constexpr int VERR_DEV_IO_ERROR = -250;
constexpr int VERR_DEV_IO_NOT_READY = -252;
constexpr int VERR_DEV_IO_NO_DEVICE = -258;
constexpr int VERR_BROKEN_PIPE = -301;
constexpr int VERR_DEADLOCK = -365;
constexpr int VERR_NET_IN_PROGRESS = -436;
constexpr int VERR_NET_ALREADY_IN_PROGRESS = -437;
constexpr int VERR_NET_NOT_SOCKET = -438;
constexpr int VERR_NET_MSG_SIZE = -440;
constexpr int VERR_NET_OPERATION_NOT_SUPPORTED = -445;
constexpr int VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED = -447;
constexpr int VERR_NET_ADDRESS_IN_USE = -448;
constexpr int VERR_NET_ADDRESS_NOT_AVAILABLE = -449;
constexpr int VERR_NET_DOWN = -450;
constexpr int VERR_NET_UNREACHABLE = -451;
constexpr int VERR_NET_CONNECTION_ABORTED = -453;
constexpr int VERR_NET_CONNECTION_RESET_BY_PEER = -454;
constexpr int VERR_NET_NO_BUFFER_SPACE = -455;
constexpr int VERR_NET_ALREADY_CONNECTED = -456;
constexpr int VERR_NET_NOT_CONNECTED = -457;
constexpr int VERR_NET_SHUTDOWN = -458;
constexpr int VERR_NET_CONNECTION_REFUSED = -461;
constexpr int VERR_NET_HOST_DOWN = -464;
constexpr int VERR_NET_HOST_UNREACHABLE = -465;
constexpr int VERR_NET_PROTOCOL_ERROR = -466;
constexpr int VERR_BAD_EXE_FORMAT = -608;

// Size of the message buffer of an error record (at most 4095 characters).
constexpr size_t VERR_MSG_SIZE = 4096;

// Error record filled by a callee for its caller. file and func point at
// static texts (__FILE__, __func__).
struct verr_info {
    const char* file;
    const char* func;
    uint32_t line;
    int code;
    char msg[VERR_MSG_SIZE];
};

// The message of a code. An unknown code logs "Invalid errno=%d (0x%x)" at
// debug level and gives "Invalid error code". Never null.
const char* verr2str(int code);

// 1 when the code has a row in the message table, else 0 (no log line).
[[nodiscard]] int verr_is_known(int code);

// Number of rows of the message table and row n (code and message); used by
// listings and tests. Returns 0 and fills the outputs, -1 past the end.
size_t verr_table_count();
[[nodiscard]] int verr_table_row(size_t n, int* code, const char** msg);

// System error number -> code. 0 gives 0; an unmapped number logs
// "unkown eno=%d" at warning level and gives -1.
[[nodiscard]] int os_verr_get(int os_errno);

// Code -> system error number. 0 gives 0; -1 gives EPERM silently; an
// unmapped code logs "unkown verrno = %d" at warning level and gives EPERM.
[[nodiscard]] int verr_2_posix(int code);

// Sets the calling thread's errno to verr_2_posix(code).
void verr_set_errno(int code);

// Text of a system error number: "ok" for 0, else the system's description
// copied into buf (cut at size, trailing blanks trimmed), or "unkown
// os_errno=%u (0x%x)" when the system has none. Returns buf.
const char* os_errno_str(int os_errno, char* buf, size_t size);

// Same for the calling thread's current errno, in a per-thread buffer valid
// until the thread's next call. Leaves errno unchanged.
const char* os_last_error_str();

// Fills file, line, func and code; msg is the formatted text (cut at 4095
// characters) or empty without a format. A null record is ignored.
void verr_set(verr_info* e, const char* file, uint32_t line, const char* func, int code, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// As verr_set, then appends ": " and sys_text (all within the buffer).
void verr_set_sys(verr_info* e, const char* file, uint32_t line, const char* func, int code, const char* sys_text,
                  const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// Clears the record to success with an empty message.
void verr_clear(verr_info* e);

// The record's message when not empty, else verr2str(code).
const char* verr_info_str(const verr_info* e);

// Copies all fields; nothing when dst and src are the same record or either
// is null.
void verr_info_copy(verr_info* dst, const verr_info* src);

// Convenience: fill a record at the calling place.
#define VERR_SET(e, code, ...) ::verr_set((e), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define VERR_SET_SYS(e, code, sys, ...) ::verr_set_sys((e), __FILE__, __LINE__, __func__, (code), (sys), __VA_ARGS__)

#endif  // ZELD_LIBPAL_COMM_VERR_H
