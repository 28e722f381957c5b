// The process heap as the tests link it: malloc underneath, every live block
// tracked, and failures on demand; and the system pages, refused on demand.
#pragma once

#include <cstddef>
#include <cstdint>

// The next `count` requests fail (return null) whatever their size.
void test_heap_fail_next(int count);

// Every request of more than `bytes` fails until reset; UINT32_MAX: none.
void test_heap_fail_above(uint32_t bytes);

// Clears the failure settings and the bad-free count; live blocks stay.
void test_heap_reset();

size_t test_heap_live_blocks();
size_t test_heap_requests();    // every call, failed ones included
size_t test_heap_bad_frees();   // frees of blocks this heap never handed out
size_t test_heap_null_frees();  // frees of null that reached this heap

// Size of a live block of this heap; 0 when `block` is not one.
uint32_t test_heap_block_size(const void* block);

// The next `count` requests for system pages (the ownership index's leaves,
// the ring entries) fail; test_heap_reset clears it.
void test_pages_fail_next(int count);
