// The standard scanner of command-line options.
#include "libpal/os/os_getopt.h"

#include <unistd.h>

int os_getopt(int argc, char** argv, const char* optstring, const char** arg) {
    int c = ::getopt(argc, argv, optstring);
    if (arg != nullptr) *arg = optarg;
    return c;
}
