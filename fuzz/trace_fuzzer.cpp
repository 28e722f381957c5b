// Fuzzes the trace reader and the replay's plan. Any input either is
// refused with an offset inside it, or yields ops that a replay can follow
// without a lookup going wrong: every release names a live block number,
// every allocation a free one, all below the table's size.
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

bool releases(uint8_t kind) {
    return kind == TRACE_FREE || kind == OP_REALLOC_RELEASE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    replay_plan plan;
    plan_error error{};
    if (!plan_trace(data, size, &plan, &error)) {
        expect(error.what != nullptr, "a refusal without a reason");
        expect(error.offset <= size, "a refusal outside the input");
        return 0;
    }
    std::vector<bool> live(plan.block_slots, false);
    uint32_t last_record = 0;
    for (size_t i = 0; i < plan.ops.size(); ++i) {
        const replay_op& op = plan.ops[i];
        expect(i == 0 || op.record > last_record, "ops out of the trace's order");
        last_record = op.record;
        expect(op.record < plan.records, "an op past the last record");
        if (op.kind == OP_FREE_NULL) continue;
        if (releases(op.kind)) {
            const uint32_t b = op.kind == TRACE_FREE ? op.block : op.old_block;
            expect(b < plan.block_slots && live[b], "a release of a block that is not live");
            live[b] = false;
            continue;
        }
        expect(op.block < plan.block_slots && !live[op.block], "an allocation over a live block");
        if (op.kind == TRACE_REALLOC && op.old_block != NO_BLOCK) {
            expect(op.old_block < plan.block_slots && live[op.old_block],
                   "a move from a block that is not live");
            expect(op.old_block != op.block, "a move onto its own block number");
            live[op.old_block] = false;
        }
        live[op.block] = true;
    }
    return 0;
}
