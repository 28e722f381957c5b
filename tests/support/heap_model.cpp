#include "tests/support/heap_model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "heap/check.h"
#include "heap/inspect.h"
#include "platform/heap.h"

namespace {

using namespace zb;

constexpr uint64_t PAGE = HEAP_PAGE_BYTES;
constexpr uint64_t MIB = 1u << 20;
constexpr size_t LIVE_LIMIT = 256;  // the live table never grows past its first size
// Blocks up to this size are written whole; above it, a word every stride.
constexpr uint32_t WHOLE_FILL_BYTES = 64 * 1024;
constexpr uint32_t STRIDE = 256;
constexpr size_t GIVEN_BACK_MAX = 4096;
constexpr size_t RESIDENT_PAGES_MAX = 2048;  // the largest block the runs ask for, and more

// A list of at most N, in place.
template <class T, size_t N>
struct fixed_list {
    T items[N];
    size_t count;
    bool full() const { return count == N; }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    T& operator[](size_t k) { return items[k]; }
    const T& operator[](size_t k) const { return items[k]; }
    T* begin() { return items; }
    T* end() { return items + count; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    void push_back(const T& t) { items[count++] = t; }
    // Removes item k, the last taking its place.
    void remove(size_t k) { items[k] = items[--count]; }
};

struct model_block {
    uintptr_t at;
    uint32_t size;
    uint32_t tag;
};

struct model {
    const uint8_t* data;
    size_t size;
    size_t next = 0;
    heap_model_limit limit;
    // Fixed lists, so that a run under an address-space limit takes
    // nothing from malloc.
    fixed_list<model_block, LIVE_LIMIT> live{};
    fixed_list<page_range, GIVEN_BACK_MAX> given_back{};   // blocks given back, one per start
    fixed_list<uintptr_t, GIVEN_BACK_MAX> freed_starts{};  // no live block starts at these now
    uint32_t next_tag = 1;
    uint64_t held_limit = HEAP_HELD_LIMIT_BYTES;
    heap_model_tally tally{};
};

uint32_t byte(model& m) {
    return m.next < m.size ? m.data[m.next++] : 0;
}

uint32_t word(model& m) {
    return byte(m) | byte(m) << 8;
}

uint64_t pages_of(uint32_t size) {
    return std::max<uint64_t>((uint64_t{size} + PAGE - 1) / PAGE, 1);
}

char fault_text[200];

const char* failed(const model& m, const char* what, const char* detail = "") {
    std::snprintf(fault_text, sizeof fault_text, "op at byte %zu: %s%s%s", m.next, what,
                  *detail != 0 ? ": " : "", detail);
    return fault_text;
}

uint8_t fill_byte(const model_block& b, uint32_t offset) {
    return static_cast<uint8_t>(b.tag * 131 + offset + (offset >> 8) * 7);
}

uint64_t fill_word(const model_block& b, uint32_t offset) {
    return (uint64_t{b.tag} << 32) ^ offset ^ 0x9E3779B97F4A7C15u;
}

// Writes the block's pattern: every byte of a small block; a word at every
// stride and the last byte of a large one (every page touched).
void fill(const model_block& b) {
    auto* p = reinterpret_cast<uint8_t*>(b.at);
    if (b.size <= WHOLE_FILL_BYTES) {
        for (uint32_t i = 0; i < b.size; ++i)
            p[i] = fill_byte(b, i);
        return;
    }
    for (uint32_t i = 0; i + 8 < b.size; i += STRIDE) {
        const uint64_t w = fill_word(b, i);
        std::memcpy(p + i, &w, 8);
    }
    p[b.size - 1] = fill_byte(b, b.size - 1);
}

bool intact(const model_block& b) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.at);
    if (b.size <= WHOLE_FILL_BYTES) {
        for (uint32_t i = 0; i < b.size; ++i) {
            if (p[i] != fill_byte(b, i)) return false;
        }
        return true;
    }
    for (uint32_t i = 0; i + 8 < b.size; i += STRIDE) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != fill_word(b, i)) return false;
    }
    return p[b.size - 1] == fill_byte(b, b.size - 1);
}

bool inside_live(const model& m, uintptr_t page) {
    for (const model_block& b : m.live) {
        if (page >= b.at && page < b.at + pages_of(b.size) * PAGE) return true;
    }
    return false;
}

// With nothing held, no page of a block given back is resident unless a
// live block holds it now. Pages unmapped since are returned whatever is
// mapped there later.
void forget_unmapped(model& m) {
    static page_range ranges[GIVEN_BACK_MAX];
    bool lost = false;
    const size_t n = budget_pages_take_unmapped(ranges, GIVEN_BACK_MAX, &lost);
    if (lost) m.given_back.count = 0;
    for (size_t k = 0; k < n; ++k) {
        for (size_t g = m.given_back.size(); g-- > 0;) {
            const uintptr_t at = m.given_back[g].at;
            if (at >= ranges[k].at && at < ranges[k].at + ranges[k].bytes) m.given_back.remove(g);
        }
    }
}

const char* nothing_resident(model& m) {
    forget_unmapped(m);
    // Huge pages make a live block's neighbours resident with it.
    if (sysconf(_SC_PAGESIZE) != static_cast<long>(PAGE) || heap_posix_huge_pages()) return nullptr;
    static unsigned char in_core[RESIDENT_PAGES_MAX];
    for (const page_range& r : m.given_back) {
        const uintptr_t at = r.at;
        const uint64_t bytes = std::min<uint64_t>(r.bytes, RESIDENT_PAGES_MAX * PAGE);
        const bool mapped = mincore(reinterpret_cast<void*>(at), bytes, in_core) == 0;
        for (uint64_t k = 0; k < bytes / PAGE; ++k) {
            const uintptr_t page = at + k * PAGE;
            unsigned char one = 0;
            const bool resident =
                mapped ? (in_core[k] & 1) != 0
                       : mincore(reinterpret_cast<void*>(page), PAGE, &one) == 0 && (one & 1) != 0;
            if (resident && !inside_live(m, page)) {
                return failed(m, "a page given back is resident with nothing held");
            }
        }
    }
    return nullptr;
}

const char* sound(model& m) {
    if (const char* fault = heap_check()) return failed(m, "the checker", fault);
    const heap_stats s = heap_posix_stats();
    uint64_t bytes = 0;
    for (const model_block& b : m.live)
        bytes += pages_of(b.size) * PAGE;
    if (s.live_blocks != m.live.size()) return failed(m, "live blocks differ from the model's");
    if (s.live_bytes != bytes) return failed(m, "live bytes differ from the model's");
    return nullptr;
}

// A size: pages and their edges, anything up to 64 pages, a few MiB, or 0.
uint32_t decode_size(model& m) {
    switch (byte(m) % 8) {
        case 0:
        case 1:
        case 2: {
            const uint32_t pages = 1 + byte(m) % 16;
            const uint32_t edge = byte(m) % 3;
            return static_cast<uint32_t>(pages * PAGE + edge - 1);
        }
        case 3:
        case 4:
        case 5:
            return word(m) * 4 % static_cast<uint32_t>(64 * PAGE);
        case 6:
            return static_cast<uint32_t>(MIB + word(m) * 113 % (3 * MIB));
        default:
            return byte(m) % 2;
    }
}

// Bytes of the mappings beneath the heap that hold no live block: what it
// could give back. Its bookkeeping (descriptor slabs and the live table,
// powers of two up to 64 KiB while the table stays small) is left out, and
// with it any segment of such a size, which only weakens the check.
uint64_t reclaimable(const model& m) {
    uint64_t bytes = 0;
    size_t count = 0;
    const page_range* mappings = budget_pages_mappings(&count);
    for (size_t k = 0; k < count; ++k) {
        const uintptr_t at = mappings[k].at;
        const uint64_t size = mappings[k].bytes;
        if (std::has_single_bit(size) && size <= 64 * 1024) continue;
        bool holds = false;
        for (const model_block& b : m.live)
            holds = holds || (b.at >= at && b.at < at + size);
        if (!holds) bytes += size;
    }
    return bytes;
}

const char* op_alloc(model& m) {
    const uint32_t size = decode_size(m);
    if (m.live.size() >= LIVE_LIMIT) return nullptr;
    void* p = platform_heap_alloc(size);
    if (p == nullptr) {
        ++m.tally.refusals;
        const uint64_t needed = PAGE + pages_of(size) * PAGE;
        // The descriptors and the table may need pages too.
        const uint64_t slack = 64 * 1024 + platform_heap_usage().own_bytes;
        if (reclaimable(m) != 0) return failed(m, "refused while holding free segments");
        if (m.limit == LIMIT_BUDGET) {
            if (budget_pages_left() >= needed + slack)
                return failed(m, "refused within the budget");
        } else {
            void* probe = mmap(nullptr, needed + slack, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (probe != MAP_FAILED) {
                munmap(probe, needed + slack);
                return failed(m, "refused what the system would map");
            }
        }
        return sound(m);
    }
    const model_block b{reinterpret_cast<uintptr_t>(p), size, m.next_tag++};
    if (b.at % PAGE != 0) return failed(m, "a block off a page");
    const uintptr_t end = b.at + pages_of(size) * PAGE;
    for (const model_block& o : m.live) {
        if (b.at < o.at + pages_of(o.size) * PAGE && o.at < end) return failed(m, "blocks overlap");
    }
    fill(b);
    ++m.tally.blocks;
    m.live.push_back(b);
    for (size_t k = m.freed_starts.size(); k-- > 0;) {
        if (m.freed_starts[k] == b.at) m.freed_starts.remove(k);
    }
    return sound(m);
}

const char* op_free(model& m) {
    if (m.live.empty()) return nullptr;
    const size_t k = byte(m) % m.live.size();
    const model_block b = m.live[k];
    forget_unmapped(m);
    if (!intact(b)) return failed(m, "a block's bytes changed");
    m.live.remove(k);
    platform_heap_free(reinterpret_cast<void*>(b.at));
    ++m.tally.releases;
    const uint64_t bytes = pages_of(b.size) * PAGE;
    page_range* known = std::find_if(m.given_back.begin(), m.given_back.end(),
                                     [&](const page_range& r) { return r.at == b.at; });
    if (known != m.given_back.end()) {
        known->bytes = std::max(known->bytes, bytes);
    } else if (!m.given_back.full()) {
        m.given_back.push_back({b.at, bytes});
    }
    if (!m.freed_starts.full()) m.freed_starts.push_back(b.at);
    if (heap_posix_stats().held_bytes > m.held_limit) return failed(m, "holds more than its limit");
    if (m.held_limit == 0) {
        ++m.tally.residence_checks;
        if (const char* fault = nothing_resident(m)) return fault;
    }
    return sound(m);
}

bool same(const heap_stats& a, const heap_stats& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Null, inside a live block, just before one, or a block given back.
const char* op_bad_free(model& m) {
    const uint32_t kind = byte(m) % 4;
    const uint32_t pick = byte(m);
    uintptr_t at = 0;
    if (kind == 1 && !m.live.empty()) {
        const model_block& b = m.live[pick % m.live.size()];
        at = b.at + 1 + pick % std::max<uint64_t>(pages_of(b.size) * PAGE - 1, 1);
    } else if (kind == 2 && !m.live.empty()) {
        at = m.live[pick % m.live.size()].at - 1;
    } else if (kind == 3 && !m.freed_starts.empty()) {
        at = m.freed_starts[pick % m.freed_starts.size()];
    }
    heap_stats s = heap_posix_stats();
    platform_heap_free(reinterpret_cast<void*>(at));
    ++m.tally.bad_releases;
    if (!same(s, heap_posix_stats()))
        return failed(m, "a release of no live block changed the heap");
    return sound(m);
}

// Every live block given back, as at the end of a phase: whole segments
// free, for later requests to find or for a refusal to give back.
const char* op_free_all(model& m) {
    while (!m.live.empty()) {
        if (const char* fault = op_free(m)) return fault;
    }
    return nullptr;
}

const char* op_limits(model& m) {
    const uint32_t which = std::min<uint32_t>(word(m) % 256 / 85, 3);  // the last of 256 frees all
    if (which == 3) return op_free_all(m);
    const uint32_t pick = byte(m);
    if (which == 0) {
        const uint64_t limits[] = {0, PAGE, 64 * 1024, MIB, 8 * MIB, HEAP_HELD_LIMIT_BYTES};
        m.held_limit = limits[pick % std::size(limits)];
        heap_posix_set_held_limit(m.held_limit);
    } else if (which == 1) {
        const unsigned limits[] = {0, 1, 2, 5, HEAP_RECENT_BLOCKS};
        heap_posix_set_recent_limit(limits[pick % std::size(limits)]);
    } else if (m.limit == LIMIT_BUDGET) {
        const uint64_t room[] = {0, 0, MIB, 4 * MIB, 16 * MIB, 40 * MIB, 300 * MIB};
        budget_pages_set(pick % 8 == 7 ? BUDGET_NONE
                                       : budget_pages_mapped() + room[pick % 8 % std::size(room)]);
    }
    return sound(m);
}

// Everything held goes back: with nothing live and no limit, no segment is
// left that a page of a block given back could stay resident in.
void empty_heap() {
    const uint64_t before = heap_posix_set_held_limit(0);
    platform_heap_free(platform_heap_alloc(1));
    heap_posix_set_held_limit(before);
}

}  // namespace

const char* heap_model_run(const uint8_t* data, size_t size, heap_model_limit limit,
                           heap_model_tally* tally) {
    model m{.data = data, .size = size, .limit = limit};
    const uint64_t purges_before = heap_posix_stats().purges;
    const uint64_t held_before = heap_posix_set_held_limit(HEAP_HELD_LIMIT_BYTES);
    const unsigned recent_before = heap_posix_set_recent_limit(HEAP_RECENT_BLOCKS);
    budget_pages_set(BUDGET_NONE);
    empty_heap();
    forget_unmapped(m);

    // The first byte sets the budget the run starts under: tight budgets
    // make small segments, which empty and are refused often.
    if (limit == LIMIT_BUDGET) {
        const uint64_t room[] = {BUDGET_NONE, 2 * MIB, 8 * MIB, 32 * MIB};
        const uint64_t r = room[byte(m) % std::size(room)];
        budget_pages_set(r == BUDGET_NONE ? r : budget_pages_mapped() + r);
    }
    const char* fault =
        heap_posix_stats().live_blocks == 0 ? nullptr : "a run starts with live blocks";
    if (fault == nullptr) fault = sound(m);
    while (fault == nullptr && m.next < m.size) {
        switch (byte(m) % 8) {
            case 0:
            case 1:
            case 2:
                fault = op_alloc(m);
                break;
            case 3:
            case 4:
                fault = op_free(m);
                break;
            case 5:
                fault = op_bad_free(m);
                break;
            default:
                fault = op_limits(m);
                break;
        }
    }
    // Every block back, checked, and then nothing held.
    while (fault == nullptr && !m.live.empty()) {
        m.data = nullptr;
        m.size = 0;
        fault = op_free(m);
    }
    if (fault == nullptr) {
        m.held_limit = 0;
        heap_posix_set_held_limit(0);
        empty_heap();
        heap_posix_set_held_limit(0);
        fault = nothing_resident(m);
        if (fault == nullptr) fault = sound(m);
    }
    for (const model_block& b : m.live)
        platform_heap_free(reinterpret_cast<void*>(b.at));
    budget_pages_set(BUDGET_NONE);
    heap_posix_set_held_limit(held_before);
    heap_posix_set_recent_limit(recent_before);
    m.tally.purges = heap_posix_stats().purges - purges_before;
    tally->blocks += m.tally.blocks;
    tally->refusals += m.tally.refusals;
    tally->releases += m.tally.releases;
    tally->bad_releases += m.tally.bad_releases;
    tally->residence_checks += m.tally.residence_checks;
    tally->purges += m.tally.purges;
    return fault;
}
