#include "tests/support/reference_model.h"

// The model's own copy of the class table and of the generator: the
// allocator's are not included on purpose, so that a fault in them cannot
// agree with itself. This is the one deliberate second home of those facts.
// clang-format off
const model_class MODEL_CLASSES[MODEL_ROWS] = {
    {0,     4,      32768, 4,    0},
    {4,     256,    32768, 8,    0},
    {256,   4096,   16384, 128,  1},
    {4096,  65536,  2048,  1024, 2},
    {65536, 524288, 1024,  4096, 2},
};
// clang-format on

namespace {

int32_t model_draw(reference_model& model) {
    model.random = model.random * 214013u + 2531011u;
    return static_cast<int32_t>((model.random >> 16) & 0x7FFFu);
}

bool model_heap_gives(reference_model& model, uint32_t bytes) {
    if (model.heap_fail_next > 0) {
        --model.heap_fail_next;
        return false;
    }
    return bytes <= model.heap_fail_above;
}

int index_of(const model_ring& ring, int ordinal) {
    for (int i = 0; i < static_cast<int>(ring.chunks.size()); ++i) {
        if (ring.chunks[i].ordinal == ordinal) return i;
    }
    return -1;
}

model_chunk fresh_chunk(reference_model& model, int row) {
    const model_class& cls = model.classes[row];
    return {model.created++, std::vector<uint8_t>(cls.slot_count, 0), cls.slot_count};
}

bool is_free(const model_chunk& chunk, int64_t slot) {
    return chunk.map[slot] == 0;
}

// Looks for the start of a run of `need` free slots in `chunk`, probing
// from `probe` in steps of `need`, at most `probes` times. -1 when none.
int32_t find_run(const model_chunk& chunk, int32_t need, int32_t probes, int32_t probe) {
    const int32_t count = static_cast<int32_t>(chunk.map.size());
    for (int32_t tried = 0; tried < probes; ++tried) {
        if (is_free(chunk, probe)) {
            // Count free slots just below and just above the probe, as
            // many as the run still needs, never past either end.
            int32_t below = 0;
            while (below < need - 1 && probe - below - 1 >= 0 &&
                   is_free(chunk, probe - below - 1)) {
                ++below;
            }
            int32_t above = 0;
            while (below + above < need - 1 && probe + above + 1 < count &&
                   is_free(chunk, probe + above + 1)) {
                ++above;
            }
            if (below + above == need - 1) return probe - below;
        }
        probe = (probe + need) % count;
    }
    return -1;
}

}  // namespace

reference_model model_with_classes(std::vector<model_class> classes) {
    reference_model model;
    model.rings.assign(classes.size(), model_ring{});
    model.classes = std::move(classes);
    return model;
}

uint32_t model_chunk_bytes(const reference_model& model, int row) {
    const model_class& cls = model.classes[row];
    return static_cast<uint32_t>((cls.slot_size + 1) * cls.slot_count) + model.header_bytes;
}

const model_chunk* model_find(const reference_model& model, int row, int ordinal) {
    const model_ring& ring = model.rings[row];
    const int i = index_of(ring, ordinal);
    return i < 0 ? nullptr : &ring.chunks[i];
}

model_request model_alloc(reference_model& model, uint32_t size) {
    model_request r;
    if (size == 0) return r;

    int row = -1;
    for (int i = 0; i < static_cast<int>(model.classes.size()); ++i) {
        if (model.classes[i].min_size < size && size <= model.classes[i].max_size) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        if (model_heap_gives(model, size)) r.path = MODEL_HEAP;
        return r;
    }

    r.row = row;
    const model_class& cls = model.classes[row];
    model_ring& ring = model.rings[row];
    if (ring.chunks.empty()) {
        if (!model_heap_gives(model, model_chunk_bytes(model, row))) return r;
        ring.chunks.push_back(fresh_chunk(model, row));
        ring.current = ring.chunks.back().ordinal;
        r.new_chunk = ring.current;
    }

    const int32_t need = static_cast<int32_t>((size + cls.slot_size - 1) / cls.slot_size);
    const int32_t probes = (cls.slot_count + need - 1) / need;
    const int start = index_of(ring, ring.current);
    int at = start;
    for (;;) {
        model_chunk& chunk = ring.chunks[at];
        if (static_cast<uint64_t>(chunk.free_slots) * cls.slot_size >= size) {
            int32_t probe = 0;
            if (cls.policy != 2) {
                probe = model_draw(model) % cls.slot_count;
                ++r.draws;
            }
            const int32_t first = find_run(chunk, need, probes, probe);
            if (first >= 0) {
                for (int32_t k = 0; k < need; ++k)
                    chunk.map[first + k] = k + 1 < need ? 2 : 1;
                chunk.free_slots -= need;
                ring.current = chunk.ordinal;
                r.path = MODEL_SLOTS;
                r.chunk = chunk.ordinal;
                r.first = first;
                r.slots = need;
                return r;
            }
        }

        // On to the successor, unless there is none or it is where the walk
        // began: then a new chunk goes in right after this one.
        const int n = static_cast<int>(ring.chunks.size());
        const int next = n == 1 ? -1 : (at + 1) % n;
        if (next < 0 || ring.chunks[next].ordinal == ring.current) {
            if (!model_heap_gives(model, model_chunk_bytes(model, row))) return r;
            ring.chunks.insert(ring.chunks.begin() + at + 1, fresh_chunk(model, row));
            r.new_chunk = ring.chunks[at + 1].ordinal;
            at = at + 1;
        } else {
            at = next;
        }
    }
}

model_release model_free(reference_model& model, int row, int ordinal, uint32_t byte_offset) {
    model_release r;
    const model_class& cls = model.classes[row];
    model_ring& ring = model.rings[row];
    const int at = index_of(ring, ordinal);
    if (at < 0 || byte_offset % cls.slot_size != 0) return r;
    const int32_t slot = static_cast<int32_t>(byte_offset / cls.slot_size);
    if (slot >= cls.slot_count) return r;

    model_chunk& chunk = ring.chunks[at];
    // Only the first slot of a live block starts a release.
    if (chunk.map[slot] == 0) return r;
    if (slot > 0 && chunk.map[slot - 1] == 2) return r;

    int32_t k = slot;
    for (;;) {
        const uint8_t was = chunk.map[k];
        chunk.map[k] = 0;
        ++k;
        if (was == 1) break;
    }
    r.released = true;
    r.slots = k - slot;
    chunk.free_slots += r.slots;

    const bool empty = chunk.free_slots == cls.slot_count;
    if (cls.policy != 0 && empty && ring.chunks.size() > 1) {
        if (ring.current == ordinal) {
            ring.current = ring.chunks[(at + 1) % ring.chunks.size()].ordinal;
        }
        ring.chunks.erase(ring.chunks.begin() + at);
        r.chunk_freed = true;
    }
    return r;
}
