// Drives the Linux heap with a stream of operations and checks it against
// what it promises, after every one: the checker finds nothing; every live
// block starts on a page, overlaps no other and holds its bytes as written
// over its whole size; the counts of live blocks and bytes are the model's;
// held memory stays within the limit, and with a limit of 0 no page of a
// block given back is resident (with small pages); a release of what is not a live block
// changes nothing; a request is refused only when the pages it needs cannot
// be had. Shared by the model test and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t BUDGET_NONE = ~uint64_t{0};

// The address-space budget of the pages beneath the heap
// (tests/support/budget_pages.cpp): BUDGET_NONE, or the most bytes mapped
// at once.
void budget_pages_set(uint64_t bytes);
uint64_t budget_pages_mapped();
uint64_t budget_pages_left();
struct page_range {
    uintptr_t at;
    uint64_t bytes;
};
// Up to `most` of the mappings given back since the last call, into `out`;
// `lost` says whether there were more than could be kept.
size_t budget_pages_take_unmapped(page_range* out, size_t most, bool* lost);
// The mappings held now.
const page_range* budget_pages_mappings(size_t* count);

// How refusals are judged: against the budget, or (under a real
// address-space limit, with no budget) against a mapping of the request's
// own size tried right after.
enum heap_model_limit { LIMIT_BUDGET, LIMIT_SYSTEM };

// What a run did, so that a test can see its runs reach every path.
struct heap_model_tally {
    uint64_t blocks;
    uint64_t refusals;
    uint64_t releases;
    uint64_t bad_releases;
    uint64_t residence_checks;  // releases with nothing held, their pages looked at
    uint64_t purges;            // by the heap's own count
};

// Runs the operations of `data` from an empty heap and leaves it empty,
// its limits as they were; adds what it did to `tally`. Returns null, or
// the first fault.
const char* heap_model_run(const uint8_t* data, size_t size, heap_model_limit limit,
                           heap_model_tally* tally);
