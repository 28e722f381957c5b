/*
 * Turns a recorded trace into columns of replay ops, in which small reused block numbers stand for
 * the recorded addresses. A first pass over the bytes counts events to size a single mapping; a
 * second one fills it, using a table of live blocks to find what each release or realloc refers to
 * and to refuse traces that contradict themselves. Events without an op are kept as runs, from
 * which an op's index can later be turned back into its event and that event's offset in the
 * trace.
 */
#include "replay/plan.h"

#include <unistd.h>

#include "replay/plan_store.h"

namespace {

using namespace zb::replay;

// Released block numbers, most recent last, so that the block table stays
// as small as the most blocks ever live.
struct number_stack {
    uint32_t* numbers;
    size_t count;
    size_t capacity;
};

bool stack_push(number_stack* s, uint32_t number) {
    return push(&s->numbers, &s->count, &s->capacity, number);
}

struct planner {
    live_table live;
    number_stack spare;
    uint64_t live_bytes;
    size_t reallocs;  // OP_REALLOC ops so far
    size_t aligned;   // aligned ops so far
    thread_set threads;
};

// The number released last is reused first, and a new slot opens only when none is spare. After
// blocks 0, 1 and 2 are made and 1 is freed, the next block is 1 again and block_slots stays 3.
uint32_t take_number(planner* p, replay_plan* plan) {
    if (p->spare.count != 0) return p->spare.numbers[--p->spare.count];
    return plan->block_slots++;
}

// A realloc has dropped its old block by the time it gets here, so the peak never counts both: one
// lone block grown from 100 to 150 bytes peaks at 150, not 250.
bool add_live(planner* p, replay_plan* plan, uint64_t address, uint32_t number, uint32_t size) {
    if (!table_insert(&p->live, live_entry{address, number, size})) return false;
    p->live_bytes += size;
    if (p->live_bytes > plan->peak_live_bytes) plan->peak_live_bytes = p->live_bytes;
    return true;
}

// The entry is copied first because its size and number are still needed after the erase. The slot
// must come from a lookup with no insert or erase since.
bool drop_live(planner* p, size_t slot) {
    const live_entry e = p->live.slots[slot];
    table_erase(&p->live, slot);
    p->live_bytes -= e.size;
    return stack_push(&p->spare, e.number);
}

// Events of each kind, so that every column is one mapping of the right size.
struct event_counts {
    uint64_t events;
    uint64_t reallocs;
    uint64_t aligned;
};

// Stops at the first event that cannot be read, as plan_events does on the same bytes, so the
// counts cover every op it can push. They are upper bounds: an event makes at most one op, and
// some reallocs never use an old_blocks entry.
event_counts count_events(const uint8_t* data, size_t size) {
    event_counts counts{};
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    if (!trace_get_header(&reader, &header)) return counts;
    trace_event e;
    while (trace_get_event(&reader, &e) == TRACE_READ_EVENT) {
        ++counts.events;
        if (e.kind == TRACE_REALLOC) ++counts.reallocs;
        if (trace_kind_is_aligned(e.kind)) ++counts.aligned;
    }
    return counts;
}

// The columns as one mapping: kinds, blocks, sizes, old blocks, shifts.
bool map_columns(replay_plan* plan, size_t ops, size_t reallocs, size_t aligned) {
    // The four-byte columns come first so that they stay aligned, and each column has one entry to
    // spare. With 10 ops, 2 reallocs and 1 aligned op there are 25 words and 113 bytes: sizes
    // start at word 11, old blocks at word 22, kinds at byte 100 and shifts at byte 111.
    const size_t words = (ops + 1) * 2 + reallocs + 1;
    const size_t bytes = words * sizeof(uint32_t) + ops + 1 + aligned + 1;
    auto* base = static_cast<uint8_t*>(map_bytes(bytes));
    if (base == nullptr) return false;
    plan->mapped_bytes = bytes;
    plan->blocks = reinterpret_cast<uint32_t*>(base);
    plan->sizes = plan->blocks + ops + 1;
    plan->old_blocks = plan->sizes + ops + 1;
    plan->kinds = reinterpret_cast<uint8_t*>(plan->old_blocks + reallocs + 1);
    plan->alignment_shifts = plan->kinds + ops + 1;
    return true;
}

void push_op(replay_plan* plan, uint8_t kind, uint32_t block, uint32_t size) {
    const size_t i = plan->op_count++;
    plan->kinds[i] = kind;
    plan->blocks[i] = block;
    plan->sizes[i] = size;
}

// An event that makes no op: the runs behind plan_event_of.
bool skip_event(replay_plan* plan) {
    // A run is keyed by the number of ops pushed before it, and its total includes all earlier
    // runs. Two ops, two skips, one op and one skip give skip_before 2, 3 and skip_total 2, 3.
    const uint64_t before = plan->op_count;
    if (plan->skip_runs != 0 && plan->skip_before[plan->skip_runs - 1] == before) {
        ++plan->skip_total[plan->skip_runs - 1];
        return true;
    }
    void* a = plan->skip_before;
    size_t capacity = plan->skip_capacity;
    if (!grow(&a, &capacity, plan->skip_runs, sizeof(uint64_t))) return false;
    void* b = plan->skip_total;
    size_t capacity_b = plan->skip_capacity;
    if (!grow(&b, &capacity_b, plan->skip_runs, sizeof(uint64_t))) return false;
    plan->skip_before = static_cast<uint64_t*>(a);
    plan->skip_total = static_cast<uint64_t*>(b);
    plan->skip_capacity = capacity;
    const uint64_t total = plan->skip_runs == 0 ? 0 : plan->skip_total[plan->skip_runs - 1];
    plan->skip_before[plan->skip_runs] = before;
    plan->skip_total[plan->skip_runs] = total + 1;
    ++plan->skip_runs;
    return true;
}

// log2 of the alignment rounded up to a power of two, as the library
// rounds it; 0 asks for none.
uint8_t shift_of(uint64_t alignment) {
    // Alignments 0 and 1 both give 0, and 24 gives 5, that is 32. The loop relies on the caller's
    // limit of 2^31, since above 2^63 no shift would be large enough to end it.
    uint8_t shift = 0;
    while ((uint64_t{1} << shift) < alignment)
        ++shift;
    return shift;
}

// What posix_memalign accepts; a recorded success with any other alignment
// cannot have happened.
bool posix_alignment_possible(uint64_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

bool plan_events(trace_reader* reader, planner* p, const plan_origin& origin, replay_plan* plan,
                 plan_error* error) {
    // valloc is planned with the page size of the machine that plans, whatever alignment the event
    // holds.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    trace_event r;
    for (;;) {
        // Taken before the read, so that a refusal points at the start of the event at fault.
        const size_t at = reader->offset;
        const int read = trace_get_event(reader, &r);
        if (read == TRACE_READ_END) break;
        if (read == TRACE_READ_ERROR)
            return plan_refuse(error, reader->error_offset, reader->error);
        if (plan->events == UINT32_MAX)
            return plan_refuse(error, at, "more than 4294967295 events");
        ++plan->events;
        ++plan->by_kind[r.kind];
        if (!thread_add(&p->threads, r.thread)) return plan_refuse(error, at, PLAN_NO_MEMORY);

        // A fork still counts as an event, so it has to enter a skip run or later ops would map to
        // the wrong event.
        if (r.kind == TRACE_FORK) {
            if (!skip_event(plan)) return plan_refuse(error, at, PLAN_NO_MEMORY);
            continue;
        }
        const event_effect fx = effect_of(r);
        if (r.kind == TRACE_FREE && fx.named == 0) {
            push_op(plan, OP_FREE_NULL, 0, 0);
            continue;
        }
        size_t old = NOT_FOUND;
        bool old_skipped = false;
        // A failed realloc also names its block, so that block must be live too. When the parent's
        // trace is missing, an unknown address is taken for a block from before the fork and only
        // counted.
        if (fx.named != 0) {
            old = table_find(p->live, fx.named);
            if (old == NOT_FOUND) {
                if (!origin.parent_missing)
                    return plan_refuse(error, at, "release of a block never allocated");
                ++plan->inherited_skipped;
                old_skipped = true;
            }
        }
        // Three cases make no block: a release of a live block, which becomes an op; a failed
        // call, which changes nothing live; and a release or realloc of an unknown inherited
        // block, which is skipped but not counted as failed.
        if (fx.made == 0) {
            if (old != NOT_FOUND && fx.releases) {
                const uint8_t kind = r.kind == TRACE_FREE ? OP_FREE : OP_REALLOC_RELEASE;
                push_op(plan, kind, p->live.slots[old].number, 0);
                if (!drop_live(p, old)) return plan_refuse(error, at, PLAN_NO_MEMORY);
            } else {
                if (!old_skipped) ++plan->failed;
                if (!skip_event(plan)) return plan_refuse(error, at, PLAN_NO_MEMORY);
            }
            continue;
        }
        if (r.size > UINT32_MAX) return plan_refuse(error, at, "size above 4294967295");
        const uint64_t alignment = r.kind == TRACE_VALLOC ? page : r.alignment;
        if (alignment > (uint64_t{1} << 31)) return plan_refuse(error, at, "alignment above 2^31");
        if (r.kind == TRACE_POSIX_MEMALIGN && !posix_alignment_possible(r.alignment))
            return plan_refuse(
                error, at,
                "posix_memalign succeeded with an alignment that is not a power of two "
                "multiple of the pointer size");
        const auto size = static_cast<uint32_t>(r.size);
        if (size == 0) ++plan->zero_size;
        // The old block keeps its number while the new one is made, so the
        // two never share one.
        const uint32_t number = take_number(p, plan);
        if (r.kind == TRACE_REALLOC) {
            if (old != NOT_FOUND) {
                // Appended in the same order as the ops, because read_op takes old blocks, and
                // alignment shifts likewise, one after another with no index of their own.
                plan->old_blocks[p->reallocs++] = p->live.slots[old].number;
                push_op(plan, OP_REALLOC, number, size);
                if (!drop_live(p, old)) return plan_refuse(error, at, PLAN_NO_MEMORY);
            } else {
                // Covers realloc(NULL, size) and also a realloc whose old block was skipped above:
                // the replay has nothing to move, so it makes a fresh block.
                push_op(plan, OP_REALLOC_NULL, number, size);
            }
        } else {
            const uint8_t kind = op_of_trace_kind(r.kind);
            if (op_is_aligned(kind)) {
                ++plan->aligned;
                plan->alignment_shifts[p->aligned++] = shift_of(alignment);
            }
            push_op(plan, kind, number, size);
        }
        // Must come after the old block is dropped: a realloc that stayed in place returns the
        // same address, and would otherwise be refused as a clash.
        if (table_find(p->live, fx.made) != NOT_FOUND)
            return plan_refuse(error, at, "allocation at a live block's address");
        if (!add_live(p, plan, fx.made, number, size))
            return plan_refuse(error, at, PLAN_NO_MEMORY);
    }
    plan->threads = thread_count(p->threads);
    return true;
}

}  // namespace

// On success the caller owns the plan and releases it with plan_free; on failure the mappings are
// already released and error says why. Inherited blocks are planned first, so that the events can
// release them like any other. Once the table is requested, failures run through ok instead of
// returning, so that the working tables are freed on each path.
bool plan_trace(const uint8_t* data, size_t size, const plan_origin& origin, replay_plan* plan,
                plan_error* error) {
    *plan = replay_plan{};
    trace_reader reader = trace_reader_over(data, size);
    if (!trace_get_header(&reader, &plan->header))
        return plan_refuse(error, reader.error_offset, reader.error);
    const event_counts counts = count_events(data, size);
    const size_t inherited = origin.inherited != nullptr ? origin.inherited->count : 0;
    if (!map_columns(plan, counts.events + inherited, counts.reallocs, counts.aligned))
        return plan_refuse(error, 0, PLAN_NO_MEMORY);
    planner p{};
    bool ok = zb::table_make(&p.live, FIRST_SLOTS);
    if (!ok) plan_refuse(error, 0, PLAN_NO_MEMORY);
    for (size_t i = 0; ok && i < inherited; ++i) {
        const inherited_block& b = origin.inherited->blocks[i];
        const uint32_t number = take_number(&p, plan);
        push_op(plan, OP_INHERIT, number, b.size);
        ok = add_live(&p, plan, b.address, number, b.size);
        if (!ok) plan_refuse(error, 0, PLAN_NO_MEMORY);
    }
    plan->inherited = plan->op_count;
    if (ok) ok = plan_events(&reader, &p, origin, plan, error);
    table_free(&p.live);
    thread_set_free(&p.threads);
    unmap(p.spare.numbers, p.spare.capacity * sizeof(uint32_t));
    if (!ok) plan_free(plan);
    return ok;
}

// Blocks is the base of the one mapping behind all the op columns, so this unmaps sizes, old
// blocks, kinds and shifts as well. Those pointers are not cleared and must not be used
// afterwards.
void plan_free(replay_plan* plan) {
    unmap(plan->blocks, plan->mapped_bytes);
    unmap(plan->skip_before, plan->skip_capacity * sizeof(uint64_t));
    unmap(plan->skip_total, plan->skip_capacity * sizeof(uint64_t));
    plan->blocks = nullptr;
    plan->skip_before = plan->skip_total = nullptr;
    plan->mapped_bytes = plan->skip_capacity = 0;
}

// UINT64_MAX marks an inherited op, which no event made. With skip_before 2, 3, skip_total 2, 3
// and nothing inherited, op 2 is event 4 and op 3 is event 6. Runs count inherited ops in
// skip_before, so the search compares op as it is and subtracts them only at the end.
uint64_t plan_event_of(const replay_plan& plan, size_t op) {
    if (op < plan.inherited) return UINT64_MAX;
    // The last run that ends at or before op.
    size_t low = 0, high = plan.skip_runs;
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (plan.skip_before[mid] <= op)
            low = mid + 1;
        else
            high = mid;
    }
    const uint64_t skipped = low == 0 ? 0 : plan.skip_total[low - 1];
    return op - plan.inherited + skipped;
}

// Events vary in place, so the offset is found by reading from the start, at a cost that grows
// with the index. An index past the end gives the place where reading stopped, and an unreadable
// header gives 0.
size_t trace_event_offset(const uint8_t* data, size_t size, uint64_t event) {
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    if (!trace_get_header(&reader, &header)) return 0;
    trace_event r;
    for (uint64_t i = 0; i < event; ++i)
        if (trace_get_event(&reader, &r) != TRACE_READ_EVENT) break;
    return reader.offset;
}
