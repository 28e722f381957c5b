// A second, deliberately plain implementation of the placement rules: no
// real memory, chunks named by the ordinal of their creation, its own copy
// of the random generator. Tests run it beside the allocator and compare.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

struct model_class {
    uint32_t min_size;  // exclusive
    uint32_t max_size;  // inclusive
    int32_t slot_count;
    int32_t slot_size;
    int32_t policy;  // 0 keep, 1 random start + release, 2 first slot + release
};

inline constexpr int MODEL_ROWS = 5;
extern const model_class MODEL_CLASSES[MODEL_ROWS];

struct model_chunk {
    int ordinal;
    std::vector<uint8_t> map;  // 0 free, 1 last slot of a block, 2 more follows
    int32_t free_slots;
};

// The ring in link order: chunks[i].next is chunks[i + 1], the last links
// back to the first; a ring of one links to nothing.
struct model_ring {
    std::vector<model_chunk> chunks;
    int current = -1;  // ordinal; -1 before the first request
};

// What the model's heap does: the next `fail_next` requests fail, and so
// does every request above `fail_above` bytes.
struct reference_model {
    std::vector<model_class> classes{std::begin(MODEL_CLASSES), std::end(MODEL_CLASSES)};
    std::vector<model_ring> rings = std::vector<model_ring>(MODEL_ROWS);
    uint32_t random = 1;
    int created = 0;  // chunks made so far, across all rows
    int heap_fail_next = 0;
    uint32_t heap_fail_above = UINT32_MAX;
    uint32_t header_bytes = 0;  // chunk header size, for the heap's size test
};

// A model over classes of a test's own (row order, the same rules).
reference_model model_with_classes(std::vector<model_class> classes);

enum model_path { MODEL_NULL, MODEL_HEAP, MODEL_SLOTS };

struct model_request {
    model_path path = MODEL_NULL;
    int row = -1;
    int chunk = -1;  // ordinal of the chunk the block lies in
    int32_t first = -1;
    int32_t slots = 0;
    int draws = 0;
    int new_chunk = -1;  // ordinal of a chunk made by this request
};
model_request model_alloc(reference_model& model, uint32_t size);

struct model_release {
    bool released = false;  // a block started there and was given back
    int32_t slots = 0;
    bool chunk_freed = false;  // the chunk went back to the heap
};
// A release at `byte_offset` into the slot area of chunk `ordinal` of `row`.
model_release model_free(reference_model& model, int row, int ordinal, uint32_t byte_offset);

// The chunk with this ordinal in `row`, or null when it is gone.
const model_chunk* model_find(const reference_model& model, int row, int ordinal);

// Heap bytes of one chunk of `row`.
uint32_t model_chunk_bytes(const reference_model& model, int row);
