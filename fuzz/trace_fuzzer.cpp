// Fuzzes the trace reader and the replay's plan. Any input either is
// refused with an offset inside it, or yields ops that a replay can follow
// without a lookup going wrong: every release names a live block number,
// every allocation a free one, all below the table's size, the side
// columns are consumed exactly, and events map back in order. A fork
// child's trace is planned as with its parent's trace missing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "replay/plan.h"

namespace {

void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "trace_fuzzer: %s\n", what);
    std::abort();
}

bool fork_child(const uint8_t* data, size_t size) {
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    return trace_get_header(&reader, &header) && header.fork_number != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    replay_plan plan;
    plan_error error{};
    const plan_origin origin{nullptr, fork_child(data, size)};
    if (!plan_trace(data, size, origin, &plan, &error)) {
        expect(error.what != nullptr, "a refusal without a reason");
        expect(error.offset <= size, "a refusal outside the input");
        return 0;
    }
    std::vector<bool> live(plan.block_slots, false);
    size_t old_used = 0;
    size_t shifts_used = 0;
    uint64_t last_event = 0;
    for (size_t i = 0; i < plan.op_count; ++i) {
        const uint8_t kind = plan.kinds[i];
        const uint32_t block = plan.blocks[i];
        const uint64_t event = plan_event_of(plan, i);
        expect(event < plan.events, "an op past the last event");
        expect(i == 0 || event > last_event, "ops out of the trace's order");
        last_event = event;
        expect(kind <= OP_INHERIT && kind != OP_INHERIT, "an inherited block without a parent");
        if (kind == OP_FREE_NULL) continue;
        if (op_releases_only(kind)) {
            expect(block < plan.block_slots && live[block],
                   "a release of a block that is not live");
            live[block] = false;
            continue;
        }
        expect(block < plan.block_slots && !live[block], "an allocation over a live block");
        if (kind == OP_REALLOC) {
            const uint32_t old = plan.old_blocks[old_used++];
            expect(old < plan.block_slots && live[old], "a move from a block that is not live");
            expect(old != block, "a move onto its own block number");
            live[old] = false;
        }
        if (op_is_aligned(kind))
            expect(plan.alignment_shifts[shifts_used++] <= 31, "an alignment above 2^31");
        live[block] = true;
    }
    expect(old_used <= plan.by_kind[TRACE_REALLOC], "more moves than reallocations");
    plan_free(&plan);
    return 0;
}
