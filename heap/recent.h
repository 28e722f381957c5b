// Blocks given back that are kept whole for a request of their exact size.
//
// The pool gives back a chunk that empties and makes another of the same
// size a few dozen releases later: on the pages of the one given back, its
// header and map fault in nothing new. So the last recent_limit blocks
// given back (at most HEAP_RECENT_BLOCKS) are kept apart from the free
// spans, oldest first, in state SPAN_RECENT: neither live nor free, so no
// neighbour merges with them. A request of exactly one's pages takes it
// back, the latest first; past the limit the oldest goes to the spans.
// They count as held memory, in full, and are the last to be purged.
#pragma once

#include "heap/segments.h"
#include "heap/spans.h"

namespace zb {

// Takes recent block k out of the recent ones, keeping their order.
inline heap_span* recent_take(unsigned k) {
    heap_state& h = heap_posix;
    heap_span* s = h.recent[k];
    for (unsigned m = k + 1; m < h.recent_count; ++m)
        h.recent[m - 1] = h.recent[m];
    --h.recent_count;
    h.stats.held_bytes -= s->pages * HEAP_PAGE_BYTES;
    return s;
}

// The oldest recent block goes back to the spans.
inline void recent_evict() {
    span_give_back(recent_take(0));
}

// The latest recent block of exactly `pages`, taken out, or null.
inline heap_span* recent_find(uint64_t pages) {
    const heap_state& h = heap_posix;
    for (unsigned k = h.recent_count; k-- > 0;) {
        if (h.recent[k]->pages == pages) return recent_take(k);
    }
    return nullptr;
}

// Keeps block s, just given back, among the recent ones, or gives it to
// the spans at once when none are kept.
inline void recent_keep(heap_span* s) {
    heap_state& h = heap_posix;
    if (h.recent_limit == 0) {
        span_give_back(s);
        return;
    }
    if (h.recent_count == h.recent_limit) recent_evict();
    s->state = SPAN_RECENT;
    h.recent[h.recent_count++] = s;
    h.stats.held_bytes += s->pages * HEAP_PAGE_BYTES;
}

}  // namespace zb
