// The blocks a fork child inherits: its parent's live blocks at the fork.
#include <algorithm>

#include "replay/plan.h"
#include "replay/plan_store.h"

namespace {

using namespace zb::replay;

bool inherited_push(inherited_blocks* out, const inherited_block& b) {
    return push(&out->blocks, &out->count, &out->capacity, b);
}

}  // namespace

// Runs the parent's trace through a table of live blocks keyed by address, up to the wanted fork,
// then copies what is left into `out`. The table begins with the blocks the parent itself
// inherited, so they pass down a chain of forks unless released on the way. On failure `error` is
// set, and `out` may already hold some blocks if memory ran out during the copy.
bool plan_live_at_fork(const uint8_t* data, size_t size, uint64_t fork_number,
                       const plan_origin& origin, inherited_blocks* out, plan_error* error) {
    const inherited_blocks* start = origin.inherited;
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    if (!trace_get_header(&reader, &header))
        return plan_refuse(error, reader.error_offset, reader.error);
    live_table live{};
    if (!table_make(&live, FIRST_SLOTS)) return plan_refuse(error, 0, PLAN_NO_MEMORY);
    bool ok = true;
    // One numbering runs through the inherited blocks and then the trace's own, so inherited
    // blocks sort first.
    uint32_t order = 0;
    const size_t started = start != nullptr ? start->count : 0;
    for (size_t i = 0; ok && i < started; ++i)
        ok = table_insert(&live,
                          live_entry{start->blocks[i].address, order++, start->blocks[i].size});
    if (!ok) plan_refuse(error, 0, PLAN_NO_MEMORY);
    bool found = false;
    trace_event r;
    while (ok && !found) {
        // Taken before the read, so that a refusal points at the event itself and not past it.
        const size_t at = reader.offset;
        const int read = trace_get_event(&reader, &r);
        if (read == TRACE_READ_END) break;
        if (read == TRACE_READ_ERROR) {
            ok = plan_refuse(error, reader.error_offset, reader.error);
            break;
        }
        if (r.kind == TRACE_FORK) {
            // A fork with another number changes nothing; the wanted one ends the loop before any
            // later event is applied.
            found = r.fork_number == fork_number;
            continue;
        }
        const event_effect fx = effect_of(r);
        const uint64_t released = released_by(fx);
        // The release comes before the insertion: an event that gives back a block and makes one
        // at the same address would otherwise be refused as an allocation at a live address.
        if (released != 0) {
            const size_t slot = table_find(live, released);
            if (slot != NOT_FOUND) {
                table_erase(&live, slot);
            } else if (!origin.parent_missing) {
                ok = plan_refuse(error, at, "release of a block never allocated");
                break;
            }
        }
        if (fx.made != 0) {
            if (table_find(live, fx.made) != NOT_FOUND) {
                ok = plan_refuse(error, at, "allocation at a live block's address");
                break;
            }
            // As the parent's own plan would refuse it: a block the replay
            // cannot make is never inherited, cut to a size it can.
            if (r.size > UINT32_MAX) {
                ok = plan_refuse(error, at, "size above 4294967295");
                break;
            }
            const auto bytes = static_cast<uint32_t>(r.size);
            if (!table_insert(&live, live_entry{fx.made, order++, bytes}))
                ok = plan_refuse(error, at, PLAN_NO_MEMORY);
        }
    }
    if (ok && !found) ok = plan_refuse(error, size, "the parent's trace has no such fork event");
    // Slots lie in the table's order, not the order of allocation, and address 0 marks an empty
    // one. The sort below puts them right: blocks numbered 5, 0 and 3 come out as 0, 3, 5.
    for (size_t i = 0; ok && i <= zb::table_mask(live); ++i) {
        const live_entry& e = live.slots[i];
        if (e.address != 0 && !inherited_push(out, inherited_block{e.address, e.size, e.number}))
            ok = plan_refuse(error, 0, PLAN_NO_MEMORY);
    }
    table_free(&live);
    if (ok)
        std::sort(
            out->blocks, out->blocks + out->count,
            [](const inherited_block& a, const inherited_block& b) { return a.order < b.order; });
    return ok;
}

void inherited_free(inherited_blocks* blocks) {
    // The mapping spans the capacity, not just the entries in use.
    unmap(blocks->blocks, blocks->capacity * sizeof(inherited_block));
    *blocks = inherited_blocks{};
}
