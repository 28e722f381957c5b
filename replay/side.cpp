#include "replay/side.h"

#include <sys/mman.h>
#include <unistd.h>

#include "replay/proc_memory.h"

namespace {

// A calloc built on zb_alloc: a page the process never touched reads zero
// (fresh chunks and large blocks are anonymous mappings, and pages the heap
// gives back are dropped), so only resident pages are cleared. Without swap
// a page that is not resident holds no old data; with swap on, every byte
// is cleared.
constexpr uint32_t CALLOC_PAGE_SCAN_MIN = 64 * 1024;
constexpr size_t RESIDENCY_WINDOW = 4096;  // pages asked of mincore at once

}  // namespace

const char* const POOL_CALLOC_EMULATION =
    "calloc on the zb_alloc side is zb_alloc and zeroing: blocks under 64 KiB whole, larger "
    "ones only in their resident pages (a page never touched reads zero; every byte when swap "
    "is on)";

void zero_as_calloc(void* block, uint32_t size) {
    if (size < CALLOC_PAGE_SCAN_MIN || proc_swap_is_on()) {
        std::memset(block, 0, size);
        return;
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = begin + size;
    unsigned char resident[RESIDENCY_WINDOW];
    for (uintptr_t window = begin & ~(page - 1); window < end; window += RESIDENCY_WINDOW * page) {
        const uintptr_t window_end =
            end - window > RESIDENCY_WINDOW * page ? window + RESIDENCY_WINDOW * page : end;
        if (mincore(reinterpret_cast<void*>(window), window_end - window, resident) != 0) {
            std::memset(reinterpret_cast<void*>(window < begin ? begin : window), 0,
                        window_end - (window < begin ? begin : window));
            continue;
        }
        for (uintptr_t at = window; at < window_end; at += page) {
            if ((resident[(at - window) / page] & 1) == 0) continue;
            const uintptr_t from = at < begin ? begin : at;
            const uintptr_t to = at + page < window_end ? at + page : window_end;
            std::memset(reinterpret_cast<void*>(from), 0, to - from);
        }
    }
}
