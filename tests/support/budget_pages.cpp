// The system pages beneath the Linux heap's model runs: an address-space
// budget that refuses a mapping which would go over it, as an address-space
// limit does, and the platform's own calls otherwise (its source, compiled
// under the names below; see tests/CMakeLists.txt). Its records are fixed
// arrays: under a real address-space limit malloc may have nothing to give.
#include <cstddef>

#include "platform/pages.h"
#include "tests/support/heap_model.h"

namespace zb {

void* system_pages_alloc(size_t bytes);
void system_pages_free(void* pages, size_t bytes);

}  // namespace zb

namespace {

constexpr size_t MAPPINGS_MAX = 4096;

uint64_t budget = BUDGET_NONE;
uint64_t mapped = 0;
page_range held[MAPPINGS_MAX];
size_t held_count = 0;
page_range unmapped[MAPPINGS_MAX];
size_t unmapped_count = 0;
bool unmapped_lost = false;

}  // namespace

void budget_pages_set(uint64_t bytes) {
    budget = bytes;
}

uint64_t budget_pages_mapped() {
    return mapped;
}

uint64_t budget_pages_left() {
    return budget == BUDGET_NONE ? BUDGET_NONE : budget > mapped ? budget - mapped : 0;
}

size_t budget_pages_take_unmapped(page_range* out, size_t most, bool* lost) {
    const size_t n = unmapped_count < most ? unmapped_count : most;
    for (size_t k = 0; k < n; ++k)
        out[k] = unmapped[k];
    *lost = unmapped_lost || n < unmapped_count;
    unmapped_count = 0;
    unmapped_lost = false;
    return n;
}

const page_range* budget_pages_mappings(size_t* count) {
    *count = held_count;
    return held;
}

namespace zb {

void* platform_pages_alloc(size_t bytes) {
    if (bytes > budget_pages_left() || held_count == MAPPINGS_MAX) return nullptr;
    void* pages = system_pages_alloc(bytes);
    if (pages != nullptr) {
        mapped += bytes;
        held[held_count++] = {reinterpret_cast<uintptr_t>(pages), bytes};
    }
    return pages;
}

void platform_pages_free(void* pages, size_t bytes) {
    const auto at = reinterpret_cast<uintptr_t>(pages);
    mapped -= bytes;
    for (size_t k = 0; k < held_count; ++k) {
        if (held[k].at == at) {
            held[k] = held[--held_count];
            break;
        }
    }
    if (unmapped_count < MAPPINGS_MAX) {
        unmapped[unmapped_count++] = {at, bytes};
    } else {
        unmapped_lost = true;
    }
    system_pages_free(pages, bytes);
}

}  // namespace zb
