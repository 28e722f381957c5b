// The system pages as the tests link them: refusals on demand, and the
// platform's own calls otherwise (its source, compiled under the names
// below; see tests/CMakeLists.txt).
#include "tests/support/test_heap.h"

#include "platform/pages.h"

namespace zb {

void* system_pages_alloc(size_t bytes);
void system_pages_free(void* pages, size_t bytes);

}  // namespace zb

namespace {

int pages_fail_next = 0;

}  // namespace

void test_pages_fail_next(int count) {
    pages_fail_next = count;
}

namespace zb {

void* platform_pages_alloc(size_t bytes) {
    if (pages_fail_next > 0) {
        --pages_fail_next;
        return nullptr;
    }
    return system_pages_alloc(bytes);
}

void platform_pages_free(void* pages, size_t bytes) {
    system_pages_free(pages, bytes);
}

}  // namespace zb
