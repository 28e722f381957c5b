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

struct run_state {
    const replay_plan* plan;
    const replay_options* options;
    block_slot* blocks;
    uint32_t largest_class;
    uint64_t large_live_bytes;
    side_result* result;
};

// Marks the run failed at `op`, with the message `format` makes.
[[gnu::format(printf, 3, 4)]] bool fail_at(run_state* s, const replay_op& op, const char* format,
                                           ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(s->result->fault, sizeof s->result->fault, format, args);
    va_end(args);
    s->result->ok = false;
    s->result->fault_record = op.record;
    return false;
}

template <int SIDE>
void* side_allocate(const replay_op& op) {
    if constexpr (SIDE == SIDE_POOL) {
        // Zero bytes are replayed as one: zb_alloc answers 0 with null.
        void* p = zb_alloc(op.size == 0 ? 1 : op.size);
        if (op.kind == TRACE_CALLOC && p != nullptr) std::memset(p, 0, op.size);
        return p;
    } else {
        void* p = nullptr;
        switch (op.kind) {
            case TRACE_CALLOC:
                return std::calloc(1, op.size);
            case TRACE_POSIX_MEMALIGN:
                return posix_memalign(&p, op.alignment, op.size) == 0 ? p : nullptr;
            case TRACE_ALIGNED_ALLOC:
                return aligned_alloc(op.alignment, op.size);
            case TRACE_MEMALIGN:
                return memalign(op.alignment, op.size);
            case TRACE_VALLOC:
                return valloc(op.size);
            default:
                return std::malloc(op.size);
        }
    }
}

template <int SIDE>
void side_release(void* p) {
    if constexpr (SIDE == SIDE_POOL)
        zb_free(p);
    else
        std::free(p);
}

// The pool has no realloc: a new block, the old bytes copied, the old
// block given back.
template <int SIDE>
void* side_reallocate(const replay_op& op, const block_slot* old) {
    if constexpr (SIDE == SIDE_POOL) {
        const uint32_t size = op.size == 0 ? 1 : op.size;
        void* p = zb_alloc(size);
        if (old == nullptr) return p;
        if (p != nullptr) {
            std::memcpy(p, old->p, old->size < size ? old->size : size);
            zb_free(old->p);
        }
        return p;
    } else {
        return std::realloc(old == nullptr ? nullptr : old->p, op.size);
    }
}

uint32_t replayed_size(int side, uint32_t size) {
    return side == SIDE_POOL && size == 0 ? 1 : size;
}

template <int SIDE, bool CHECK>
bool verify_release(run_state* s, const replay_op& op, const block_slot& b) {
    if constexpr (CHECK) {
        const int64_t at = pattern_mismatch(b.p, b.size, tag_of(b.origin));
        if (at >= 0) {
            return fail_at(s, op,
                           "the block of request %" PRIu32 " changed at byte %" PRId64
                           " before its release",
                           s->plan->ops[b.origin].record + 1, at);
        }
    }
    return true;
}

template <int SIDE>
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

// A block just served for request `index`: its pattern under --check, else
// its first bytes written as the program wrote them; then it is live.
template <int SIDE, bool CHECK, bool MEASURE>
void place_block(run_state* s, const replay_op& op, void* p, uint32_t size, uint32_t index) {
    if constexpr (CHECK) {
        fill_pattern(p, size, tag_of(index));
    } else {
        const uint64_t word = index;
        if (size != 0) std::memcpy(p, &word, size < TOUCH_BYTES ? size : TOUCH_BYTES);
    }
    if constexpr (MEASURE) account_large<SIDE>(s, size, true);
    s->blocks[op.block] = block_slot{p, size, index};
}

template <int SIDE, bool CHECK, bool MEASURE>
bool replay_op_at(run_state* s, uint32_t index) {
    const replay_op& op = s->plan->ops[index];
    block_slot* blocks = s->blocks;
    switch (op.kind) {
        case OP_FREE_NULL:
            side_release<SIDE>(nullptr);
            return true;
        case TRACE_FREE:
        case OP_REALLOC_RELEASE: {
            block_slot& b = blocks[op.kind == TRACE_FREE ? op.block : op.old_block];
            if (!verify_release<SIDE, CHECK>(s, op, b)) return false;
            if constexpr (MEASURE) account_large<SIDE>(s, b.size, false);
            side_release<SIDE>(b.p);
            return true;
        }
        case TRACE_REALLOC: {
            const block_slot* old = op.old_block == NO_BLOCK ? nullptr : &blocks[op.old_block];
            block_slot moved{};
            if (old != nullptr) {
                if (!verify_release<SIDE, CHECK>(s, op, *old)) return false;
                moved = *old;
                if constexpr (MEASURE) account_large<SIDE>(s, old->size, false);
            }
            void* p = side_reallocate<SIDE>(op, old);
            const uint32_t size = replayed_size(SIDE, op.size);
            // A null block of 0 bytes is an answer, not a failure: glibc's
            // realloc(p, 0) gives p back and returns null where the recording
            // allocator returned a block.
            if (p == nullptr && size != 0) {
                return fail_at(s, op, "reallocation to %" PRIu32 " bytes failed", op.size);
            }
            if constexpr (CHECK) {
                if (old != nullptr) {
                    const uint32_t kept = moved.size < size ? moved.size : size;
                    const int64_t at = pattern_mismatch(p, kept, tag_of(moved.origin));
                    if (at >= 0) {
                        return fail_at(s, op, "reallocation lost the old contents at byte %" PRId64,
                                       at);
                    }
                }
            }
            place_block<SIDE, CHECK, MEASURE>(s, op, p, size, index);
            return true;
        }
        default: {
            void* p = side_allocate<SIDE>(op);
            const uint32_t size = replayed_size(SIDE, op.size);
            if (p == nullptr && size != 0) {
                return fail_at(s, op, "allocation of %" PRIu32 " bytes failed", op.size);
            }
            if (op.alignment != 0 && (reinterpret_cast<uintptr_t>(p) & (op.alignment - 1)) != 0)
                ++s->result->misaligned;
            if constexpr (CHECK) {
                if (op.kind == TRACE_CALLOC) {
                    const int64_t at = zero_mismatch(p, op.size);
                    if (at >= 0) {
                        return fail_at(s, op, "calloc's block is not zero at byte %" PRId64, at);
                    }
                }
            }
            place_block<SIDE, CHECK, MEASURE>(s, op, p, size, index);
            return true;
        }
    }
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

void show_progress(const replay_options& options, int side, size_t done, size_t total) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "\r%s: %s side %3d%%", options.label,
                                side_name(side), static_cast<int>(done * 100 / total));
    if (n > 0) {
        const ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(n));
        static_cast<void>(written);
    }
}

template <int SIDE, bool CHECK, bool MEASURE>
bool replay_range(run_state* s, uint32_t begin, uint32_t end, volatile uint32_t* reached) {
    const uint64_t check_every = s->options->check_every;
    for (uint32_t i = begin; i < end; ++i) {
        if constexpr (CHECK) *reached = s->plan->ops[i].record;
        if (!replay_op_at<SIDE, CHECK, MEASURE>(s, i)) return false;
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
            if ((i + 1) % check_every == 0 || i + 1 == s->plan->ops.size()) {
                if (const char* broken = pool_probe_check()) {
                    return fail_at(s, s->plan->ops[i], "the pool's invariants fail: %s", broken);
                }
            }
        }
    }
    return true;
}

template <int SIDE, bool CHECK, bool MEASURE>
void replay_all(run_state* s, volatile uint32_t* reached) {
    const size_t total = s->plan->ops.size();
    for (size_t begin = 0; begin < total; begin += SEGMENT_OPS) {
        const size_t end = total - begin < SEGMENT_OPS ? total : begin + SEGMENT_OPS;
        if (s->options->progress) show_progress(*s->options, SIDE, begin, total);
        if (!replay_range<SIDE, CHECK, MEASURE>(s, static_cast<uint32_t>(begin),
                                                static_cast<uint32_t>(end), reached))
            return;
    }
}

template <int SIDE, bool CHECK, bool MEASURE>
void replay_timed(run_state* s, volatile uint32_t* reached) {
    reset_peak_rss();
    const uint64_t baseline = status_bytes("VmRSS:");
    const int64_t start = zb::platform_counter_ticks();
    replay_all<SIDE, CHECK, MEASURE>(s, reached);
    s->result->ticks = zb::platform_counter_ticks() - start;
    const uint64_t peak = status_bytes("VmHWM:");
    s->result->peak_rss_bytes = peak > baseline ? peak - baseline : 0;
    if (s->options->progress) {
        const ssize_t written = write(STDERR_FILENO, "\r\033[K", 4);
        static_cast<void>(written);
    }
}

// The malloc side's pass that samples memory, out of line: inlined, it
// made replay_in_child large enough for the compiler to stop inlining the
// timed loop's requests.
[[gnu::noinline]] void replay_malloc_sampled(run_state* s, volatile uint32_t* reached) {
    replay_timed<SIDE_MALLOC, false, true>(s, reached);
}

void replay_in_child(int side, const replay_plan& plan, const replay_options& options,
                     side_result* result, volatile uint32_t* reached) {
    // The table is written once here so that its page faults stay out of
    // the timed loop.
    std::vector<block_slot> blocks(plan.block_slots == 0 ? 1 : plan.block_slots);
    std::memset(static_cast<void*>(blocks.data()), 0, blocks.size() * sizeof(block_slot));
    run_state s{&plan, &options, blocks.data(), pool_probe_largest_class(), 0, result};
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

const char* side_name(int side) {
    return side == SIDE_POOL ? "zb_alloc" : "malloc";
}

side_result replay_side(int side, const replay_plan& plan, const replay_options& options) {
    side_result result{};
    int fds[2];
    // The child reports the request it has reached here, for when it dies.
    void* shared =
        mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe(fds) != 0) {
        std::snprintf(result.fault, sizeof result.fault, "cannot start the replay: %s",
                      std::strerror(errno));
        result.fault_record = UINT32_MAX;
        return result;
    }
    auto* reached = static_cast<volatile uint32_t*>(shared);
    *reached = UINT32_MAX;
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
        result.fault_record = *reached;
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
    munmap(shared, sizeof(uint32_t));
    return result;
}
