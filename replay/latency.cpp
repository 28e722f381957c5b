/*
 * Replays the plan once per side and collects the histograms through shared pages, which
 * latency_state must point to before a side starts. They are cleared before each side and copied
 * out after it, so neither side's counts reach the other's.
 */
#include "replay/latency.h"

#include <sys/mman.h>

#include <cstring>

#include "platform/counter.h"
#include "replay/latency_sides.h"
#include "replay/replay.h"

namespace {

void measure_clock(latency_histogram* clock) {
    std::memset(clock, 0, sizeof *clock);
    for (int i = 0; i < LATENCY_CLOCK_READINGS; ++i) {
        const int64_t start = zb::platform_fine_ticks();
        const int64_t end = zb::platform_fine_ticks();
        zb::histogram_add(clock, ticks_between(start, end));
    }
}

}  // namespace

bool latency_replay(const replay_plan& plan, const replay_options& options, trace_latency* out,
                    side_result* fault, side_kind* fault_side) {
    void* shared = replay_shared_pages(sizeof(latency_pass_state), "latency pass", fault);
    if (shared == nullptr) return false;
    latency_state = static_cast<latency_pass_state*>(shared);
    out->counter = zb::platform_fine_counter_name();
    out->ns_per_tick = zb::platform_fine_ns_per_tick();
    measure_clock(&out->clock);
    replay_options o = options;
    // The latency loop observes nothing, yet any of these left on would still have the child build
    // a ledger.
    o.check = false;
    o.measure_held = false;
    o.observer = nullptr;
    o.latency = true;
    bool ok = true;
    for (side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
        std::memset(latency_state, 0, sizeof *latency_state);
        // Counted down by timed_allocate: with 3 inherited blocks, the fourth allocation is the
        // first one timed.
        latency_state->untimed = plan.inherited;
        const side_result r = replay_side(side, plan, o);
        if (!r.ok) {
            *fault = r;
            *fault_side = side;
            ok = false;
            break;
        }
        std::memcpy(out->sides[side], latency_state->kinds, sizeof latency_state->kinds);
    }
    munmap(shared, sizeof(latency_pass_state));
    latency_state = nullptr;
    out->measured = ok;
    return ok;
}
