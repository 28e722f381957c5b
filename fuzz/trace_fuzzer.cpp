// Fuzzes the trace reader and the replay's plan. Any input either is
// refused with an offset inside it, or yields ops that a replay can follow
// without a lookup going wrong: every release names a live block number,
// every allocation a free one, all below the table's size, the side
// columns are consumed exactly, and events map back in order. A fork
// child's trace is planned as with its parent's trace missing; and every
// input with fork events is also taken as its own parent: the blocks live
// at its first fork are inherited by a plan of the same bytes, through the
// path a fork child's replay takes.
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

// The plan's ops against a table of live block numbers; `inherited` the
// blocks the plan must begin with.
void expect_sound(const replay_plan& plan, size_t inherited) {
    expect(plan.inherited == inherited, "inherited blocks lost or made up");
    std::vector<bool> live(plan.block_slots, false);
    size_t old_used = 0;
    size_t shifts_used = 0;
    uint64_t last_event = 0;
    for (size_t i = 0; i < plan.op_count; ++i) {
        const uint8_t kind = plan.kinds[i];
        const uint32_t block = plan.blocks[i];
        expect((kind == OP_INHERIT) == (i < inherited), "an inherited block out of place");
        if (i >= inherited) {
            const uint64_t event = plan_event_of(plan, i);
            expect(event < plan.events, "an op past the last event");
            expect(i == inherited || event > last_event, "ops out of the trace's order");
            last_event = event;
        }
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
}

// A trace's header and the events after its first fork: what a child forked
// there goes on to do, as far as these bytes can tell.
std::vector<uint8_t> child_of(const uint8_t* data, size_t size) {
    trace_reader reader = trace_reader_over(data, size);
    trace_header header;
    trace_get_header(&reader, &header);
    std::vector<uint8_t> child(data, data + reader.offset);
    trace_event e;
    while (trace_get_event(&reader, &e) == TRACE_READ_EVENT)
        if (e.kind == TRACE_FORK && e.fork_number == 1) break;
    child.insert(child.end(), data + reader.offset, data + size);
    return child;
}

void expect_refusal(const plan_error& error, size_t size) {
    expect(error.what != nullptr, "a refusal without a reason");
    expect(error.offset <= size, "a refusal outside the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    replay_plan plan;
    plan_error error{};
    const plan_origin origin{nullptr, fork_child(data, size)};
    if (!plan_trace(data, size, origin, &plan, &error)) {
        expect_refusal(error, size);
        return 0;
    }
    expect_sound(plan, 0);
    const bool forked = plan.by_kind[TRACE_FORK] != 0;
    plan_free(&plan);
    if (!forked) return 0;

    inherited_blocks blocks{};
    error = plan_error{};
    if (!plan_live_at_fork(data, size, 1, origin, &blocks, &error)) {
        expect_refusal(error, size);
    } else {
        for (size_t i = 0; i < blocks.count; ++i)
            expect(blocks.blocks[i].address != 0, "a null block inherited");
        // The child: the header, then the events after the first fork.
        const std::vector<uint8_t> child = child_of(data, size);
        const plan_origin inherits{&blocks, false};
        error = plan_error{};
        if (plan_trace(child.data(), child.size(), inherits, &plan, &error)) {
            expect_sound(plan, blocks.count);
            plan_free(&plan);
        } else {
            expect_refusal(error, child.size());
        }
    }
    inherited_free(&blocks);
    return 0;
}
