// Fuzzes the allocator against the reference model. The input is a stream
// of operations; after each one the harness checks the invariants, the
// placement and draw count against the model, the patterns of released
// blocks, and that a bad release changed nothing. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "tests/support/model_harness.h"

namespace {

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

uint32_t dword(input& in) {
    return word(in) | word(in) << 16;
}

// Sizes on and around every class boundary, anywhere in a class, on the
// heap path, and far beyond what the heap gives.
uint32_t decode_size(input& in) {
    static const uint32_t edges[] = {0,     1,     2,      3,      4,      5,        8,
                                     9,     128,   255,    256,    257,    384,      385,
                                     4095,  4096,  4097,   5120,   5121,   65535,    65536,
                                     65537, 69632, 524287, 524288, 524289, 1u << 20, UINT32_MAX};
    static const uint32_t tops[] = {4, 256, 4096, 65536, 524288};
    const uint32_t mode = byte(in) % 4;
    switch (mode) {
        case 0:
            return edges[byte(in) % std::size(edges)];
        case 1: {
            const uint32_t edge = edges[byte(in) % std::size(edges)];
            const auto delta = static_cast<int32_t>(static_cast<int8_t>(byte(in)));
            return edge + static_cast<uint32_t>(delta);
        }
        case 2: {
            const uint32_t row = byte(in) % 5;
            const uint32_t low = row == 0 ? 0 : tops[row - 1];
            return low + 1 + dword(in) % (tops[row] - low);
        }
        default:
            return 524289 + word(in) * 8;
    }
}

// Live blocks are capped so that an input cannot take the process's memory,
// but high enough that bursts fill chunks of every class, row 1 included.
constexpr size_t LIVE_LIMIT = 40000;
constexpr uint64_t LIVE_BYTES_LIMIT = 24u << 20;
constexpr uint32_t HEAP_LIMIT = 64u << 20;

uint64_t live_bytes(const model_harness& h) {
    uint64_t total = 0;
    for (const live_block& b : h.live)
        total += b.size;
    return total;
}

bool room_for(const model_harness& h, uint32_t size, uint64_t& bytes) {
    if (h.live.size() >= LIVE_LIMIT || bytes + (size > HEAP_LIMIT ? 0 : size) > LIVE_BYTES_LIMIT) {
        return false;
    }
    bytes += size > HEAP_LIMIT ? 0 : size;
    return true;
}

void check(const char* fault) {
    if (fault == nullptr) return;
    std::fprintf(stderr, "allocator and model disagree: %s\n", fault);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static model_harness h;
    harness_start(h, HEAP_LIMIT);
    input in{data, size};
    uint64_t bytes = 0;  // live bytes, a bound kept without rescanning
    while (more(in)) {
        const uint32_t op = byte(in) % 8;
        if (op <= 2 || op == 6) {
            const int failures = op == 6 ? 1 + static_cast<int>(byte(in) % 3) : 0;
            const uint32_t size = decode_size(in);
            if (!room_for(h, size, bytes)) {
                check(harness_release(h, size));
                bytes = live_bytes(h);
                continue;
            }
            harness_fail_next(h, failures);
            check(harness_alloc(h, size));
            harness_fail_next(h, 0);
        } else if (op <= 4) {
            check(harness_release(h, word(in)));
            bytes = live_bytes(h);
        } else if (op == 5) {
            const auto kind = static_cast<bad_release_kind>(byte(in) % BAD_KINDS);
            const uint32_t pick = word(in);
            check(harness_bad_release(h, kind, pick, dword(in)));
        } else {
            // A burst of one size fills chunks and grows rings. Placement and
            // draws are compared at every request, the whole state after.
            const uint32_t count = 1 + byte(in) * 160;
            const uint32_t size = decode_size(in);
            h.full_check_every = 1 << 30;
            for (uint32_t i = 0; i < count && room_for(h, size, bytes); ++i) {
                check(harness_alloc(h, size));
            }
            h.full_check_every = 1;
            check(harness_check(h));
        }
    }
    check(harness_finish(h));
    return 0;
}
