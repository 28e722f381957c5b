/*
 * Points the counting allocator's table at shared pages, replays the pool side once and copies the
 * counts out, so both globals must be set before replay_side starts.
 */
#include "replay/work.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "allocator/counted.h"
#include "replay/replay.h"

bool work_replay(const replay_plan& plan, const replay_options& options, trace_work* out,
                 side_result* fault) {
    void* shared = replay_shared_pages(sizeof(work_pass_state), "work pass", fault);
    if (shared == nullptr) return false;
    work_state = static_cast<work_pass_state*>(shared);
    // Counts down in counted_allocate: with 3 inherited blocks the third allocation resets the
    // counts, with 0 no reset happens.
    work_state->untimed = plan.inherited;
    pool_work::counts* own = pool_work::table;
    pool_work::table = work_state->classes;
    replay_options o = options;
    o.check = false;
    o.measure_held = false;
    o.observer = nullptr;
    o.latency = false;
    o.count_work = true;
    const side_result r = replay_side(SIDE_POOL, plan, o);
    if (r.ok) {
        out->classes = pool_work::counted_classes();
        std::memcpy(out->counts, work_state->classes, sizeof out->counts);
    } else {
        *fault = r;
    }
    // Put back before munmap, or later counting would write to unmapped pages.
    pool_work::table = own;
    munmap(shared, sizeof(work_pass_state));
    work_state = nullptr;
    out->measured = r.ok;
    return r.ok;
}
