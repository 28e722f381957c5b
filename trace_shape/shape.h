// The shape of one recorded trace, read without replaying it: requests by
// the pool's size classes, block lifetimes counted in requests, reallocs
// and how many could have stayed in place, the peak of live blocks and
// bytes, threads and forks. The file is read once, front to back; what is
// kept grows with the blocks live at once and the threads, never with the
// requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/log_histogram.h"
#include "trace/trace_format.h"

// Lifetimes go into a log-linear histogram: exact below 256, then each
// power of two split into 128 buckets, so a bucket's top lies less than
// 1/128 above its bottom. Fixed size (58 KiB), whatever the trace.
inline constexpr int LIFETIME_SUB_BITS = 7;
inline constexpr unsigned LIFETIME_EXACT_BELOW = 2u << LIFETIME_SUB_BITS;
using lifetime_histogram = zb::log_histogram<LIFETIME_SUB_BITS>;

// One size class: requests of min_size < size <= max_size.
struct shape_class {
    uint32_t min_size;
    uint32_t max_size;
    uint64_t requests;
    uint64_t bytes;
};
inline constexpr int SHAPE_CLASSES_MAX = 8;

struct trace_shape {
    trace_header header;
    uint64_t events;  // requests, numbered as the replay numbers them (forks included)
    uint64_t by_kind[TRACE_KIND_LAST + 1];
    uint64_t failed;     // calls that returned null without releasing anything
    uint64_t free_null;  // free(NULL)
    uint64_t zero_size;  // allocations of 0 bytes, counted in the first class

    // Every allocation that made a block (realloc's new blocks included),
    // by the class that serves its size.
    int class_count;
    shape_class classes[SHAPE_CLASSES_MAX];
    uint64_t above_requests;  // larger than the largest class: the process heap's
    uint64_t above_bytes;

    // From the request that made a block to the one that released it
    // (free, a realloc that resized it or realloc(p, 0)), in requests.
    uint64_t released;
    uint64_t lifetime_p50, lifetime_p90, lifetime_p99, lifetime_p999, lifetime_max;
    uint64_t live_at_end;  // never released: left out of the lifetimes
    uint64_t live_bytes_at_end;
    uint64_t peak_live_blocks;
    uint64_t peak_live_bytes;

    // realloc(p, n) of a live p that returned a block: a resize.
    uint64_t resizes;
    uint64_t resizes_kept;       // the recorded allocator returned p itself
    uint64_t resizes_pool_fit;   // same class, no more slots than p took
    uint64_t resizes_not_grown;  // n at most p's size
    uint64_t realloc_from_null;  // realloc(NULL, n): an allocation
    uint64_t realloc_to_zero;    // realloc(p, 0) that returned null: a release
    uint64_t realloc_failed;     // returned null, p kept

    uint64_t threads;
    uint64_t busiest_thread_requests;
    // A fork child's releases (free or realloc) of blocks it did not make:
    // inherited from its parent, their sizes and births unknown here.
    uint64_t inherited_releases;
};

struct shape_error {
    size_t offset;  // where the header or event at fault begins
    const char* what;
};

// False, with `error` set, for a trace the reader refuses, a release of a
// block that is not live (in a trace that is no fork child), an
// allocation at a live block's address, a byte count past 64 bits, or no
// memory for the tables.
bool shape_measure(const uint8_t* data, size_t size, trace_shape* shape, shape_error* error);
