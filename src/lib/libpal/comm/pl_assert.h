// Assertions that never stop the process.
//
// A failed condition is logged at error level as "expr[<condition>]: assert
// failed", assert_dump_stack() adds its stack note, and the enclosing
// function returns the given failure result.
//
// Thread safety: usable from any thread.
#ifndef ZELD_LIBPAL_COMM_PL_ASSERT_H
#define ZELD_LIBPAL_COMM_PL_ASSERT_H

#include "liblog/log2.h"

// Logs "[release no stack info]" at error level (tag "pal").
void assert_dump_stack();

// Returns `ret` from the enclosing function when `cond` is false.
#define PL_ASSERT(cond, ret)                                              \
    do {                                                                  \
        if (!(cond)) {                                                    \
            ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", #cond);  \
            assert_dump_stack();                                          \
            return ret;                                                   \
        }                                                                 \
    } while (0)

// Same for functions without a result.
#define PL_ASSERT_V(cond)                                                 \
    do {                                                                  \
        if (!(cond)) {                                                    \
            ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", #cond);  \
            assert_dump_stack();                                          \
            return;                                                       \
        }                                                                 \
    } while (0)

// Logs a failed condition and goes on (the caller decides what follows).
// Evaluates to true when the condition held.
#define PL_CHECK(cond) pl_check_imp(static_cast<bool>(cond), #cond, __FILE__, __LINE__, __func__)

bool pl_check_imp(bool ok, const char* expr, const char* file, int line, const char* func);

#endif  // ZELD_LIBPAL_COMM_PL_ASSERT_H
