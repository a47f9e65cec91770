// The upload hook: a program ("zeld:upload_hook") run after every complete
// upload with four arguments, the user name, the file's path as the session
// sees it, its size in bytes and the client's address:
//
//   /usr/local/bin/on-upload alice /incoming/a.txt 1048576 127.0.0.1
//
// It is started without a shell (os_spawn: a clean environment, standard
// input and output on /dev/null, a process group of its own) as the account
// zeld serves as, by a worker thread of its own: uploads only put a job in
// a queue and never wait for the program. At most FTP_HOOK_QUEUE_MAX jobs
// wait (a job beyond them is dropped with a warning) and at most
// FTP_HOOK_RUN_MAX programs run at once. Each one's exit status and time are
// logged; one that runs longer than "zeld:upload_hook_timeout" is killed
// with its process group.
//
// Thread safety: ftpd_hook_start and ftpd_hook_stop run on the main thread
// (FTP service start and stop); ftp_upload_hook and ftpd_hook_queue may be
// called from any session thread.
#ifndef ZELD_LIBFTPD_FTPD_HOOK_H
#define ZELD_LIBFTPD_FTPD_HOOK_H

#include <cstddef>
#include <cstdint>

struct ftp_session;

// Jobs that may wait, and programs that may run at once.
constexpr size_t FTP_HOOK_QUEUE_MAX = 64;
constexpr size_t FTP_HOOK_RUN_MAX = 4;

// Sets the program (null or "": no hook) and its time-out (ms, at least
// 1000). The worker starts with the first job. 0, or -1 after logging when
// the program is not an absolute path.
[[nodiscard]] int ftpd_hook_start(const char* program, int timeout_ms);
// Drops the jobs still waiting, kills the programs still running and ends
// the worker.
void ftpd_hook_stop();
// True when a hook is set.
[[nodiscard]] bool ftp_upload_hook_on();
// Queues the hook for a complete upload of the session: `path` as the
// session sees it, `size` the file's size.
void ftp_upload_hook(const ftp_session* ctx, const char* path, int64_t size);
// Queues one job. False when no hook is set, the queue is full (logged) or
// the worker cannot start (logged).
bool ftpd_hook_queue(const char* user, const char* path, int64_t size, const char* addr);
// Jobs waiting and programs running; for tests.
[[nodiscard]] size_t ftpd_hook_pending();

#endif  // ZELD_LIBFTPD_FTPD_HOOK_H
