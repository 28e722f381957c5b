// The pool's work, counted per class, by a build of the allocator made for
// counting only (allocator/counted.cpp, compiled with ZB_COUNTING). In every
// other build the hooks are empty and the code is the same instructions.
// A hook names the class it counts for (ZB_COUNT_IN) where a request or a
// release enters one; the hooks inside the searches count for that class.
#pragma once

#include <cstdint>

namespace pool_work {

struct counts {
    uint64_t allocations;
    uint64_t first_probe_hits;    // placed at the first probe, the window's read
    uint64_t window_hits;         // placed above it within the first probe's window
    uint64_t searches;            // group searches begun
    uint64_t groups_read;         // groups whose free bits a search read
    uint64_t chunks_made;         // each a request to the process heap
    uint64_t chunks_given_back;   // each a release to the process heap
    uint64_t releases;            // blocks given back
    uint64_t releases_elsewhere;  // into a chunk that was not the class's current
    uint64_t bound_measures;      // releases that measured their merged run
    uint64_t heap_requests;       // blocks above the largest class (the entry past the classes)
};

inline constexpr int CLASSES_MAX = 16;  // the classes, then the blocks above them

// The counting build's counts, CLASSES_MAX entries; a pass may point it at pages
// it shares with the process that reads them.
extern counts* table;
extern int class_now;

}  // namespace pool_work

#if defined(ZB_COUNTING)
#define ZB_COUNT_IN(cls, name) \
    static_cast<void>((::pool_work::class_now = (cls)), ++::pool_work::table[(cls)].name)
#define ZB_COUNT(name) static_cast<void>(++::pool_work::table[::pool_work::class_now].name)
#define ZB_COUNT_IF(condition, name) \
    static_cast<void>((condition) ? ++::pool_work::table[::pool_work::class_now].name : 0)
#else
#define ZB_COUNT_IN(cls, name) static_cast<void>(0)
#define ZB_COUNT(name) static_cast<void>(0)
#define ZB_COUNT_IF(condition, name) static_cast<void>(0)
#endif
