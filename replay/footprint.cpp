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
#include "replay/footprint_probe.h"

namespace {

// The live blocks of a replay as the program asked for them, by class: the
// plan's own bookkeeping, the same on both sides.
struct live_ledger {
    uint32_t* sizes;  // by block number, in the pass's table of sizes
    uint64_t live;
    uint64_t by_class[FOOTPRINT_CLASSES + 1];  // the last: above every class
    uint64_t large_blocks;                     // those above every class, up to the heap's granule
    uint64_t granule;
};

}  // namespace

// A side's samples go to memory shared with the parent: the count, then
// the samples.
struct footprint_pass {
    const replay_plan* plan;
    footprint_schedule schedule;
    uint32_t* sizes;  // the ledger's table, a copy of the parent's in the child
    void* shared;
    size_t shared_bytes;
    uint64_t* taken;
    memory_sample* samples;
    uint64_t capacity;
    side_kind side;
    live_ledger ledger;
    size_t next_old;  // cursor into the plan's old blocks
    int64_t resident_base;
    int64_t mapped_base;
    int64_t heap_held_base;
    int64_t heap_in_use_base;
};

namespace {

// Pool side: a request of 0 bytes is replayed as 1, in the smallest class.
int class_of(uint32_t size) {
    return pool_probe_class_of(size == 0 ? 1 : size);
}

uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

void ledger_add(live_ledger* l, uint32_t block, uint32_t size) {
    l->sizes[block] = size;
    l->live += size;
    const int c = class_of(size);
    l->by_class[c] += size;
    if (c == FOOTPRINT_CLASSES) l->large_blocks += round_up(size, l->granule);
}

void ledger_remove(live_ledger* l, uint32_t block) {
    const uint32_t size = l->sizes[block];
    l->live -= size;
    const int c = class_of(size);
    l->by_class[c] -= size;
    if (c == FOOTPRINT_CLASSES) l->large_blocks -= round_up(size, l->granule);
}

// What op `i` of `plan` does to the live blocks, as the replay serves it;
// `next_old` is the cursor into the plan's old blocks.
void ledger_apply(live_ledger* l, const replay_plan& plan, size_t i, size_t* next_old) {
    switch (plan.kinds[i]) {
        case OP_FREE_NULL:
            return;
        case OP_FREE:
        case OP_REALLOC_RELEASE:
            ledger_remove(l, plan.blocks[i]);
            return;
        case OP_REALLOC:
            ledger_remove(l, plan.old_blocks[(*next_old)++]);
            ledger_add(l, plan.blocks[i], plan.sizes[i]);
            return;
        default:
            ledger_add(l, plan.blocks[i], plan.sizes[i]);
            return;
    }
}

// A block's size is written when it is made, before it is read, so a table
// left as the last pass wrote it serves the next one.
live_ledger ledger_for(uint32_t* sizes, uint64_t granule) {
    live_ledger l{};
    l.sizes = sizes;
    l.granule = granule;
    return l;
}

footprint_schedule schedule_of(const replay_plan& plan, uint64_t every, uint32_t* sizes) {
    footprint_schedule s{};
    const uint64_t ops = plan.op_count;
    s.every = every != 0 ? every : ops / FOOTPRINT_SAMPLES;
    if (s.every == 0) s.every = 1;
    live_ledger l = ledger_for(sizes, 1);
    size_t next_old = 0;
    for (uint64_t i = 0; i < ops; ++i) {
        ledger_apply(&l, plan, i, &next_old);
        if (l.live > s.peak_live_bytes) {
            s.peak_live_bytes = l.live;
            s.peak_request = i + 1;
        }
    }
    return s;
}

// The exact resident set where the kernel offers smaps_rollup: statm's
// count is a sum the kernel keeps per CPU and reads without gathering, off
// by up to some hundred pages on a machine of many CPUs, which a baseline
// taken at the start of a pass turns into growth that never happened.
bool read_rollup_resident(int64_t* resident) {
    char text[4096];
    const int fd = open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* at = std::strstr(text, "\nRss:");
    if (at == nullptr) return false;
    *resident = static_cast<int64_t>(std::strtoull(at + 5, nullptr, 10)) * 1024;
    return true;
}

// Resident and mapped bytes of this process, from /proc/self/statm and
// smaps_rollup, read without allocating; zero where the kernel does not tell.
void read_statm(int64_t* resident, int64_t* mapped) {
    *resident = 0;
    *mapped = 0;
    char text[256];
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return;
    text[n] = '\0';
    char* end = nullptr;
    const int64_t page = sysconf(_SC_PAGESIZE);
    *mapped = static_cast<int64_t>(std::strtoull(text, &end, 10)) * page;
    if (!read_rollup_resident(resident))
        *resident = static_cast<int64_t>(std::strtoull(end, nullptr, 10)) * page;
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

void take_sample(footprint_pass* p, uint64_t request) {
    if (*p->taken == p->capacity) return;
    memory_sample& s = p->samples[(*p->taken)++];
    s = memory_sample{};
    s.request = request;
    s.live_bytes = p->ledger.live;
    read_statm(&s.resident_bytes, &s.mapped_bytes);
    s.resident_bytes -= p->resident_base;
    s.mapped_bytes -= p->mapped_base;
    if (p->side == SIDE_MALLOC) {
        s.heap_known = read_malloc_heap(&s.heap_held_bytes, &s.heap_in_use_bytes);
        s.heap_held_bytes -= p->heap_held_base;
        s.heap_in_use_bytes -= p->heap_in_use_base;
    } else {
        for (int c = 0; c < FOOTPRINT_CLASSES; ++c)
            s.classes[c].requested = p->ledger.by_class[c];
        s.large_requested = p->ledger.by_class[FOOTPRINT_CLASSES];
        s.large_rounding = p->ledger.large_blocks - s.large_requested;
        pool_probe_sample(&s);
    }
}

}  // namespace

void footprint_begin(footprint_pass* p, side_kind side) {
    p->side = side;
    p->next_old = 0;
    p->ledger = ledger_for(p->sizes, pool_probe_heap_granule());
    // Every page the samples will need is touched now, before the baselines.
    std::memset(p->shared, 0, p->shared_bytes);
    // And every reading made once: the first faults in what the fork left
    // unmapped (the code, the dynamic linker's tables), which is not the
    // side's memory.
    memory_sample first{};
    read_statm(&first.resident_bytes, &first.mapped_bytes);
    read_malloc_heap(&first.heap_held_bytes, &first.heap_in_use_bytes);
    if (side == SIDE_POOL) pool_probe_sample(&first);
    read_statm(&p->resident_base, &p->mapped_base);
    read_malloc_heap(&p->heap_held_base, &p->heap_in_use_base);
    take_sample(p, 0);
}

void footprint_step(footprint_pass* p, uint64_t index) {
    ledger_apply(&p->ledger, *p->plan, index, &p->next_old);
    const uint64_t request = index + 1;
    if (request % p->schedule.every == 0 || request == p->schedule.peak_request ||
        request == p->plan->op_count)
        take_sample(p, request);
}

namespace {

const memory_sample* sample_at(std::span<const memory_sample> samples, uint64_t request) {
    for (const memory_sample& s : samples)
        if (s.request == request) return &s;
    return nullptr;
}

// Another malloc preloaded in glibc's place leaves glibc's statistics
// without the blocks: figures below the live bytes are not the running
// malloc's.
void judge_malloc_heap(trace_memory* memory) {
    const memory_sample* peak = sample_at(memory->malloc_side, memory->schedule.peak_request);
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
        pass.sizes = static_cast<uint32_t*>(sizes);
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
        o.footprint = &pass;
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

// --- Reports ----------------------------------------------------------------

namespace {

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

// The pool's parts as the chart stacks them, in this order; they add up
// to pool_held.
struct pool_groups {
    uint64_t requested;    // in the classes
    uint64_t rounding;     // slots beyond the request
    uint64_t free_slots;   // in the chunks held
    uint64_t bookkeeping;  // headers, free bits, maps, ring entries, the index, the heap's records
    uint64_t large;        // blocks above every class, as requested
    uint64_t heap;         // the heap's rounding and what it keeps free
};

struct group_series {
    const char* name;
    uint64_t pool_groups::*part;
};

const group_series GROUP_SERIES[] = {
    {"pool_requested", &pool_groups::requested},   {"pool_rounding", &pool_groups::rounding},
    {"pool_free_slots", &pool_groups::free_slots}, {"pool_bookkeeping", &pool_groups::bookkeeping},
    {"pool_large", &pool_groups::large},           {"pool_heap", &pool_groups::heap},
};

pool_groups groups_of(const memory_sample& s) {
    pool_groups g{};
    for (const class_sample& c : s.classes) {
        g.requested += c.requested;
        g.rounding += c.rounding;
        g.free_slots += c.free_slots;
        g.bookkeeping += c.headers + c.free_bits + c.maps + c.entries;
        g.heap += c.heap_rounding;
    }
    g.bookkeeping += s.index_bytes + s.heap_own_bytes;
    g.large = s.large_requested;
    g.heap += s.large_rounding + s.heap_free_bytes;
    return g;
}

// One row of the breakdown: the part in each class, and beyond the classes.
struct part_row {
    const char* name;
    const char* key;                  // in the JSON's shares
    uint64_t class_sample::*field;    // null: not a part of the classes
    uint64_t memory_sample::*beyond;  // the part's bytes beyond the classes, or null
};

const part_row PART_ROWS[] = {
    {"requested", "requested", &class_sample::requested, &memory_sample::large_requested},
    {"rounding", "rounding", &class_sample::rounding, nullptr},
    {"free slots", "free_slots", &class_sample::free_slots, nullptr},
    {"chunk headers", "headers", &class_sample::headers, nullptr},
    {"free-slot bits", "free_bits", &class_sample::free_bits, nullptr},
    {"status maps", "maps", &class_sample::maps, nullptr},
    {"ring entries", "entries", &class_sample::entries, nullptr},
    {"heap rounding", "heap_rounding", &class_sample::heap_rounding,
     &memory_sample::large_rounding},
    {"ownership index", "index", nullptr, &memory_sample::index_bytes},
    {"heap keeps free", "heap_free", nullptr, &memory_sample::heap_free_bytes},
    {"heap's own records", "heap_own", nullptr, &memory_sample::heap_own_bytes},
};

uint64_t part_total(const part_row& row, const memory_sample& s) {
    uint64_t total = row.beyond != nullptr ? s.*row.beyond : 0;
    if (row.field != nullptr)
        for (const class_sample& c : s.classes)
            total += c.*row.field;
    return total;
}

std::string ratio_text(int64_t bytes, uint64_t live, bool known = true) {
    if (!known || live == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  static_cast<double>(bytes) / static_cast<double>(live));
    return text;
}

std::string json_ratio(int64_t bytes, uint64_t of, bool known = true) {
    if (!known || of == 0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(bytes) / static_cast<double>(of));
    return text;
}

std::string mib_text(double bytes, bool known = true) {
    if (!known) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", mib(bytes));
    return text;
}

void print_breakdown(const char* point, const memory_sample& s) {
    std::printf("\nzb_alloc side, pool held %s (MiB; share of pool held):\n\n| part |", point);
    for (int c = 0; c < FOOTPRINT_CLASSES; ++c) {
        uint32_t low = 0, high = 0;
        pool_probe_class_bounds(c, &low, &high);
        std::printf(" %" PRIu32 "-%" PRIu32 " B |", low + 1, high);
    }
    std::printf(" larger | all | share |\n|---|");
    for (int c = 0; c <= FOOTPRINT_CLASSES + 2; ++c)
        std::printf("---:|");
    std::printf("\n");
    const double held = s.pool_held == 0 ? 1.0 : static_cast<double>(s.pool_held);
    for (const part_row& row : PART_ROWS) {
        std::printf("| %s |", row.name);
        for (const class_sample& c : s.classes)
            std::printf(" %s |", row.field != nullptr
                                     ? mib_text(static_cast<double>(c.*row.field)).c_str()
                                     : "");
        const bool beyond_classes = row.beyond != nullptr && row.field != nullptr;
        std::printf(" %s |",
                    beyond_classes ? mib_text(static_cast<double>(s.*row.beyond)).c_str() : "");
        const uint64_t total = part_total(row, s);
        std::printf(" %s | %.1f %% |\n", mib_text(static_cast<double>(total)).c_str(),
                    100.0 * static_cast<double>(total) / held);
    }
    std::printf("| held |");
    for (const class_sample& c : s.classes) {
        uint64_t sum = 0;
        for (const part_row& row : PART_ROWS)
            if (row.field != nullptr) sum += c.*row.field;
        std::printf(" %s |", mib_text(static_cast<double>(sum)).c_str());
    }
    std::printf(" %s | %s | 100.0 %% |\n",
                mib_text(static_cast<double>(s.large_requested + s.large_rounding)).c_str(),
                mib_text(static_cast<double>(s.pool_held)).c_str());
    uint64_t chunks = 0;
    for (const class_sample& c : s.classes)
        chunks += c.chunks;
    std::printf("\nChunks held: %" PRIu64, chunks);
    for (int c = 0; c < FOOTPRINT_CLASSES; ++c)
        std::printf("%s%" PRIu64, c == 0 ? " (" : ", ", s.classes[c].chunks);
    std::printf(" by class).");
    if (s.unaccounted != 0)
        std::printf(" The heap holds %" PRId64
                    " bytes of blocks that are neither chunks nor large blocks.",
                    s.unaccounted);
    std::printf("\n");
}

}  // namespace

void footprint_print_table(const char* trace, const trace_memory& memory) {
    const memory_sample* at[2][2] = {
        {sample_at(memory.malloc_side, memory.schedule.peak_request),
         sample_at(memory.pool_side, memory.schedule.peak_request)},
        {memory.malloc_side.empty() ? nullptr : &memory.malloc_side.back(),
         memory.pool_side.empty() ? nullptr : &memory.pool_side.back()}};
    if (at[0][0] == nullptr || at[0][1] == nullptr || at[1][0] == nullptr || at[1][1] == nullptr)
        return;
    std::printf(
        "\nMemory of %s: each side replayed once more, untimed, sampled every %" PRIu64
        " requests (%zu samples); MiB grown over the replay, and the ratio to the live bytes.\n\n",
        trace, memory.schedule.every, memory.pool_side.size());
    std::printf(
        "| at | request | live | malloc resident | malloc mapped | malloc heap "
        "| zb_alloc resident | zb_alloc mapped | pool held "
        "| malloc resident / live | malloc heap / live | zb_alloc resident / live "
        "| pool held / live |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const char* names[2] = {"peak of live bytes", "end"};
    for (int p = 0; p < 2; ++p) {
        const memory_sample& m = *at[p][0];
        const memory_sample& z = *at[p][1];
        std::printf("| %s | %" PRIu64 " | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    names[p], z.request, mib_text(static_cast<double>(z.live_bytes)).c_str(),
                    mib_text(static_cast<double>(m.resident_bytes)).c_str(),
                    mib_text(static_cast<double>(m.mapped_bytes)).c_str(),
                    mib_text(static_cast<double>(m.heap_held_bytes), m.heap_known).c_str(),
                    mib_text(static_cast<double>(z.resident_bytes)).c_str(),
                    mib_text(static_cast<double>(z.mapped_bytes)).c_str(),
                    mib_text(static_cast<double>(z.pool_held)).c_str(),
                    ratio_text(m.resident_bytes, z.live_bytes).c_str(),
                    ratio_text(m.heap_held_bytes, z.live_bytes, m.heap_known).c_str(),
                    ratio_text(z.resident_bytes, z.live_bytes).c_str(),
                    ratio_text(static_cast<int64_t>(z.pool_held), z.live_bytes).c_str());
    }
    print_breakdown("at the peak of live bytes", *at[0][1]);
    print_breakdown("at the end", *at[1][1]);
}

namespace {

void print_side_json(const memory_sample& s, int side) {
    std::printf("{\"resident_bytes\": %" PRId64 ", \"mapped_bytes\": %" PRId64, s.resident_bytes,
                s.mapped_bytes);
    if (side == SIDE_MALLOC) {
        if (s.heap_known)
            std::printf(", \"heap_held_bytes\": %" PRId64 ", \"heap_in_use_bytes\": %" PRId64,
                        s.heap_held_bytes, s.heap_in_use_bytes);
        else
            std::printf(", \"heap_held_bytes\": null, \"heap_in_use_bytes\": null");
        std::printf("}");
        return;
    }
    std::printf(", \"pool_held_bytes\": %" PRIu64 ", \"classes\": [", s.pool_held);
    for (int c = 0; c < FOOTPRINT_CLASSES; ++c) {
        const class_sample& k = s.classes[c];
        uint32_t low = 0, high = 0;
        pool_probe_class_bounds(c, &low, &high);
        std::printf("%s{\"min_size\": %" PRIu32 ", \"max_size\": %" PRIu32 ", \"chunks\": %" PRIu64
                    ", \"requested\": %" PRIu64 ", \"rounding\": %" PRIu64
                    ", \"free_slots\": %" PRIu64 ", \"headers\": %" PRIu64
                    ", \"free_bits\": %" PRIu64 ", \"maps\": %" PRIu64 ", \"entries\": %" PRIu64
                    ", \"heap_rounding\": %" PRIu64 "}",
                    c == 0 ? "" : ", ", low + 1, high, k.chunks, k.requested, k.rounding,
                    k.free_slots, k.headers, k.free_bits, k.maps, k.entries, k.heap_rounding);
    }
    std::printf("], \"large_requested\": %" PRIu64 ", \"large_rounding\": %" PRIu64
                ", \"index\": %" PRIu64 ", \"heap_free\": %" PRIu64 ", \"heap_own\": %" PRIu64
                ", \"unaccounted\": %" PRId64 "}",
                s.large_requested, s.large_rounding, s.index_bytes, s.heap_free_bytes,
                s.heap_own_bytes, s.unaccounted);
}

void print_point_json(const char* name, const memory_sample* m, const memory_sample* z) {
    std::printf(", \"%s\": ", name);
    if (m == nullptr || z == nullptr) {
        std::printf("null");
        return;
    }
    std::printf("{\"request\": %" PRIu64 ", \"live_bytes\": %" PRIu64 ", \"malloc\": ", z->request,
                z->live_bytes);
    print_side_json(*m, SIDE_MALLOC);
    std::printf(", \"zb_alloc\": ");
    print_side_json(*z, SIDE_POOL);
    // The table's ratios and shares, null where it shows "-".
    std::printf(
        ", \"per_live\": {\"malloc_resident\": %s, \"malloc_heap\": %s, "
        "\"zb_alloc_resident\": %s, \"pool_held\": %s}, \"pool_shares\": {",
        json_ratio(m->resident_bytes, z->live_bytes).c_str(),
        json_ratio(m->heap_held_bytes, z->live_bytes, m->heap_known).c_str(),
        json_ratio(z->resident_bytes, z->live_bytes).c_str(),
        json_ratio(static_cast<int64_t>(z->pool_held), z->live_bytes).c_str());
    for (const part_row& row : PART_ROWS) {
        std::printf("%s\"%s\": %s", &row == PART_ROWS ? "" : ", ", row.key,
                    json_ratio(static_cast<int64_t>(part_total(row, *z)), z->pool_held).c_str());
    }
    std::printf("}}");
}

template <class F>
void print_series(const char* name, std::span<const memory_sample> samples, F value) {
    std::printf(", \"%s\": [", name);
    for (size_t i = 0; i < samples.size(); ++i)
        std::printf("%s%s", i == 0 ? "" : ", ", value(samples[i]).c_str());
    std::printf("]");
}

std::string number(int64_t v) {
    return std::to_string(v);
}

}  // namespace

void footprint_print_json(const trace_memory& memory) {
    if (!memory.measured) return;
    std::printf(", \"memory\": {\"every\": %" PRIu64 ", \"samples\": %zu", memory.schedule.every,
                memory.pool_side.size());
    print_point_json("peak", sample_at(memory.malloc_side, memory.schedule.peak_request),
                     sample_at(memory.pool_side, memory.schedule.peak_request));
    print_point_json("end", memory.malloc_side.empty() ? nullptr : &memory.malloc_side.back(),
                     memory.pool_side.empty() ? nullptr : &memory.pool_side.back());
    // The series: both sides took their samples at the same requests.
    const std::span<const memory_sample> m = memory.malloc_side;
    const std::span<const memory_sample> z = memory.pool_side;
    std::printf(", \"series\": {\"request\": [");
    for (size_t i = 0; i < z.size(); ++i)
        std::printf("%s%" PRIu64, i == 0 ? "" : ", ", z[i].request);
    std::printf("]");
    using sample = const memory_sample&;
    print_series("live_bytes", z,
                 [](sample s) { return number(static_cast<int64_t>(s.live_bytes)); });
    print_series("malloc_resident_bytes", m, [](sample s) { return number(s.resident_bytes); });
    print_series("malloc_mapped_bytes", m, [](sample s) { return number(s.mapped_bytes); });
    print_series("malloc_heap_held_bytes", m, [](sample s) {
        return s.heap_known ? number(s.heap_held_bytes) : std::string("null");
    });
    print_series("zb_alloc_resident_bytes", z, [](sample s) { return number(s.resident_bytes); });
    print_series("zb_alloc_mapped_bytes", z, [](sample s) { return number(s.mapped_bytes); });
    print_series("pool_held_bytes", z,
                 [](sample s) { return number(static_cast<int64_t>(s.pool_held)); });
    for (const group_series& g : GROUP_SERIES) {
        print_series(g.name, z,
                     [&g](sample s) { return number(static_cast<int64_t>(groups_of(s).*g.part)); });
    }
    std::printf("}}");
}
