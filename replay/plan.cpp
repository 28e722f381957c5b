#include "replay/plan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <unordered_set>

#include "platform/address_table.h"
#include "platform/pages.h"

namespace {

// The planner's memory comes straight from mmap and goes back to the
// system when planning ends: the sides fork from this process, and a heap
// full of the planner's freed blocks would already be resident there,
// hiding part of each side's growth.
void* map_bytes(size_t bytes) {
    return zb::platform_pages_alloc(bytes);
}

// Live blocks by recorded address, address 0 marking an empty slot (a null
// result is never live).
struct live_entry {
    uint64_t address;
    uint32_t number;
    uint32_t size;
};

struct live_traits {
    using entry = live_entry;
    static bool empty(const live_entry& e) { return e.address == 0; }
    static uint64_t key(const live_entry& e) { return e.address; }
};
using live_table = zb::address_table<live_traits>;

constexpr size_t NOT_FOUND = zb::TABLE_NOT_FOUND;
constexpr size_t FIRST_SLOTS = size_t{1} << 12;

// Released block numbers, most recent last, so that the block table stays
// as small as the most blocks ever live.
struct number_stack {
    uint32_t* numbers;
    size_t count;
    size_t capacity;
};

bool stack_push(number_stack* s, uint32_t number) {
    if (s->count == s->capacity) {
        const size_t grown = s->capacity == 0 ? FIRST_SLOTS : 2 * s->capacity;
        void* p = s->numbers == nullptr ? map_bytes(grown * sizeof(uint32_t))
                                        : mremap(s->numbers, s->capacity * sizeof(uint32_t),
                                                 grown * sizeof(uint32_t), MREMAP_MAYMOVE);
        if (p == nullptr || p == MAP_FAILED) return false;
        s->numbers = static_cast<uint32_t*>(p);
        s->capacity = grown;
    }
    s->numbers[s->count++] = number;
    return true;
}

struct planner {
    live_table live;
    number_stack spare;
    uint64_t live_bytes;
};

bool fail(plan_error* error, size_t offset, const char* what) {
    error->offset = offset;
    error->what = what;
    return false;
}

uint32_t take_number(planner* p, replay_plan* plan) {
    if (p->spare.count != 0) return p->spare.numbers[--p->spare.count];
    return plan->block_slots++;
}

bool add_live(planner* p, replay_plan* plan, uint64_t address, uint32_t number, uint32_t size) {
    if (!table_insert(&p->live, live_entry{address, number, size})) return false;
    p->live_bytes += size;
    if (p->live_bytes > plan->peak_live_bytes) plan->peak_live_bytes = p->live_bytes;
    return true;
}

bool drop_live(planner* p, size_t slot) {
    const live_entry e = p->live.slots[slot];
    table_erase(&p->live, slot);
    p->live_bytes -= e.size;
    return stack_push(&p->spare, e.number);
}

// Counts the records, so that the ops are one allocation of the right size.
uint64_t count_records(const uint8_t* data, size_t size) {
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    if (!trace_get_header(&reader, &header)) return 0;
    trace_record r;
    uint64_t count = 0;
    while (trace_get_record(&reader, &r) == TRACE_READ_RECORD)
        ++count;
    return count;
}

bool plan_records(trace_reader* reader, planner* p, replay_plan* plan, plan_error* error) {
    static const char* const NO_MEMORY = "out of memory while reading the trace";
    std::unordered_set<uint32_t> threads;
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    trace_record r;
    for (;;) {
        const size_t at = reader->offset;
        const int read = trace_get_record(reader, &r);
        if (read == TRACE_READ_END) break;
        if (read == TRACE_READ_ERROR) return fail(error, reader->error_offset, reader->error);
        if (plan->records == UINT32_MAX) return fail(error, at, "more than 4294967295 records");
        const uint32_t record = static_cast<uint32_t>(plan->records++);
        ++plan->by_kind[r.kind];
        threads.insert(r.thread);

        replay_op op{r.kind, NO_BLOCK, NO_BLOCK, 0, 0, record};
        if (r.kind == TRACE_FREE) {
            if (r.block == 0) {
                op.kind = OP_FREE_NULL;
            } else {
                const size_t slot = table_find(p->live, r.block);
                if (slot == NOT_FOUND) return fail(error, at, "release of a block never allocated");
                op.block = p->live.slots[slot].number;
                if (!drop_live(p, slot)) return fail(error, at, NO_MEMORY);
            }
            plan->ops.push_back(op);
            continue;
        }

        size_t old = NOT_FOUND;
        if (r.kind == TRACE_REALLOC && r.old_block != 0) {
            old = table_find(p->live, r.old_block);
            if (old == NOT_FOUND) return fail(error, at, "release of a block never allocated");
        }
        if (r.block == 0) {
            // realloc(p, 0) gives p back and returns null; any other null
            // result is a failed call that changed nothing.
            if (old != NOT_FOUND && r.size == 0) {
                op.kind = OP_REALLOC_RELEASE;
                op.old_block = p->live.slots[old].number;
                if (!drop_live(p, old)) return fail(error, at, NO_MEMORY);
                plan->ops.push_back(op);
            } else {
                ++plan->failed;
            }
            continue;
        }
        if (r.size > UINT32_MAX) return fail(error, at, "size above 4294967295");
        if (r.alignment > (uint64_t{1} << 31)) return fail(error, at, "alignment above 2^31");
        op.size = static_cast<uint32_t>(r.size);
        op.alignment = r.kind == TRACE_VALLOC ? page : static_cast<uint32_t>(r.alignment);
        if (op.size == 0) ++plan->zero_size;
        if (op.alignment != 0) ++plan->aligned;
        // The old block keeps its number while the new one is made, so the
        // two never share one.
        op.block = take_number(p, plan);
        if (old != NOT_FOUND) {
            op.old_block = p->live.slots[old].number;
            if (!drop_live(p, old)) return fail(error, at, NO_MEMORY);
        }
        if (table_find(p->live, r.block) != NOT_FOUND)
            return fail(error, at, "allocation at a live block's address");
        if (!add_live(p, plan, r.block, op.block, op.size)) return fail(error, at, NO_MEMORY);
        plan->ops.push_back(op);
    }
    plan->threads = static_cast<uint32_t>(threads.size());
    return true;
}

}  // namespace

bool plan_trace(const uint8_t* data, size_t size, replay_plan* plan, plan_error* error) {
    *plan = replay_plan{};
    trace_reader reader = trace_reader_over(data, size);
    if (!trace_get_header(&reader, &plan->header))
        return fail(error, reader.error_offset, reader.error);
    plan->ops.reserve(count_records(data, size));
    planner p{};
    bool ok = table_make(&p.live, FIRST_SLOTS);
    if (ok)
        ok = plan_records(&reader, &p, plan, error);
    else
        fail(error, 0, "out of memory while reading the trace");
    table_free(&p.live);
    if (p.spare.numbers != nullptr) munmap(p.spare.numbers, p.spare.capacity * sizeof(uint32_t));
    return ok;
}

size_t trace_record_offset(const uint8_t* data, size_t size, uint64_t record) {
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    if (!trace_get_header(&reader, &header)) return 0;
    trace_record r;
    for (uint64_t i = 0; i < record; ++i)
        if (trace_get_record(&reader, &r) != TRACE_READ_RECORD) break;
    return reader.offset;
}
