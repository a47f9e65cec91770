// The check of the fuzz targets: a broken invariant names itself and aborts,
// which libFuzzer reports as a crash with the input that caused it.
#ifndef ZELD_TESTS_FUZZ_FUZZ_CHECK_H
#define ZELD_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

#endif  // ZELD_TESTS_FUZZ_FUZZ_CHECK_H
