#include "replay/plan.h"

#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

namespace {

struct live_block {
    uint32_t number;
    uint32_t size;
};

struct planner {
    std::unordered_map<uint64_t, live_block> live;
    std::vector<uint32_t> spare;  // block numbers free for reuse, most recent last
    uint64_t live_bytes = 0;
};

bool fail(plan_error* error, size_t offset, const char* what) {
    error->offset = offset;
    error->what = what;
    return false;
}

// Numbers the new block, reusing released numbers so that the table stays
// as small as the most blocks ever live.
uint32_t take_number(planner* p, replay_plan* plan) {
    if (!p->spare.empty()) {
        const uint32_t number = p->spare.back();
        p->spare.pop_back();
        return number;
    }
    return plan->block_slots++;
}

void add_live(planner* p, replay_plan* plan, uint64_t address, uint32_t number, uint32_t size) {
    p->live.emplace(address, live_block{number, size});
    p->live_bytes += size;
    if (p->live_bytes > plan->peak_live_bytes) plan->peak_live_bytes = p->live_bytes;
}

void drop_live(planner* p, std::unordered_map<uint64_t, live_block>::iterator it) {
    p->live_bytes -= it->second.size;
    p->spare.push_back(it->second.number);
    p->live.erase(it);
}

}  // namespace

bool plan_trace(const uint8_t* data, size_t size, replay_plan* plan, plan_error* error) {
    *plan = replay_plan{};
    trace_reader reader = trace_reader_over(data, size);
    if (!trace_get_header(&reader, &plan->header))
        return fail(error, reader.error_offset, reader.error);
    planner p;
    std::unordered_set<uint32_t> threads;
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    trace_record r;
    for (;;) {
        const size_t at = reader.offset;
        const int read = trace_get_record(&reader, &r);
        if (read == TRACE_READ_END) break;
        if (read == TRACE_READ_ERROR) return fail(error, reader.error_offset, reader.error);
        if (plan->records == UINT32_MAX) return fail(error, at, "more than 4294967295 records");
        const uint32_t record = static_cast<uint32_t>(plan->records++);
        ++plan->by_kind[r.kind];
        threads.insert(r.thread);

        replay_op op{r.kind, NO_BLOCK, NO_BLOCK, 0, 0, record};
        if (r.kind == TRACE_FREE) {
            if (r.block == 0) {
                op.kind = OP_FREE_NULL;
            } else {
                const auto it = p.live.find(r.block);
                if (it == p.live.end())
                    return fail(error, at, "release of a block never allocated");
                op.block = it->second.number;
                drop_live(&p, it);
            }
            plan->ops.push_back(op);
            continue;
        }

        auto old = p.live.end();
        if (r.kind == TRACE_REALLOC && r.old_block != 0) {
            old = p.live.find(r.old_block);
            if (old == p.live.end()) return fail(error, at, "release of a block never allocated");
        }
        if (r.block == 0) {
            // realloc(p, 0) gives p back and returns null; any other null
            // result is a failed call that changed nothing.
            if (old != p.live.end() && r.size == 0) {
                op.kind = OP_REALLOC_RELEASE;
                op.old_block = old->second.number;
                drop_live(&p, old);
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
        // The old block still holds its number while the new one is made.
        op.block = take_number(&p, plan);
        if (old != p.live.end()) {
            op.old_block = old->second.number;
            drop_live(&p, old);
        }
        if (p.live.count(r.block) != 0)
            return fail(error, at, "allocation at a live block's address");
        add_live(&p, plan, r.block, op.block, op.size);
        plan->ops.push_back(op);
    }
    plan->threads = static_cast<uint32_t>(threads.size());
    return true;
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
