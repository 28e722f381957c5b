/*
 * Walks a recorded allocation trace once and sums it up in a trace_shape without performing any of
 * its allocations. shape_measure reads the header, copies the pool's class bounds and sets up the
 * working state, then measure_events takes the events in order. A table of live blocks ties each
 * release to the event that made the block, which yields lifetimes, resize verdicts and peaks.
 * Counters go straight into the caller's shape as events are read; percentiles, end-of-trace
 * totals and thread figures are filled in only after the whole trace succeeds.
 */
#include "trace_shape/shape.h"

#include "allocator/testing.h"
#include "platform/address_table.h"

namespace {

using zb::default_config;
constexpr int ROWS = zb::CLASS_COUNT<default_config>;
static_assert(ROWS <= SHAPE_CLASSES_MAX, "every class fits the shape's table");

constexpr size_t NOT_FOUND = zb::TABLE_NOT_FOUND;
constexpr size_t FIRST_SLOTS = size_t{1} << 12;

// A live block by its recorded address; a null result is never live, so
// address 0 marks an empty slot.
struct live_entry {
    uint64_t address;
    uint64_t born;  // the event that made it
    uint64_t size;
};

struct live_traits {
    using entry = live_entry;
    static bool empty(const live_entry& e) { return e.address == 0; }
    static uint64_t key(const live_entry& e) { return e.address; }
};

// Requests per thread, keyed by the thread id plus one (a crafted trace
// may name thread 0).
struct thread_entry {
    uint64_t key;
    uint64_t requests;
};

struct thread_traits {
    using entry = thread_entry;
    static bool empty(const thread_entry& e) { return e.key == 0; }
    static uint64_t key(const thread_entry& e) { return e.key; }
};

// Working state for one pass. live_bytes equals the sum of the sizes held in `live`: an insert
// adds to it and release() subtracts, so it cannot drop below zero.
struct measure {
    zb::address_table<live_traits> live;
    zb::address_table<thread_traits> threads;
    lifetime_histogram lifetimes;
    uint64_t live_bytes;
};

const char* const NO_MEMORY = "out of memory while reading the trace";

// Returns false so that a caller can record the error and leave in one statement.
bool fail(shape_error* error, size_t offset, const char* what) {
    error->offset = offset;
    error->what = what;
    return false;
}

// The pool's row for `size`, ROWS above the largest class; a request of 0
// bytes is served as 1 byte, in the first class.
int row_of(uint64_t size) {
    // This test must come before the cast below: a size past 32 bits would be truncated and land
    // in a small class.
    if (size > default_config::CLASSES[ROWS - 1].max_size) return ROWS;
    return zb::class_of<default_config>(static_cast<uint32_t>(size));
}

// Rounds up to whole slots. With 16-byte slots and a shift of 4, 17 bytes give (17 + 15) >> 4 = 2;
// 0 bytes give 0, which is raised to 1. `row` must be below ROWS.
uint64_t slots_of(uint64_t size, int row) {
    const zb::pool_geometry& g = default_config::CLASSES[row];
    const uint64_t slots = (size + static_cast<uint64_t>(g.slot_size) - 1) >> g.slot_shift;
    return slots == 0 ? 1 : slots;
}

// The block could keep its place in the pool: the class that serves the
// new size is the old block's, and the new size needs no slot beyond the
// run the old block took.
bool pool_fits(uint64_t old_size, uint64_t new_size) {
    const int row = row_of(old_size);
    // The row check comes first because slots_of indexes CLASSES, which has no entry for ROWS.
    return row < ROWS && row_of(new_size) == row &&
           slots_of(new_size, row) <= slots_of(old_size, row);
}

bool count_thread(measure* m, uint32_t thread) {
    // Widened before the addition: in 32 bits, thread 0xFFFFFFFF plus one would wrap to 0, the key
    // of an empty slot.
    const uint64_t key = uint64_t{thread} + 1;
    const size_t slot = table_find(m->threads, key);
    if (slot != NOT_FOUND) {
        ++m->threads.slots[slot].requests;
        return true;
    }
    return table_insert(&m->threads, thread_entry{key, 1});
}

void release(measure* m, size_t slot, uint64_t event) {
    // Copied out because the size and birth are still needed once the slot is erased.
    const live_entry e = m->live.slots[slot];
    table_erase(&m->live, slot);
    m->live_bytes -= e.size;
    // Event numbers are subtracted, so a block made by event 3 and released by event 5 lived 2.
    // The histogram's total later becomes shape->released, which therefore leaves inherited
    // releases out.
    zb::histogram_add(&m->lifetimes, event - e.born);
}

void count_class(trace_shape* s, uint64_t size, bool* overflow) {
    const int row = row_of(size);
    uint64_t* bytes = row == ROWS ? &s->above_bytes : &s->classes[row].bytes;
    ++(row == ROWS ? s->above_requests : s->classes[row].requests);
    if (__builtin_add_overflow(*bytes, size, bytes)) *overflow = true;
}

bool measure_events(trace_reader* reader, measure* m, trace_shape* s, shape_error* error) {
    const bool fork_child = s->header.fork_parent[0] != '\0';
    trace_event r;
    for (uint64_t event = 0;; ++event) {
        // Taken before the read, so an error names the start of the event and not the byte after
        // it.
        const size_t at = reader->offset;
        const int read = trace_get_event(reader, &r);
        if (read == TRACE_READ_END) break;
        if (read == TRACE_READ_ERROR) return fail(error, reader->error_offset, reader->error);
        ++s->events;
        ++s->by_kind[r.kind];
        if (!count_thread(m, r.thread)) return fail(error, at, NO_MEMORY);
        // A fork counts as an event and towards its thread, and it advances the numbering
        // lifetimes are measured in, but it touches no block.
        if (r.kind == TRACE_FORK) continue;

        // The address this event gives up, or 0 when there is none. Only a fork child may name one
        // that is not in the live table.
        const uint64_t released = r.kind == TRACE_FREE      ? r.block
                                  : r.kind == TRACE_REALLOC ? r.old_block
                                                            : 0;
        size_t old = NOT_FOUND;
        if (released != 0) {
            old = table_find(m->live, released);
            if (old == NOT_FOUND && !fork_child)
                return fail(error, at, "release of a block never allocated");
        }
        if (r.kind == TRACE_FREE) {
            if (r.block == 0)
                ++s->free_null;
            else if (old == NOT_FOUND)
                ++s->inherited_releases;
            else
                release(m, old, event);
            continue;
        }
        if (r.block == 0) {
            // realloc(p, 0) gives p back and returns null; any other null
            // result is a failed call that changed nothing.
            if (released != 0 && r.size == 0) {
                ++s->realloc_to_zero;
                if (old == NOT_FOUND)
                    ++s->inherited_releases;
                else
                    release(m, old, event);
            } else {
                // A failed realloc leaves the old block in the live table, with its birth and size
                // intact.
                ++s->failed;
                if (r.kind == TRACE_REALLOC) ++s->realloc_failed;
            }
            continue;
        }
        if (r.kind == TRACE_REALLOC) {
            if (released == 0) {
                ++s->realloc_from_null;
            } else if (old == NOT_FOUND) {
                // The old size is unknown, so no resize counter moves; the new block is still
                // counted and tracked below.
                ++s->inherited_releases;
            } else {
                // Read before release() erases the entry. The counters that follow overlap:
                // shrinking 100 bytes to 80 at the same address raises both resizes_kept and
                // resizes_not_grown.
                const uint64_t old_size = m->live.slots[old].size;
                ++s->resizes;
                if (r.block == released) ++s->resizes_kept;
                if (pool_fits(old_size, r.size)) ++s->resizes_pool_fit;
                if (r.size <= old_size) ++s->resizes_not_grown;
                release(m, old, event);
            }
        }
        if (r.size == 0) ++s->zero_size;
        bool overflow = false;
        count_class(s, r.size, &overflow);
        if (overflow) return fail(error, at, "bytes requested past 2^64");
        // Looked up only after the old block is released; otherwise a realloc that kept its
        // address would be refused as a collision. Releasing first also keeps the old and new
        // blocks from both counting towards the peaks.
        if (table_find(m->live, r.block) != NOT_FOUND)
            return fail(error, at, "allocation at a live block's address");
        if (!table_insert(&m->live, live_entry{r.block, event, r.size}))
            return fail(error, at, NO_MEMORY);
        // Needed besides the check in count_class, which guards each class's sum separately, while
        // this total spans all classes.
        if (__builtin_add_overflow(m->live_bytes, r.size, &m->live_bytes))
            return fail(error, at, "bytes live past 2^64");
        if (m->live.count > s->peak_live_blocks) s->peak_live_blocks = m->live.count;
        if (m->live_bytes > s->peak_live_bytes) s->peak_live_bytes = m->live_bytes;
    }
    return true;
}

}  // namespace

bool shape_measure(const uint8_t* data, size_t size, trace_shape* shape, shape_error* error) {
    *shape = trace_shape{};
    trace_reader reader = trace_reader_over(data, size);
    if (!trace_get_header(&reader, &shape->header))
        return fail(error, reader.error_offset, reader.error);
    shape->class_count = ROWS;
    for (int row = 0; row < ROWS; ++row) {
        shape->classes[row].min_size = default_config::CLASSES[row].min_size;
        shape->classes[row].max_size = default_config::CLASSES[row].max_size;
    }
    // Fresh pages, zero as the tables and the histogram start.
    auto* m = static_cast<measure*>(zb::platform_pages_alloc(sizeof(measure)));
    if (m == nullptr) return fail(error, 0, NO_MEMORY);
    bool ok =
        zb::table_make(&m->live, FIRST_SLOTS) && zb::table_make(&m->threads, FIRST_SLOTS / 64);
    if (!ok) fail(error, 0, NO_MEMORY);
    // A failure here leaves the counts gathered so far in the shape; control still reaches the
    // frees below.
    if (ok) ok = measure_events(&reader, m, shape, error);
    if (ok) {
        const lifetime_histogram& h = m->lifetimes;
        shape->released = h.total;
        // The rank is given in thousandths: 500 is the median, 999 the 99.9th percentile.
        shape->lifetime_p50 = zb::histogram_percentile(h, 500);
        shape->lifetime_p90 = zb::histogram_percentile(h, 900);
        shape->lifetime_p99 = zb::histogram_percentile(h, 990);
        shape->lifetime_p999 = zb::histogram_percentile(h, 999);
        shape->lifetime_max = h.max;
        shape->live_at_end = m->live.count;
        shape->live_bytes_at_end = m->live_bytes;
        shape->threads = m->threads.count;
        // The mask is the last slot's index, hence <=: a table of 64 slots has mask 63.
        for (size_t i = 0; i <= zb::table_mask(m->threads); ++i)
            if (m->threads.slots[i].requests > shape->busiest_thread_requests)
                shape->busiest_thread_requests = m->threads.slots[i].requests;
    }
    table_free(&m->live);
    table_free(&m->threads);
    zb::platform_pages_free(m, sizeof(measure));
    return ok;
}
