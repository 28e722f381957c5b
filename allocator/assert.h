// Graded checks, chosen at build time by ZB_ASSERT_LEVEL:
//   0  none (the default: the hot path carries no checks);
//   1  cheap preconditions: sizes within their class, current non-null,
//      slot indices within the map;
//   2  as 1, and the invariant checker over the class an operation touched.
// The debug preset builds with 2.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef ZB_ASSERT_LEVEL
#define ZB_ASSERT_LEVEL 0
#endif

namespace zb {

[[noreturn]] inline void assert_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: allocator check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace zb

#define ZB_ASSERT(condition)                                                       \
    do {                                                                           \
        if constexpr (ZB_ASSERT_LEVEL >= 1) {                                      \
            if (!(condition)) ::zb::assert_failed(#condition, __FILE__, __LINE__); \
        }                                                                          \
    } while (0)

// `fault` is an expression yielding null or a description (the checker's,
// check.h). Below level 2 it is not even compiled, so the hot path's
// headers include the checker, and with it <vector>, only at level 2.
#if ZB_ASSERT_LEVEL >= 2
#define ZB_ASSERT_SOUND(fault)                                                                   \
    do {                                                                                         \
        if (const char* zb_fault_ = (fault)) ::zb::assert_failed(zb_fault_, __FILE__, __LINE__); \
    } while (0)
#else
#define ZB_ASSERT_SOUND(fault) \
    do {                       \
    } while (0)
#endif
