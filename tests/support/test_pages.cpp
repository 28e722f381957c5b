// The system pages as the tests link them: the platform's own calls, and
// refusals on demand.
#include "tests/support/test_heap.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "platform/pages.h"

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
#if defined(_WIN32)
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
#endif
}

void platform_pages_free(void* pages, size_t bytes) {
#if defined(_WIN32)
    (void)bytes;
    VirtualFree(pages, 0, MEM_RELEASE);
#else
    munmap(pages, bytes);
#endif
}

}  // namespace zb
