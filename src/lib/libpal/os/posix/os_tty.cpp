// Terminal queries of the standard streams.
#include "libpal/os/os_tty.h"

#include <unistd.h>

bool os_isatty(int fd) { return ::isatty(fd) == 1; }
