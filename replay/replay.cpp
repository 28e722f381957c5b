#include "replay/replay.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "allocator/zb_alloc.h"
#include "platform/counter.h"
#include "platform/pages.h"
#include "replay/footprint.h"
#include "replay/pool_probe.h"

namespace {

// One live block of the replay. `origin` is the op that made it, whose
// pattern the block holds under --check.
struct block_slot {
    void* p;
    uint32_t size;
    uint32_t origin;
};

// Any odd multiplier makes the tags of different ops differ.
constexpr uint64_t TAG_MULTIPLIER = 0x9E3779B97F4A7C15ull;
constexpr size_t SEGMENT_OPS = size_t{1} << 18;  // requests between progress lines
constexpr size_t TOUCH_BYTES = 8;

uint64_t tag_of(uint32_t op) {
    return (uint64_t{op} + 1) * TAG_MULTIPLIER;
}

// Eight-byte words of tag + offset, the last word cut to the block's end.
void fill_pattern(void* block, uint32_t size, uint64_t tag) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (uint32_t at = 0; at < size; at += 8) {
        const uint64_t word = tag + at;
        std::memcpy(bytes + at, &word, size - at < 8 ? size - at : 8);
    }
}

// Offset of the first byte of the first `size` bytes that differs from the
// pattern, or -1.
int64_t pattern_mismatch(const void* block, uint32_t size, uint64_t tag) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (uint32_t at = 0; at < size; at += 8) {
        const uint64_t word = tag + at;
        const uint32_t n = size - at < 8 ? size - at : 8;
        if (std::memcmp(bytes + at, &word, n) != 0) {
            const auto* expected = reinterpret_cast<const unsigned char*>(&word);
            uint32_t i = 0;
            while (bytes[at + i] == expected[i])
                ++i;
            return at + i;
        }
    }
    return -1;
}

int64_t zero_mismatch(const void* block, uint32_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (uint32_t at = 0; at < size; ++at)
        if (bytes[at] != 0) return at;
    return -1;
}

// Zeroing as a calloc built on zb_alloc would do it: a page the process
// never touched reads zero (fresh chunks and large blocks are anonymous
// mappings, and pages the heap gives back are dropped), so only resident
// pages are cleared. Without swap a page that is not resident holds no old
// data; with swap on, every byte is cleared.
constexpr uint32_t CALLOC_PAGE_SCAN_MIN = 64 * 1024;
constexpr size_t RESIDENCY_WINDOW = 4096;  // pages asked of mincore at once
int swap_state = -1;                       // -1 not looked at, 0 off, 1 on

bool swap_is_on() {
    if (swap_state < 0) {
        swap_state = 1;
        const int fd = open("/proc/swaps", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[512];
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n >= 0) {
                text[n] = '\0';
                const char* line_end = std::strchr(text, '\n');
                swap_state = line_end != nullptr && line_end[1] != '\0' ? 1 : 0;
            }
        }
    }
    return swap_state == 1;
}

void zero_as_calloc(void* block, uint32_t size) {
    if (size < CALLOC_PAGE_SCAN_MIN || swap_state != 0) {
        std::memset(block, 0, size);
        return;
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = begin + size;
    unsigned char resident[RESIDENCY_WINDOW];
    for (uintptr_t window = begin & ~(page - 1); window < end; window += RESIDENCY_WINDOW * page) {
        const uintptr_t window_end =
            end - window > RESIDENCY_WINDOW * page ? window + RESIDENCY_WINDOW * page : end;
        if (mincore(reinterpret_cast<void*>(window), window_end - window, resident) != 0) {
            std::memset(reinterpret_cast<void*>(window < begin ? begin : window), 0,
                        window_end - (window < begin ? begin : window));
            continue;
        }
        for (uintptr_t at = window; at < window_end; at += page) {
            if ((resident[(at - window) / page] & 1) == 0) continue;
            const uintptr_t from = at < begin ? begin : at;
            const uintptr_t to = at + page < window_end ? at + page : window_end;
            std::memset(reinterpret_cast<void*>(from), 0, to - from);
        }
    }
}

// Under --check: the bytes the live blocks take in each class, slot-rounded,
// against what the pool says its chunks hold as used.
struct class_ledger {
    pool_class_usage classes[POOL_PROBE_CLASSES_MAX];
    uint64_t live[POOL_PROBE_CLASSES_MAX];
    int count;
};

void ledger_account(class_ledger* l, uint32_t size, bool add) {
    for (int row = 0; row < l->count; ++row) {
        const pool_class_usage& c = l->classes[row];
        if (size > c.max_size) continue;
        const uint64_t bytes = (uint64_t{size} + c.slot_size - 1) / c.slot_size * c.slot_size;
        if (add)
            l->live[row] += bytes;
        else
            l->live[row] -= bytes;
        return;
    }
}

constexpr uint32_t NOT_LIVE = UINT32_MAX;

struct run_state {
    const replay_plan* plan;
    const replay_options* options;
    block_slot* blocks;
    uint32_t largest_class;
    uint64_t large_live_bytes;
    size_t next_old;    // cursor into plan->old_blocks
    size_t next_shift;  // cursor into plan->alignment_shifts
    class_ledger ledger;
    side_result* result;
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

template <side_kind SIDE>
void* side_allocate(uint8_t kind, uint32_t size, uint32_t alignment) {
    if constexpr (SIDE == SIDE_POOL) {
        // Zero bytes are replayed as one: zb_alloc answers 0 with null.
        void* p = zb_alloc(size == 0 ? 1 : size);
        if (kind == OP_CALLOC && p != nullptr) zero_as_calloc(p, size);
        return p;
    } else {
        void* p = nullptr;
        switch (kind) {
            case OP_CALLOC:
                return std::calloc(1, size);
            case OP_POSIX_MEMALIGN:
                return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
            case OP_ALIGNED_ALLOC:
                return aligned_alloc(alignment, size);
            case OP_MEMALIGN:
                return memalign(alignment, size);
            case OP_VALLOC:
                return valloc(size);
            default:
                return std::malloc(size);
        }
    }
}

template <side_kind SIDE>
void side_release(void* p) {
    if constexpr (SIDE == SIDE_POOL)
        zb_free(p);
    else
        std::free(p);
}

// The pool has no realloc: a new block, the old bytes copied, the old
// block given back.
template <side_kind SIDE>
void* side_reallocate(uint32_t requested, const block_slot* old) {
    if constexpr (SIDE == SIDE_POOL) {
        const uint32_t size = requested == 0 ? 1 : requested;
        void* p = zb_alloc(size);
        if (old == nullptr) return p;
        if (p != nullptr) {
            std::memcpy(p, old->p, old->size < size ? old->size : size);
            zb_free(old->p);
        }
        return p;
    } else {
        return std::realloc(old == nullptr ? nullptr : old->p, requested);
    }
}

uint32_t replayed_size(side_kind side, uint32_t size) {
    return side == SIDE_POOL && size == 0 ? 1 : size;
}

template <side_kind SIDE, bool CHECK>
bool verify_release(run_state* s, size_t op, const block_slot& b) {
    if constexpr (CHECK) {
        const int64_t at = pattern_mismatch(b.p, b.size, tag_of(b.origin));
        if (at >= 0) {
            return fail_at(s, op, "the block of %s changed at byte %" PRId64 " before its release",
                           name_of_block(s, b.origin).text, at);
        }
    }
    return true;
}

template <side_kind SIDE>
void account_large(run_state* s, uint32_t size, bool add) {
    if constexpr (SIDE == SIDE_POOL) {
        const uint32_t bytes = replayed_size(SIDE, size);
        if (bytes > s->largest_class) {
            if (add)
                s->large_live_bytes += bytes;
            else
                s->large_live_bytes -= bytes;
        }
    }
}

// A live block that goes: its accounting, and under --check its slot marked.
template <side_kind SIDE, bool CHECK, bool MEASURE>
void retire_block(run_state* s, block_slot* b) {
    if constexpr (MEASURE) account_large<SIDE>(s, b->size, false);
    if constexpr (CHECK) {
        if constexpr (SIDE == SIDE_POOL) ledger_account(&s->ledger, b->size, false);
        b->origin = NOT_LIVE;
    }
}

// A block just served for op `op`: its pattern under --check, else its
// first bytes written as the program wrote them; then it is live.
template <side_kind SIDE, bool CHECK, bool MEASURE>
void place_block(run_state* s, uint32_t block, void* p, uint32_t size, uint32_t op) {
    if constexpr (CHECK) {
        fill_pattern(p, size, tag_of(op));
        if constexpr (SIDE == SIDE_POOL) ledger_account(&s->ledger, size, true);
    } else {
        const uint64_t word = op;
        if (size != 0) std::memcpy(p, &word, size < TOUCH_BYTES ? size : TOUCH_BYTES);
    }
    if constexpr (MEASURE) account_large<SIDE>(s, size, true);
    s->blocks[block] = block_slot{p, size, op};
}

template <side_kind SIDE, bool CHECK, bool MEASURE>
bool replay_op_at(run_state* s, uint32_t i) {
    const replay_plan& plan = *s->plan;
    const uint8_t kind = plan.kinds[i];
    block_slot* blocks = s->blocks;
    switch (kind) {
        case OP_FREE_NULL:
            side_release<SIDE>(nullptr);
            return true;
        case OP_FREE:
        case OP_REALLOC_RELEASE: {
            block_slot& b = blocks[plan.blocks[i]];
            if (!verify_release<SIDE, CHECK>(s, i, b)) return false;
            retire_block<SIDE, CHECK, MEASURE>(s, &b);
            side_release<SIDE>(b.p);
            return true;
        }
        case OP_REALLOC:
        case OP_REALLOC_NULL: {
            block_slot* old = nullptr;
            block_slot moved{};
            if (kind == OP_REALLOC) {
                old = &blocks[plan.old_blocks[s->next_old++]];
                if (!verify_release<SIDE, CHECK>(s, i, *old)) return false;
                moved = *old;
                retire_block<SIDE, CHECK, MEASURE>(s, old);
            }
            const uint32_t requested = plan.sizes[i];
            void* p = side_reallocate<SIDE>(requested, old);
            const uint32_t size = replayed_size(SIDE, requested);
            // A null block of 0 bytes is an answer, not a failure: glibc's
            // realloc(p, 0) gives p back and returns null where the recording
            // allocator returned a block.
            if (p == nullptr && size != 0) {
                return fail_at(s, i, "reallocation to %" PRIu32 " bytes failed", requested);
            }
            if constexpr (CHECK) {
                if (old != nullptr) {
                    const uint32_t kept = moved.size < size ? moved.size : size;
                    const int64_t at = pattern_mismatch(p, kept, tag_of(moved.origin));
                    if (at >= 0) {
                        return fail_at(s, i, "reallocation lost the old contents at byte %" PRId64,
                                       at);
                    }
                }
            }
            place_block<SIDE, CHECK, MEASURE>(s, plan.blocks[i], p, size, i);
            return true;
        }
        default: {
            const uint32_t requested = plan.sizes[i];
            uint32_t alignment = 0;
            if (op_is_aligned(kind))
                alignment = uint32_t{1} << plan.alignment_shifts[s->next_shift++];
            void* p = side_allocate<SIDE>(kind, requested, alignment);
            const uint32_t size = replayed_size(SIDE, requested);
            if (p == nullptr && size != 0) {
                return fail_at(s, i, "allocation of %" PRIu32 " bytes failed", requested);
            }
            if (alignment != 0 && (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) != 0)
                ++s->result->misaligned;
            if constexpr (CHECK) {
                if (kind == OP_CALLOC) {
                    const int64_t at = zero_mismatch(p, requested);
                    if (at >= 0) {
                        return fail_at(s, i, "calloc's block is not zero at byte %" PRId64, at);
                    }
                }
            }
            place_block<SIDE, CHECK, MEASURE>(s, plan.blocks[i], p, size, i);
            return true;
        }
    }
}

// The pool's used bytes per class against the live blocks' (--check).
bool verify_accounting(run_state* s, size_t op) {
    pool_class_usage now[POOL_PROBE_CLASSES_MAX];
    const int count = pool_probe_usage(now);
    for (int row = 0; row < count; ++row) {
        if (now[row].used_bytes != s->ledger.live[row]) {
            return fail_at(s, op,
                           "the pool holds %" PRIu64
                           " bytes as used in its class of blocks up to %" PRIu32
                           " bytes, but the live blocks take %" PRIu64,
                           now[row].used_bytes, now[row].max_size, s->ledger.live[row]);
        }
    }
    return true;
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

// A field of /proc/self/status in bytes, read without allocating.
uint64_t status_bytes(const char* field) {
    char text[8192];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* at = std::strstr(text, field);
    if (at == nullptr) return 0;
    return std::strtoull(at + std::strlen(field), nullptr, 10) * 1024;
}

// Starts the resident set's high-water mark afresh at its current size.
void reset_peak_rss() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t written = write(fd, "5", 1);
    static_cast<void>(written);
    close(fd);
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

template <side_kind SIDE, bool CHECK, bool MEASURE>
bool replay_range(run_state* s, size_t begin, size_t end, volatile uint64_t* reached) {
    const uint64_t check_every = s->options->check_every;
    const size_t total = s->plan->op_count;
    for (size_t i = begin; i < end; ++i) {
        if constexpr (CHECK) *reached = i;
        if (!replay_op_at<SIDE, CHECK, MEASURE>(s, static_cast<uint32_t>(i))) return false;
        if constexpr (MEASURE && SIDE == SIDE_POOL) {
            if (s->options->measure_held) {
                const uint64_t held = pool_probe_chunk_bytes() + s->large_live_bytes;
                if (held > s->result->peak_held_bytes) s->result->peak_held_bytes = held;
            }
        }
        if constexpr (MEASURE) {
            if (s->options->footprint != nullptr) footprint_step(s->options->footprint, i);
        }
        if constexpr (CHECK && SIDE == SIDE_POOL) {
            if ((i + 1) % check_every == 0 || i + 1 == total) {
                if (const char* broken = pool_probe_check()) {
                    return fail_at(s, i, "the pool's invariants fail: %s", broken);
                }
                if (!verify_accounting(s, i)) return false;
            }
        }
    }
    return true;
}

template <side_kind SIDE, bool CHECK, bool MEASURE>
bool replay_all(run_state* s, volatile uint64_t* reached) {
    const size_t total = s->plan->op_count;
    for (size_t begin = s->plan->inherited; begin < total; begin += SEGMENT_OPS) {
        const size_t end = total - begin < SEGMENT_OPS ? total : begin + SEGMENT_OPS;
        if (s->options->progress) show_progress(*s->options, SIDE, begin, total);
        if (!replay_range<SIDE, CHECK, MEASURE>(s, begin, end, reached)) return false;
    }
    return true;
}

template <side_kind SIDE, bool CHECK, bool MEASURE>
void replay_timed(run_state* s, volatile uint64_t* reached) {
    // The blocks inherited at a fork exist before the process's first
    // request: made, and counted in the resident set, before the loop.
    for (size_t i = 0; i < s->plan->inherited; ++i) {
        if constexpr (CHECK) *reached = i;
        if (!replay_op_at<SIDE, CHECK, MEASURE>(s, static_cast<uint32_t>(i))) return;
        if constexpr (MEASURE) {
            if (s->options->footprint != nullptr) footprint_step(s->options->footprint, i);
        }
    }
    reset_peak_rss();
    const uint64_t baseline = status_bytes("VmRSS:");
    const int64_t start = zb::platform_counter_ticks();
    const bool done = replay_all<SIDE, CHECK, MEASURE>(s, reached);
    s->result->ticks = zb::platform_counter_ticks() - start;
    const uint64_t peak = status_bytes("VmHWM:");
    s->result->peak_rss_bytes = peak > baseline ? peak - baseline : 0;
    if (s->options->progress) {
        const ssize_t written = write(STDERR_FILENO, "\r\033[K", 4);
        static_cast<void>(written);
    }
    if constexpr (CHECK) {
        if (done) verify_live_blocks(s);
    }
}

// The malloc side's pass that samples memory, out of line: inlined, it
// made replay_in_child large enough for the compiler to stop inlining the
// timed loop's requests.
[[gnu::noinline]] void replay_malloc_sampled(run_state* s, volatile uint64_t* reached) {
    replay_timed<SIDE_MALLOC, false, true>(s, reached);
}

// The block table in pages of its own: a failure is a fault to report,
// never an exception. The child exits without giving them back.
block_slot* map_block_table(size_t slots) {
    size_t mapped;
    return static_cast<block_slot*>(replay_pages(slots * sizeof(block_slot), &mapped));
}

void replay_in_child(side_kind side, const replay_plan& plan, const replay_options& options,
                     side_result* result, volatile uint64_t* reached) {
    const size_t slots = plan.block_slots == 0 ? 1 : plan.block_slots;
    block_slot* blocks = map_block_table(slots);
    if (blocks == nullptr) {
        std::snprintf(result->fault, sizeof result->fault,
                      "out of memory for the table of %zu live blocks", slots);
        result->fault_op = NO_OP;
        result->tool_out_of_memory = true;
        return;
    }
    // Written once here so that its page faults stay out of the timed loop.
    for (size_t b = 0; b < slots; ++b)
        blocks[b] = block_slot{nullptr, 0, NOT_LIVE};
    run_state s{&plan, &options, blocks, pool_probe_largest_class(), 0, 0, 0, {}, result};
    s.ledger.count = pool_probe_usage(s.ledger.classes);
    result->ok = true;
    const bool measure =
        (options.measure_held && side == SIDE_POOL) || options.footprint != nullptr;
    if (options.footprint != nullptr) footprint_begin(options.footprint, side);
    if (side == SIDE_POOL) {
        if (options.check && measure)
            replay_timed<SIDE_POOL, true, true>(&s, reached);
        else if (options.check)
            replay_timed<SIDE_POOL, true, false>(&s, reached);
        else if (measure)
            replay_timed<SIDE_POOL, false, true>(&s, reached);
        else
            replay_timed<SIDE_POOL, false, false>(&s, reached);
    } else {
        if (options.check)
            replay_timed<SIDE_MALLOC, true, false>(&s, reached);
        else if (measure)
            replay_malloc_sampled(&s, reached);
        else
            replay_timed<SIDE_MALLOC, false, false>(&s, reached);
    }
}

}  // namespace

const char* const POOL_CALLOC_EMULATION =
    "calloc on the zb_alloc side is zb_alloc and zeroing: blocks under 64 KiB whole, larger "
    "ones only in their resident pages (a page never touched reads zero; every byte when swap "
    "is on)";

void* replay_pages(size_t bytes, size_t* mapped) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    *mapped = (bytes + page - 1) / page * page;
    return zb::platform_pages_alloc(*mapped);
}

const char* side_name(side_kind side) {
    return side == SIDE_POOL ? "zb_alloc" : "malloc";
}

side_result replay_side(side_kind side, const replay_plan& plan, const replay_options& options) {
    side_result result{};
    swap_is_on();
    int fds[2];
    // The child reports the op it has reached here, for when it dies.
    void* shared =
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe(fds) != 0) {
        std::snprintf(result.fault, sizeof result.fault, "cannot start the replay: %s",
                      std::strerror(errno));
        result.fault_op = NO_OP;
        return result;
    }
    auto* reached = static_cast<volatile uint64_t*>(shared);
    *reached = NO_OP;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        replay_in_child(side, plan, options, &result, reached);
        const ssize_t written = write(fds[1], &result, sizeof result);
        _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&result);
    while (child > 0 && got < sizeof result) {
        const ssize_t n = read(fds[0], bytes + got, sizeof result - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (got != sizeof result) {
        result = side_result{};
        result.fault_op = *reached;
        if (child < 0)
            std::snprintf(result.fault, sizeof result.fault, "cannot fork: %s",
                          std::strerror(errno));
        else if (WIFSIGNALED(status))
            std::snprintf(result.fault, sizeof result.fault, "the replay died of signal %d (%s)",
                          WTERMSIG(status), strsignal(WTERMSIG(status)));
        else
            std::snprintf(result.fault, sizeof result.fault, "the replay ended with status %d",
                          WEXITSTATUS(status));
    }
    munmap(shared, sizeof(uint64_t));
    return result;
}
