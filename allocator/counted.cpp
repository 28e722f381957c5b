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
counts own_table[CLASSES_MAX];
}  // namespace

counts* table = own_table;
int class_now;

static_assert(zb_counted::CLASS_COUNT<zb_counted::default_config> < CLASSES_MAX,
              "a cls for every class and one for the blocks above them");

void* counted_alloc(uint32_t size) {
    return zb_counted::pool_alloc<zb_counted::default_config>(size);
}

void counted_free(void* block) {
    zb_counted::pool_free<zb_counted::default_config>(block);
}

int counted_classes() {
    return zb_counted::CLASS_COUNT<zb_counted::default_config> + 1;
}

void counted_reset() {
    for (int cls = 0; cls < CLASSES_MAX; ++cls)
        table[cls] = counts{};
    class_now = 0;
}

}  // namespace pool_work
