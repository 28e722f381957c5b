// Fuzzes the allocator against the reference model, through the same entry
// points as zb_alloc and zb_free, over chunks of 16 to 64 slots
// (small_config): a few operations fill a chunk, grow a ring or empty a
// chunk, so short inputs reach every path. The input is a stream of
// operations; after each one the harness compares placement, draws, rings
// and free bytes with the model and runs the invariant checker on the chunk
// touched, and every 256 operations it compares every map and checks every
// row. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "fuzz/small_allocator.h"
#include "tests/support/model_harness.h"
#include "tests/support/small_config.h"

namespace {

constexpr auto& CLASSES = small_config::CLASSES;
constexpr int ROWS = static_cast<int>(std::size(CLASSES));
constexpr uint32_t LARGEST = CLASSES[ROWS - 1].max_size;

// Far above what the configuration needs, and small enough that a refused
// request costs nothing.
constexpr uint32_t HEAP_LIMIT = 1u << 20;
constexpr size_t LIVE_LIMIT = 128;  // rings of up to about 25 chunks
constexpr uint32_t BURST_LIMIT = 64;

struct input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

bool more(const input& in) {
    return in.at < in.size;
}

uint32_t byte(input& in) {
    return more(in) ? in.data[in.at++] : 0;
}

uint32_t word(input& in) {
    return byte(in) | byte(in) << 8;
}

// A class's bounds and their neighbours, a size anywhere in a class, the
// heap path, and sizes the heap refuses.
uint32_t decode_size(input& in) {
    const uint32_t mode = byte(in) % 4;
    const int row = static_cast<int>(byte(in) % ROWS);
    const zb::pool_geometry& g = CLASSES[row];
    switch (mode) {
        case 0: {
            const uint32_t edges[] = {g.min_size, g.min_size + 1, g.max_size, g.max_size + 1};
            return edges[byte(in) % std::size(edges)];
        }
        case 1:
            return g.min_size + 1 + word(in) % (g.max_size - g.min_size);
        case 2:
            return LARGEST + 1 + byte(in) * 8;
        default:
            return byte(in) % 2 == 0 ? UINT32_MAX : HEAP_LIMIT + 1 + word(in);
    }
}

// Bad releases made over the whole fuzzing run, by kind, printed at exit.
uint64_t bad_total[BAD_KINDS] = {};

void print_bad_total() {
    std::fprintf(stderr,
                 "bad releases tried: null %llu, twice %llu, inside a block %llu, off a slot "
                 "boundary %llu, anywhere in a chunk %llu, header or map %llu, chunk gone "
                 "back %llu\n",
                 static_cast<unsigned long long>(bad_total[BAD_NULL]),
                 static_cast<unsigned long long>(bad_total[BAD_TWICE]),
                 static_cast<unsigned long long>(bad_total[BAD_INSIDE]),
                 static_cast<unsigned long long>(bad_total[BAD_OFF_BOUNDARY]),
                 static_cast<unsigned long long>(bad_total[BAD_ANYWHERE]),
                 static_cast<unsigned long long>(bad_total[BAD_BOOKKEEPING]),
                 static_cast<unsigned long long>(bad_total[BAD_STALE]));
}

void check(const char* fault) {
    if (fault == nullptr) return;
    std::fprintf(stderr, "allocator and model disagree: %s\n", fault);
    std::abort();
}

void alloc_or_release(model_harness& h, uint32_t size, uint32_t pick) {
    if (h.live.size() >= LIVE_LIMIT) {
        check(harness_release(h, pick));
    } else {
        check(harness_alloc(h, size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static model_harness h;
    static const int printed_at_exit = std::atexit(print_bad_total);
    (void)printed_at_exit;
    harness_start(h, HEAP_LIMIT, small_allocator());
    h.check_touched = true;
    h.full_check_every = 256;
    input in{data, size};
    while (more(in)) {
        const uint32_t op = byte(in) % 8;
        if (op <= 2) {
            alloc_or_release(h, decode_size(in), 0);
        } else if (op <= 4) {
            check(harness_release(h, word(in)));
        } else if (op == 5) {
            const auto kind = static_cast<bad_release_kind>(byte(in) % BAD_KINDS);
            const uint32_t pick = word(in);
            check(harness_bad_release(h, kind, pick, word(in)));
        } else if (op == 6) {
            // The next one to three heap requests fail: a first chunk, a
            // growth or a large block is refused.
            harness_fail_next(h, 1 + static_cast<int>(byte(in) % 3));
            alloc_or_release(h, decode_size(in), 0);
            harness_fail_next(h, 0);
        } else {
            // A burst of one size fills chunks and grows rings.
            const uint32_t count = 1 + byte(in) % BURST_LIMIT;
            const uint32_t burst_size = decode_size(in);
            for (uint32_t i = 0; i < count; ++i)
                alloc_or_release(h, burst_size, i);
        }
    }
    for (int kind = 0; kind < BAD_KINDS; ++kind)
        bad_total[kind] += h.bad_tried[kind];
    check(harness_finish(h));
    return 0;
}
