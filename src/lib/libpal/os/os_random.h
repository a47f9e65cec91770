// Random bytes from the system's cryptographically secure source.
//
// Thread safety: reentrant.
#ifndef ZELD_LIBPAL_OS_OS_RANDOM_H
#define ZELD_LIBPAL_OS_OS_RANDOM_H

#include <cstddef>

// Fills buf with len random bytes from the kernel's generator (getrandom(2),
// waiting until it is seeded). 0, or -errno when the system refused.
[[nodiscard]] int os_random_bytes(void* buf, size_t len);

#endif  // ZELD_LIBPAL_OS_OS_RANDOM_H
