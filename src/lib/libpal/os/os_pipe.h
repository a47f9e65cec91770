// Named-pipe pairs: the local transport of the debug shell.
//
// A pipe called N is two first-in-first-out special files in the pipe
// directory D (os_name_pipe_dir_set; /run/zeld unless set): D/N_0 carries
// bytes from client to server, D/N_1 from server to client. The server
// creates the files (owner read and write only) and waits for one client;
// both sides open N_0 first and N_1 second so that they meet without
// deadlock. The special files stay after closing.
//
// Names are plain file names: an empty name or one holding "/" is refused.
// The server makes D when it is missing (mode 0700) and works only in a D
// that is its own user's and that nobody else may write in, so that no
// other user can put, swap or remove a file in the pipes' place; the files
// are opened beneath D's descriptor, never through a symlink, and kept
// only when they are FIFOs of this user (the client also takes D's
// owner's and root's, in a D that no group or other user may write).
//
// Thread safety: a record belongs to one thread at a time, except that one
// thread may read while another writes. The open and connect calls block
// until the other side has opened its end. The directory is set at start,
// before pipes are opened.
#ifndef ZELD_LIBPAL_OS_OS_PIPE_H
#define ZELD_LIBPAL_OS_OS_PIPE_H

#include <cstddef>
#include <string>

// The pipe directory when none was set.
constexpr const char* OS_NAME_PIPE_DIR_DEFAULT = "/run/zeld";

struct os_name_pipe_srv;
struct os_name_pipe_cli;

// Sets the directory of the pipes opened from now on (an absolute path;
// trailing "/" dropped). 0, or -1 (errno EINVAL) for an empty or relative
// path.
[[nodiscard]] int os_name_pipe_dir_set(const char* dir);
// The directory of the pipes.
std::string os_name_pipe_dir();

// Creates (or reuses) both special files in the pipe directory (made when
// missing) and keeps the directory open; no pipe is open yet. Null on
// failure (errno tells why; a refused directory is logged).
[[nodiscard]] os_name_pipe_srv* os_name_pipe_srv_open(const char* name);
// Opens N_0 for reading (blocks until a client opens it for writing), then
// N_1 for writing. 0, or -1 ("open [%s] error: " logged; a half-opened pair
// is closed again).
[[nodiscard]] int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv);
// True when connected; when not, first tries os_name_pipe_srv_wait_connect.
[[nodiscard]] bool os_name_pipe_srv_is_connected(os_name_pipe_srv* srv);
// Plain read from N_0 / write to N_1; the system's result (read 0: the
// client closed its end). -1 when not connected.
[[nodiscard]] long os_name_pipe_srv_read(os_name_pipe_srv* srv, void* buf, size_t len);
[[nodiscard]] long os_name_pipe_srv_write(os_name_pipe_srv* srv, const void* buf, size_t len);
// Closes both descriptors (the record stays usable for the next
// os_name_pipe_srv_wait_connect).
void os_name_pipe_srv_disconnect(os_name_pipe_srv* srv);
// Ends the conversation with the current client: closes the write end (the
// client reads the end of input), then waits up to ms milliseconds for the
// client to close its end (what it still sends is dropped) and closes the
// read end. Without the wait, the next os_name_pipe_srv_wait_connect would
// meet the same client again.
void os_name_pipe_srv_hangup(os_name_pipe_srv* srv, int ms);
// Closes both descriptors and frees the record. Null is ignored.
void os_name_pipe_srv_close(os_name_pipe_srv* srv);
// Wakes the thread that serves srv from another thread: a thread blocked in
// os_name_pipe_srv_wait_connect gets a connection, one blocked in a read
// gets a line feed and then end of input. Never blocks. 0 when the wake-up
// was delivered, -1 when nobody waited on the pipe (try again later).
[[nodiscard]] int os_name_pipe_srv_wake(os_name_pipe_srv* srv);

// Opens N_0 for writing, then N_1 for reading. Null on failure ("open [%s]
// error: " logged, what was opened closed again).
[[nodiscard]] os_name_pipe_cli* os_name_pipe_cli_open(const char* name);
[[nodiscard]] long os_name_pipe_cli_write(os_name_pipe_cli* cli, const void* buf, size_t len);
[[nodiscard]] long os_name_pipe_cli_read(os_name_pipe_cli* cli, void* buf, size_t len);
// Waits up to ms milliseconds (negative: no limit) until a read will not
// block. 1 ready (data or the server's end closed), 0 time-out, -1 error.
[[nodiscard]] int os_name_pipe_cli_wait_read(os_name_pipe_cli* cli, int ms);
// Closes both descriptors and frees the record. Null is ignored.
void os_name_pipe_cli_close(os_name_pipe_cli* cli);

#endif  // ZELD_LIBPAL_OS_OS_PIPE_H
