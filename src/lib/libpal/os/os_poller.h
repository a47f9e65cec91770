// The readiness poller: one generic set of os_poller_ operations over a
// table of slots, with two implementations behind it: an epoll poller (the
// default on Linux; any descriptor number, no object limit) and a select
// poller (descriptors below FD_SETSIZE, at most 1024 objects). Setting the
// environment variable ZL_POLLER=select at start chooses the select poller.
//
// Both keep a wake pair (a local socket pair) through which other threads
// wake ("p", os_poller_spak) or stop ("k", os_poller_kill) the waiting
// thread.
//
// Thread safety: one thread waits (os_poller_wait). insert, remove, modify,
// spak and kill may be called from any thread at any time: changes are
// serialised with the wait's scan by the poller's own lock. Events are
// collected first and delivered second; before each delivery the poller
// checks again that the object is still registered with the same user
// pointer, so a handler that removes other objects stops their delivery.
// os_poller_remove called from a thread other than the waiting one returns
// only after a delivery to that object under way has finished, so the
// caller may free its user pointer afterwards; it must not hold a lock that
// the handler takes.
#ifndef ZELD_LIBPAL_OS_OS_POLLER_H
#define ZELD_LIBPAL_OS_OS_POLLER_H

#include <cstdint>

// Object types.
constexpr uint8_t OS_POLLER_OBJECT_SOCK = 1;  // a socket handle (descriptor + 1)
constexpr uint8_t OS_POLLER_OBJECT_FD = 2;    // another descriptor handle (descriptor + 1)
constexpr uint8_t OS_POLLER_OBJECT_PROC = 3;  // a process: refused

// Event bits: the flags of insert/modify and the events handed to handlers.
constexpr uint32_t OS_POLLER_EV_READ = 0x1;
constexpr uint32_t OS_POLLER_EV_WRITE = 0x2;
constexpr uint32_t OS_POLLER_EV_EDGE = 0x10;     // only when supported (neither poller does)
constexpr uint32_t OS_POLLER_EV_ONESHOT = 0x20;  // removed before its handler runs
constexpr uint32_t OS_POLLER_EV_ERROR = 0x200;   // the socket reports a pending error

// Poller types.
constexpr uint16_t OS_POLLER_TYPE_SELECT = 5;
constexpr uint16_t OS_POLLER_TYPE_EPOLL = 6;

// Limits of the select poller.
constexpr int OS_POLLER_SELECT_MAX_OBJECTS = 1024;
// Events delivered per wait round; the rest follow in the next round.
constexpr int OS_POLLER_MAX_EVENTS = 512;

struct os_poller_object {
    uint8_t type;    // OS_POLLER_OBJECT_*
    int64_t handle;  // descriptor + 1
};

struct os_poller;

// Called on the waiting thread for each delivered event. The result is
// ignored by the poller.
typedef int (*os_poller_handler)(os_poller* poller, os_poller_object object, uint32_t events, void* user);

// Generic part of every poller. The slots are filled by the implementation.
struct os_poller {
    void* priv;        // user pointer (os_poller_priv)
    uint16_t type;     // OS_POLLER_TYPE_*
    uint16_t support;  // supported event bits (0x23 for both pollers)
    void (*exit)(os_poller* p);
    int (*kill)(os_poller* p);
    int (*spak)(os_poller* p);
    int (*wait)(os_poller* p, os_poller_handler handler, int ms);
    int (*insert)(os_poller* p, os_poller_object object, uint32_t flags, void* user);
    int (*remove)(os_poller* p, os_poller_object object);
    int (*modify)(os_poller* p, os_poller_object object, uint32_t flags, void* user);
    int (*attach)(os_poller* p);  // may be null
};

// The default poller (epoll; select when ZL_POLLER=select), or null after
// logging.
[[nodiscard]] os_poller* os_poller_init(void* priv);
// A poller of the given kind, or null after logging.
[[nodiscard]] os_poller* os_poller_select_init(void* priv);
[[nodiscard]] os_poller* os_poller_epoll_init(void* priv);

// Kills and frees the poller (closes the wake pair). A null poller is an
// assertion failure.
void os_poller_exit(os_poller* p);
// Sends the kill byte: the current (or next) wait returns -1 after delivering
// what it collected. Returns 1, or 0 when the byte could not be sent.
int os_poller_kill(os_poller* p);
// Sends the wake byte: a wait with nothing else to deliver returns 0.
// Returns 1 or 0 like os_poller_kill.
int os_poller_spak(os_poller* p);
// True when every bit of `bits` is supported.
[[nodiscard]] bool os_poller_support(const os_poller* p, uint32_t bits);
// Registers `object` for the READ/WRITE/ONESHOT bits of `flags` with `user`
// (an object already registered is replaced). Returns 1, or 0 (refused: the
// select poller's limits, an OS_POLLER_OBJECT_PROC object, a system error).
[[nodiscard]] int os_poller_insert(os_poller* p, os_poller_object object, uint32_t flags, void* user);
// Unregisters `object`. Returns 1, or 0 when it was not registered.
int os_poller_remove(os_poller* p, os_poller_object object);
// Changes the bits and user pointer of a registered object. Returns 1 or 0.
[[nodiscard]] int os_poller_modify(os_poller* p, os_poller_object object, uint32_t flags, void* user);
// Waits up to `ms` milliseconds (< 0: no limit) and delivers events to
// `handler`. Returns the number delivered; 0 on time-out, wake-up or an
// interrupted wait; -1 when the wait failed or a kill request arrived.
[[nodiscard]] int os_poller_wait(os_poller* p, os_poller_handler handler, int ms);
// Runs the attach slot when there is one. Returns its result, or 0.
[[nodiscard]] int os_poller_attach(os_poller* p);
[[nodiscard]] void* os_poller_priv(const os_poller* p);
[[nodiscard]] int os_poller_type(const os_poller* p);
// The number of registered objects (the wake pair not counted).
[[nodiscard]] int os_poller_count(os_poller* p);

#endif  // ZELD_LIBPAL_OS_OS_POLLER_H
