// Keeps the libraries' log records of rejected input out of a fuzz run (they
// would cost most of its time): only records that end the process remain.
// A target calls fuzz_quiet_log() from LLVMFuzzerInitialize; it links liblog
// ("log" among its LIBS).
#ifndef ZELD_TESTS_FUZZ_FUZZ_QUIET_H
#define ZELD_TESTS_FUZZ_FUZZ_QUIET_H

#include "liblog/log2_ctl.h"

inline void fuzz_quiet_log() { (void)log2_set_level_str(nullptr, "crit"); }

#endif  // ZELD_TESTS_FUZZ_FUZZ_QUIET_H
