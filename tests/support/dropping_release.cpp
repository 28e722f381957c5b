// A planted fault for zolbin_replay's --check: every third zb_free is
// silently dropped, as an allocator that loses releases would do. Linked
// with --wrap=zb_free, so the allocator itself is untouched.
#include "allocator/zb_alloc.h"

extern "C" void __real_zb_free(void* block);

namespace {

unsigned releases = 0;

}  // namespace

extern "C" void __wrap_zb_free(void* block) {
    if (block != nullptr && ++releases % 3 == 0) return;
    __real_zb_free(block);
}
