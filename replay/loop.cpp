#include "replay/loop.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/counter.h"
#include "platform/pages.h"
#include "replay/latency_sides.h"
#include "replay/patterns.h"
#include "replay/proc_memory.h"
#include "replay/work_side.h"

namespace {

// One live block of the replay. `origin` is the op that made it, whose
// pattern the block holds under --check.
struct block_slot {
    void* p;
    uint32_t size;
    uint32_t origin;
};

constexpr size_t SEGMENT_OPS = size_t{1} << 18;  // requests between progress lines
constexpr size_t TOUCH_BYTES = 8;
constexpr uint32_t NOT_LIVE = UINT32_MAX;

struct run_state {
    const replay_plan* plan;
    const replay_options* options;
    block_slot* blocks;
    side_result* result;
    op_cursor cursor;
    // The observed passes' own: the live blocks by class, and its cursor.
    class_ledger ledger;
    op_cursor ledger_cursor;
};

// Marks the run failed at op `op`, with the message `format` makes.
[[gnu::format(printf, 3, 4)]] bool fail_at(run_state* s, size_t op, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(s->result->fault, sizeof s->result->fault, format, args);
    va_end(args);
    s->result->ok = false;
    s->result->fault_op = op;
    return false;
}

// Names the block op `op` made, for messages: "request N" (from 1), or
// "inherited block N" for one made before the first request.
struct block_name {
    char text[48];
};

block_name name_of_block(const run_state* s, size_t op) {
    block_name name{};
    const uint64_t event = plan_event_of(*s->plan, op);
    if (event == UINT64_MAX)
        std::snprintf(name.text, sizeof name.text, "inherited block %zu", op + 1);
    else
        std::snprintf(name.text, sizeof name.text, "request %" PRIu64, event + 1);
    return name;
}

bool verify_release(run_state* s, size_t op, const block_slot& b) {
    const int64_t at = pattern_mismatch(b.p, b.size, tag_of(b.origin));
    if (at < 0) return true;
    return fail_at(s, op, "the block of %s changed at byte %" PRId64 " before its release",
                   name_of_block(s, b.origin).text, at);
}

// What each op does on side SIDE. The timed pass (OBSERVED false) writes
// each block's first bytes as the program wrote them and nothing else; an
// observed pass also holds every block to its pattern under --check.
template <const side_ops& SIDE, bool OBSERVED>
struct side_visitor {
    run_state* s;

    static uint32_t replayed_size(uint32_t size) {
        return SIDE.zero_as_one && size == 0 ? 1 : size;
    }

    bool checking() const { return OBSERVED && s->options->check; }

    void place(uint32_t block, void* p, uint32_t size, uint32_t op) {
        if (checking()) {
            fill_pattern(p, size, tag_of(op));
        } else {
            const uint64_t word = op;
            if (size != 0) std::memcpy(p, &word, size < TOUCH_BYTES ? size : TOUCH_BYTES);
        }
        s->blocks[block] = block_slot{p, size, op};
    }

    bool free_null(uint32_t) {
        SIDE.release(nullptr);
        return true;
    }

    bool release(uint32_t i, uint32_t block) {
        block_slot& b = s->blocks[block];
        if (checking() && !verify_release(s, i, b)) return false;
        if constexpr (OBSERVED) b.origin = NOT_LIVE;
        SIDE.release(b.p);
        return true;
    }

    bool move(uint32_t i, uint32_t old_block, uint32_t block, uint32_t requested) {
        if (old_block == NO_BLOCK)
            return placed(i, block, SIDE.reallocate(nullptr, 0, requested), requested, nullptr);
        block_slot& old = s->blocks[old_block];
        if (checking() && !verify_release(s, i, old)) return false;
        const block_slot moved = old;
        if constexpr (OBSERVED) old.origin = NOT_LIVE;
        void* p = SIDE.reallocate(moved.p, moved.size, requested);
        return placed(i, block, p, requested, &moved);
    }

    bool make(uint32_t i, uint8_t kind, uint32_t block, uint32_t requested, uint32_t alignment) {
        void* p = SIDE.allocate(kind, requested, alignment);
        const uint32_t size = replayed_size(requested);
        if (p == nullptr && size != 0)
            return fail_at(s, i, "allocation of %" PRIu32 " bytes failed", requested);
        if (alignment != 0 && (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) != 0)
            ++s->result->misaligned;
        if (checking() && kind == OP_CALLOC) {
            const int64_t at = zero_mismatch(p, requested);
            if (at >= 0) return fail_at(s, i, "calloc's block is not zero at byte %" PRId64, at);
        }
        place(block, p, size, i);
        return true;
    }

    bool run(const op_view& op, uint32_t i) {
        switch (op.action) {
            case ACT_FREE_NULL:
                return free_null(i);
            case ACT_RELEASE:
                return release(i, op.block);
            case ACT_MOVE:
                return move(i, op.old_block, op.block, op.size);
            default:
                return make(i, op.kind, op.block, op.size, op.alignment);
        }
    }

    // A reallocation's result; `moved` the old block, or null.
    bool placed(uint32_t i, uint32_t block, void* p, uint32_t requested, const block_slot* moved) {
        const uint32_t size = replayed_size(requested);
        // A null block of 0 bytes is an answer, not a failure: glibc's
        // realloc(p, 0) gives p back and returns null where the recording
        // allocator returned a block.
        if (p == nullptr && size != 0)
            return fail_at(s, i, "reallocation to %" PRIu32 " bytes failed", requested);
        if (checking() && moved != nullptr) {
            const uint32_t kept = moved->size < size ? moved->size : size;
            const int64_t at = pattern_mismatch(p, kept, tag_of(moved->origin));
            if (at >= 0)
                return fail_at(s, i, "reallocation lost the old contents at byte %" PRId64, at);
        }
        place(block, p, size, i);
        return true;
    }
};

// The pool's used bytes per class against the live blocks' (--check).
bool verify_accounting(run_state* s, size_t op) {
    pool_parts now{};
    pool_probe_parts(&now);
    for (int row = 0; row < POOL_CLASSES; ++row) {
        const uint64_t used = now.classes[row].taken_bytes;
        if (used != s->ledger.slot_bytes[row]) {
            return fail_at(s, op,
                           "the pool holds %" PRIu64
                           " bytes as used in its class of blocks up to %" PRIu32
                           " bytes, but the live blocks take %" PRIu64,
                           used, s->ledger.classes[row].max_size, s->ledger.slot_bytes[row]);
        }
    }
    return true;
}

// After op `i` of an observed pass: the ledger, the pool's held bytes, the
// observer, and under --check the pool's invariants every check_every
// requests (`audit`: not among the inherited blocks).
bool observe(run_state* s, side_kind side, size_t i, bool audit) {
    const replay_options& o = *s->options;
    ledger_apply(&s->ledger, *s->plan, i, &s->ledger_cursor);
    if (side == SIDE_POOL && o.measure_held && audit) {
        const uint64_t held = pool_probe_chunk_bytes() + s->ledger.requested[POOL_CLASSES];
        if (held > s->result->peak_held_bytes) s->result->peak_held_bytes = held;
    }
    if (o.observer != nullptr) o.observer->step(o.observer->context, i, s->ledger);
    if (side != SIDE_POOL || !o.check || !audit) return true;
    const size_t total = s->plan->op_count;
    if ((i + 1) % o.check_every != 0 && i + 1 != total) return true;
    if (const char* broken = pool_probe_check())
        return fail_at(s, i, "the pool's invariants fail: %s", broken);
    return verify_accounting(s, i);
}

// At the end of a --check replay: every block still live holds its pattern.
bool verify_live_blocks(run_state* s) {
    for (uint32_t b = 0; b < s->plan->block_slots; ++b) {
        const block_slot& slot = s->blocks[b];
        if (slot.origin == NOT_LIVE) continue;
        const int64_t at = pattern_mismatch(slot.p, slot.size, tag_of(slot.origin));
        if (at >= 0) {
            return fail_at(s, slot.origin,
                           "the block of %s, still live at the end, changed at byte %" PRId64,
                           name_of_block(s, slot.origin).text, at);
        }
    }
    return true;
}

void show_progress(const replay_options& options, side_kind side, size_t done, size_t total) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "\r%s: %s side %3d%%", options.label,
                                side_name(side), static_cast<int>(done * 100 / total));
    if (n > 0) {
        const ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(n));
        static_cast<void>(written);
    }
}

template <const side_ops& SIDE, bool OBSERVED>
bool replay_range(run_state* s, size_t begin, size_t end, volatile uint64_t* reached) {
    side_visitor<SIDE, OBSERVED> v{s};
    const replay_plan& plan = *s->plan;
    for (size_t i = begin; i < end; ++i) {
        if constexpr (OBSERVED) {
            if (s->options->check) *reached = i;
        }
        if (!v.run(read_op(plan, static_cast<uint32_t>(i), &s->cursor), static_cast<uint32_t>(i)))
            return false;
        if constexpr (OBSERVED) {
            if (!observe(s, SIDE.kind, i, i >= plan.inherited)) return false;
        }
    }
    return true;
}

// The blocks inherited at a fork exist before the process's first
// request: made, and counted in the resident set, before the timed loop.
template <const side_ops& SIDE, bool OBSERVED>
void replay_timed(run_state* s, volatile uint64_t* reached) {
    if (!replay_range<SIDE, OBSERVED>(s, 0, s->plan->inherited, reached)) return;
    proc_reset_peak_rss();
    const uint64_t baseline = proc_status_bytes("VmRSS:");
    const proc_faults faults_before = proc_fault_count();
    const int64_t start = zb::platform_counter_ticks();
    const size_t total = s->plan->op_count;
    bool done = true;
    for (size_t begin = s->plan->inherited; done && begin < total; begin += SEGMENT_OPS) {
        const size_t end = total - begin < SEGMENT_OPS ? total : begin + SEGMENT_OPS;
        if (s->options->progress) show_progress(*s->options, SIDE.kind, begin, total);
        done = replay_range<SIDE, OBSERVED>(s, begin, end, reached);
    }
    s->result->ticks = zb::platform_counter_ticks() - start;
    const proc_faults faults_after = proc_fault_count();
    s->result->minor_faults = faults_after.minor - faults_before.minor;
    s->result->major_faults = faults_after.major - faults_before.major;
    const uint64_t peak = proc_status_bytes("VmHWM:");
    s->result->peak_rss_bytes = peak > baseline ? peak - baseline : 0;
    if (s->options->progress) {
        const ssize_t written = write(STDERR_FILENO, "\r\033[K", 4);
        static_cast<void>(written);
    }
    if (OBSERVED && s->options->check && done) verify_live_blocks(s);
}

using replay_runner = void (*)(run_state*, volatile uint64_t*);

// By side, then timed or observed: chosen once, outside the loop.
constexpr replay_runner RUNNERS[2][2] = {
    {replay_timed<MALLOC_SIDE, false>, replay_timed<MALLOC_SIDE, true>},
    {replay_timed<POOL_SIDE, false>, replay_timed<POOL_SIDE, true>},
};

// The latency pass: the timed loop over sides that time each request.
constexpr replay_runner LATENCY_RUNNERS[2] = {replay_timed<LATENCY_MALLOC_SIDE, false>,
                                              replay_timed<LATENCY_POOL_SIDE, false>};

void child_out_of_memory(side_result* result, const char* format, size_t count) {
    std::snprintf(result->fault, sizeof result->fault, format, count);
    result->fault_op = NO_OP;
    result->tool_out_of_memory = true;
}

}  // namespace

// The tables in pages of their own: a failure is a fault to report, never
// an exception. The child exits without giving them back.
void replay_in_child(side_kind side, const replay_plan& plan, const replay_options& options,
                     side_result* result, volatile uint64_t* reached) {
    const size_t slots = plan.block_slots == 0 ? 1 : plan.block_slots;
    size_t mapped;
    auto* blocks = static_cast<block_slot*>(replay_pages(slots * sizeof(block_slot), &mapped));
    if (blocks == nullptr)
        return child_out_of_memory(result, "out of memory for the table of %zu live blocks", slots);
    // Written once here so that its page faults stay out of the timed loop.
    for (size_t b = 0; b < slots; ++b)
        blocks[b] = block_slot{nullptr, 0, NOT_LIVE};
    run_state s{&plan, &options, blocks, result, {}, {}, {}};
    const bool observed = options.check || options.measure_held || options.observer != nullptr;
    if (observed) {
        uint32_t* sizes = options.observer != nullptr ? options.observer->sizes : nullptr;
        if (sizes == nullptr)
            sizes = static_cast<uint32_t*>(replay_pages(slots * sizeof(uint32_t), &mapped));
        if (sizes == nullptr)
            return child_out_of_memory(result, "out of memory for the table of %zu live blocks",
                                       slots);
        ledger_start(&s.ledger, sizes, pool_probe_heap_granule());
    }
    result->ok = true;
    if (options.observer != nullptr)
        options.observer->begin(options.observer->context, side, s.ledger);
    if (options.latency) return LATENCY_RUNNERS[side == SIDE_POOL ? 1 : 0](&s, reached);
    if (options.count_work) return replay_timed<COUNTED_POOL_SIDE, false>(&s, reached);
    RUNNERS[side == SIDE_POOL ? 1 : 0][observed ? 1 : 0](&s, reached);
}

void* replay_pages(size_t bytes, size_t* mapped) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    *mapped = (bytes + page - 1) / page * page;
    return zb::platform_pages_alloc(*mapped);
}
