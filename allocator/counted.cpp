// The allocator's headers compiled a second time with the hooks of
// allocator/counting.h on, inside a namespace of their own, so that none of
// their inline code meets the plain build's at link time. What they use
// from outside the allocator (the standard library, the random source, the
// process heap, the pages) is included first, under its own names.
#include <emmintrin.h>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/random_source.h"
#include "platform/heap.h"
#include "platform/pages.h"

#include "allocator/counted.h"

#if !defined(ZB_COUNTING)
#error "the counting build needs ZB_COUNTING"
#endif

namespace zb_counted {
using namespace ::zb;
}  // namespace zb_counted

#define zb zb_counted
#include "allocator/alloc.h"
#include "allocator/release.h"
#undef zb

namespace pool_work {

namespace {
counts own_table[ROWS_MAX];
}  // namespace

counts* table = own_table;
int row_now;

static_assert(zb_counted::ROWS_OF<zb_counted::default_config> < ROWS_MAX,
              "a row for every class and one for the blocks above them");

void* counted_alloc(uint32_t size) {
    return zb_counted::pool_alloc<zb_counted::default_config>(size);
}

void counted_free(void* block) {
    zb_counted::pool_free<zb_counted::default_config>(block);
}

int counted_rows() {
    return zb_counted::ROWS_OF<zb_counted::default_config> + 1;
}

void counted_reset() {
    for (int row = 0; row < ROWS_MAX; ++row)
        table[row] = counts{};
    row_now = 0;
}

}  // namespace pool_work
