#include "replay/work.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "allocator/counted.h"
#include "replay/replay.h"

work_pass_state* work_state = nullptr;

bool work_replay(const replay_plan& plan, const replay_options& options, trace_work* out,
                 side_result* fault) {
    void* shared = mmap(nullptr, sizeof(work_pass_state), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        *fault = side_result{};
        std::snprintf(fault->fault, sizeof fault->fault, "out of memory for the work pass");
        fault->fault_op = NO_OP;
        fault->tool_out_of_memory = true;
        return false;
    }
    work_state = static_cast<work_pass_state*>(shared);
    std::memset(work_state, 0, sizeof *work_state);
    work_state->untimed = plan.inherited;
    pool_work::counts* own = pool_work::table;
    pool_work::table = work_state->rows;
    replay_options o = options;
    o.check = false;
    o.measure_held = false;
    o.observer = nullptr;
    o.latency = false;
    o.count_work = true;
    const side_result r = replay_side(SIDE_POOL, plan, o);
    if (r.ok) {
        out->rows = pool_work::counted_rows();
        std::memcpy(out->counts, work_state->rows, sizeof out->counts);
    } else {
        *fault = r;
    }
    pool_work::table = own;
    munmap(shared, sizeof(work_pass_state));
    work_state = nullptr;
    out->measured = r.ok;
    return r.ok;
}
