#include "replay/footprint.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "platform/pages.h"
#include "replay/ledger.h"
#include "replay/proc_memory.h"

// A side's samples go to memory shared with the parent: the count, then
// the samples.
struct footprint_pass {
    const replay_plan* plan;
    footprint_schedule schedule;
    void* shared;
    size_t shared_bytes;
    uint64_t* taken;
    memory_sample* samples;
    uint64_t capacity;
    side_kind side;
    int64_t resident_base;
    int64_t mapped_base;
    int64_t heap_held_base;
    int64_t heap_in_use_base;
};

namespace {

footprint_schedule schedule_of(const replay_plan& plan, uint64_t every, uint32_t* sizes) {
    footprint_schedule s{};
    const uint64_t ops = plan.op_count;
    s.every = every != 0 ? every : ops / FOOTPRINT_SAMPLES;
    if (s.every == 0) s.every = 1;
    class_ledger l{};
    ledger_start(&l, sizes, 1);
    op_cursor cursor{};
    for (uint64_t i = 0; i < ops; ++i) {
        ledger_apply(&l, plan, i, &cursor);
        if (l.live > s.peak_live_bytes) {
            s.peak_live_bytes = l.live;
            s.peak_request = i + 1;
        }
    }
    return s;
}

// The C library's heap: taken from the system (the arena and the mapped
// blocks) and in use. False where it offers no such figures.
bool read_malloc_heap(int64_t* held, int64_t* in_use) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 m = mallinfo2();
    *held = static_cast<int64_t>(m.arena + m.hblkhd);
    *in_use = static_cast<int64_t>(m.uordblks + m.hblkhd);
    return true;
#else
    *held = 0;
    *in_use = 0;
    return false;
#endif
}

// The pool's parts of `s` from the probe, every class's requested bytes
// and the large blocks' set first, from which their roundings follow.
void fill_pool_parts(memory_sample* s) {
    pool_parts parts{};
    pool_probe_parts(&parts);
    uint64_t chunk_blocks = 0;  // as the heap holds them
    uint64_t held = 0;
    for (int row = 0; row < POOL_CLASSES; ++row) {
        const pool_class_parts& f = parts.classes[row];
        class_sample& c = s->classes[row];
        c.chunks = f.chunks;
        // A ledger that overstated the requested bytes would show here as a
        // rounding near 2^64, not hide in a smaller one.
        c.rounding = f.taken_bytes - c.requested;
        c.free_slots = f.free_bytes;
        c.headers = f.header_bytes;
        c.free_bits = f.bits_bytes;
        c.maps = f.map_bytes;
        c.entries = f.entry_bytes;
        c.heap_rounding = f.block_bytes - f.chunk_bytes;
        chunk_blocks += f.block_bytes;
        held += f.block_bytes + f.entry_bytes;
    }
    s->index_bytes = parts.index_bytes;
    s->heap_free_bytes = parts.heap_free_bytes;
    s->heap_own_bytes = parts.heap_own_bytes;
    const uint64_t large_blocks = s->large_requested + s->large_rounding;
    s->unaccounted = parts.heap_known ? static_cast<int64_t>(parts.heap_block_bytes) -
                                            static_cast<int64_t>(chunk_blocks + large_blocks)
                                      : 0;
    s->pool_held = held + large_blocks + s->index_bytes + s->heap_free_bytes + s->heap_own_bytes;
}

void take_sample(footprint_pass* p, uint64_t request, const class_ledger& ledger) {
    if (*p->taken == p->capacity) return;
    memory_sample& s = p->samples[(*p->taken)++];
    s = memory_sample{};
    s.request = request;
    s.live_bytes = ledger.live;
    proc_resident_and_mapped(&s.resident_bytes, &s.mapped_bytes);
    s.resident_bytes -= p->resident_base;
    s.mapped_bytes -= p->mapped_base;
    if (p->side == SIDE_MALLOC) {
        s.heap_known = read_malloc_heap(&s.heap_held_bytes, &s.heap_in_use_bytes);
        s.heap_held_bytes -= p->heap_held_base;
        s.heap_in_use_bytes -= p->heap_in_use_base;
    } else {
        for (int c = 0; c < POOL_CLASSES; ++c)
            s.classes[c].requested = ledger.requested[c];
        s.large_requested = ledger.requested[POOL_CLASSES];
        s.large_rounding = ledger.large_blocks - s.large_requested;
        fill_pool_parts(&s);
    }
}

// In the child, before the first request.
void pass_begin(void* context, side_kind side, const class_ledger& ledger) {
    auto* p = static_cast<footprint_pass*>(context);
    p->side = side;
    // Every page the samples will need is touched now, before the baselines.
    std::memset(p->shared, 0, p->shared_bytes);
    // And every reading made once: the first faults in what the fork left
    // unmapped (the code, the dynamic linker's tables), which is not the
    // side's memory.
    memory_sample first{};
    proc_resident_and_mapped(&first.resident_bytes, &first.mapped_bytes);
    read_malloc_heap(&first.heap_held_bytes, &first.heap_in_use_bytes);
    if (side == SIDE_POOL) fill_pool_parts(&first);
    proc_resident_and_mapped(&p->resident_base, &p->mapped_base);
    read_malloc_heap(&p->heap_held_base, &p->heap_in_use_base);
    take_sample(p, 0, ledger);
}

// After request `index` (from 0).
void pass_step(void* context, uint64_t index, const class_ledger& ledger) {
    auto* p = static_cast<footprint_pass*>(context);
    const uint64_t request = index + 1;
    if (request % p->schedule.every == 0 || request == p->schedule.peak_request ||
        request == p->plan->op_count)
        take_sample(p, request, ledger);
}

// Another malloc preloaded in glibc's place leaves glibc's statistics
// without the blocks: figures below the live bytes are not the running
// malloc's.
void judge_malloc_heap(trace_memory* memory) {
    const memory_sample* peak =
        footprint_sample_at(memory->malloc_side, memory->schedule.peak_request);
    if (peak == nullptr || !peak->heap_known) return;
    if (peak->heap_in_use_bytes >= static_cast<int64_t>(peak->live_bytes)) return;
    for (memory_sample& s : memory->malloc_side)
        s.heap_known = false;
}

}  // namespace

// Nothing of this comes from malloc: the timed malloc side starts from the
// parent's heap at its fork, and a large block freed there would raise
// glibc's mmap threshold for it, so that --memory changed how the timed runs
// are served. The table of sizes and the samples are mappings, and the
// samples stay where the children wrote them.
bool footprint_replay(const replay_plan& plan, uint64_t every, const replay_options& options,
                      trace_memory* memory, side_result* fault, side_kind* fault_side) {
    size_t sizes_bytes;
    void* sizes = replay_pages((plan.block_slots == 0 ? 1 : plan.block_slots) * sizeof(uint32_t),
                               &sizes_bytes);
    if (sizes == nullptr) {
        *fault = side_result{};
        std::snprintf(fault->fault, sizeof fault->fault, "no memory for the table of live blocks");
        fault->fault_op = NO_OP;
        *fault_side = SIDE_MALLOC;
        return false;
    }
    memory->schedule = schedule_of(plan, every, static_cast<uint32_t*>(sizes));
    const uint64_t capacity = plan.op_count / memory->schedule.every + 4;
    // The samples start 8-aligned, after the count.
    static_assert(alignof(memory_sample) <= sizeof(uint64_t));
    const size_t bytes = sizeof(uint64_t) + capacity * sizeof(memory_sample);
    bool ok = true;
    for (const side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
        void* shared =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            *fault = side_result{};
            std::snprintf(fault->fault, sizeof fault->fault, "no memory for the samples");
            fault->fault_op = NO_OP;
            *fault_side = side;
            ok = false;
            break;
        }
        footprint_pass pass{};
        pass.plan = &plan;
        pass.schedule = memory->schedule;
        pass.shared = shared;
        pass.shared_bytes = bytes;
        pass.taken = static_cast<uint64_t*>(shared);
        pass.samples = reinterpret_cast<memory_sample*>(pass.taken + 1);
        pass.capacity = capacity;
        char label[512];
        std::snprintf(label, sizeof label, "%s: memory, %s", options.label, side_name(side));
        replay_options o = options;
        o.check = false;
        o.measure_held = false;
        o.label = label;
        const replay_observer observer{&pass, static_cast<uint32_t*>(sizes), pass_begin, pass_step};
        o.observer = &observer;
        const side_result r = replay_side(side, plan, o);
        if (!r.ok) {
            munmap(shared, bytes);
            *fault = r;
            *fault_side = side;
            ok = false;
            break;
        }
        (side == SIDE_POOL ? memory->pool_side : memory->malloc_side) =
            std::span<memory_sample>(pass.samples, *pass.taken);
    }
    zb::platform_pages_free(sizes, sizes_bytes);
    if (!ok) return false;
    judge_malloc_heap(memory);
    memory->measured = true;
    return true;
}

const memory_sample* footprint_sample_at(std::span<const memory_sample> samples, uint64_t request) {
    for (const memory_sample& s : samples)
        if (s.request == request) return &s;
    return nullptr;
}
