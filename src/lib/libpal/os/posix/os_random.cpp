// Random bytes from the kernel's generator.
#include "libpal/os/os_random.h"

#include <errno.h>
#include <sys/random.h>

// Fills the buffer by looping over getrandom until len bytes are in, retrying after signals; 0 on
// success, a negative errno otherwise.
int os_random_bytes(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? -errno : -EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
