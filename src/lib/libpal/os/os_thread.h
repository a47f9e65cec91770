// Named threads, the thread-name registry and events (condition waits).
// Locks are not made here: the code's one lock type is std::mutex.
//
// A thread started by os_thread_init registers its name for log lines,
// runs its entry function and removes its name again. Handles belong to the
// creator, which ends them with os_thread_exit or os_thread_wait_kill_exit.
//
// Thread safety: the registry functions may be called from any thread (one
// mutex guards the registry). A thread handle is used by its creator only.
// Events are shared by design; creating and freeing them is the owner's job.
#ifndef ZELD_LIBPAL_OS_OS_THREAD_H
#define ZELD_LIBPAL_OS_OS_THREAD_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Default stack size of a new thread when neither the caller nor the
// environment variable "ZL_THREAD_STACK_SIZE" gives one.
constexpr size_t OS_THREAD_DEF_STACK_SIZE = 262144;

// Longest registered name text (without the NUL).
constexpr size_t OS_THREAD_NAME_MAX = 63;

// Size for buffers passed to os_thread_name_get.
constexpr size_t OS_THREAD_NAME_BUF = 96;

struct os_thread;  // opaque handle

typedef int (*os_thread_proc)(void* arg);

// Starts a joinable thread named `name` running entry(arg). stack_size 0
// means the default (environment, else 256 KiB). Returns the handle, or null
// when the thread could not be created (logged; no handle, no name entry).
[[nodiscard]] os_thread* os_thread_init(const char* name, os_thread_proc entry, void* arg, size_t stack_size);

// As os_thread_init, with a stack of exactly `stack_size` bytes (rounded up
// to whole pages, at least the system's minimum; four times that in a
// sanitizer build; the environment variable does not apply) below an
// inaccessible guard of `guard_size` bytes (whole pages, at least one): for
// the many threads of a server, whose stacks are small. The guard must be larger than the largest frame a function of the
// thread puts on the stack, so that an overflow faults in the guard rather
// than writing beyond it. The stack is a mapping of this module's, given
// back as a whole once the thread has been waited for (os_thread_exit);
// under ThreadSanitizer it is the system library's.
[[nodiscard]] os_thread* os_thread_init_stack(const char* name, os_thread_proc entry, void* arg, size_t stack_size,
                                size_t guard_size);

// The stack size a thread gets for stack_size 0 (environment or default).
size_t os_thread_default_stack_size();

// Waits for the thread. Only timeout -1 is supported: any other value logs
// "timeout=%d not support!!" and returns -1 at once. On success stores the
// entry function's result in *code (when code is not null) and returns 0; a
// failed join detaches the thread and returns -1.
[[nodiscard]] int os_thread_wait(os_thread* t, int timeout, int* code);

// Asks the system to cancel the thread. 0 or -1.
int os_thread_kill(os_thread* t);

// Detaches the thread unless it was joined, then frees the handle. The thread
// may go on running until its entry returns (a thread of
// os_thread_init_stack keeps its handle and stack until then, and they are
// freed afterwards). Null is ignored.
void os_thread_exit(os_thread* t);

// os_thread_wait; when that fails, os_thread_kill; always os_thread_exit.
// Returns the result of os_thread_wait. The handle is gone afterwards.
[[nodiscard]] int os_thread_wait_kill_exit(os_thread* t, int timeout, int* code);

// Starts a detached thread (no handle). 0 or -1.
[[nodiscard]] int os_thread_start_detached(const char* name, os_thread_proc entry, void* arg, size_t stack_size);

// Registers handlers run around fork(2): prepare in the forking thread before
// the fork, parent and child in the two processes after it (each may be
// null). Only the forking thread goes on in the child, so a module whose
// thread is still needed starts it again from its child handler. 0 or -1.
[[nodiscard]] int os_atfork(void (*prepare)(), void (*parent)(), void (*child)());

// Gives the memory of the calling thread's stack below the current frame
// back to the system: a thread that once ran deep calls and now waits long
// (an idle session) keeps only the pages it still uses. Cheap enough to call
// whenever a thread goes idle; does nothing on the process's first thread.
void os_thread_stack_trim();

// The calling thread's numeric system identifier (the kernel thread id).
unsigned long os_thread_id();

// The processors this process may run on (at least 1).
[[nodiscard]] int os_cpu_count();

// Creates the registry; done lazily by the first set or get. 0 or -1.
[[nodiscard]] int os_thread_name_init();

// Releases the registry (pl_exit).
void os_thread_name_exit();

// Registers "<name>_<4 hex digits>" for the calling thread, replacing an
// earlier entry. 0, or -1 when the registry is unusable or name is null.
[[nodiscard]] int os_thread_name_set(const char* name);

// Writes "<registered text>_<id>" or, for an unregistered thread, "<id>"
// into out (cut at size). Returns out.
char* os_thread_name_get(char* out, size_t size);

// Removes the calling thread's entry.
void os_thread_name_del();

// Event: a flag with its own mutex and condition. Set wakes every waiter;
// the flag stays set until reset.
struct os_event;
[[nodiscard]] os_event* os_event_malloc();  // null on failure (logged)
void os_event_free(os_event* e);
void os_event_set(os_event* e);
void os_event_reset(os_event* e);
// 0 once the flag is set, -40 (VERR_TIMEOUT) when timeout_ms ran out first;
// timeout_ms < 0 waits without limit.
[[nodiscard]] int os_event_wait(os_event* e, int timeout_ms);

// Wake descriptor: a descriptor that becomes readable when set and stays
// readable until it is closed, for threads that wait on a socket and on it
// at once (os_socket_wait_wake): one set wakes every one of them, and every
// later wait ends at once. The handle is the descriptor plus one (0: none).
using os_wake_t = int64_t;
// A new wake descriptor, not set; 0 when the system has none to give
// (logged).
[[nodiscard]] os_wake_t os_wake_init();
// Sets it (any thread). 0 or -1.
[[nodiscard]] int os_wake_set(os_wake_t w);
// Whether it is set, without waiting.
[[nodiscard]] bool os_wake_is_set(os_wake_t w);
// Closes it; no thread may wait on it any more. 0 is ignored.
void os_wake_exit(os_wake_t w);

struct os_event_deleter {
    void operator()(os_event* e) const { os_event_free(e); }
};
using os_event_ptr = std::unique_ptr<os_event, os_event_deleter>;

#endif  // ZELD_LIBPAL_OS_OS_THREAD_H
