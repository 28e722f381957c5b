/*
 * Runs the real allocator and a reference model through the same operations and reports the first
 * difference. After harness_start has reset both sides, an operation asks the model what should
 * happen, does it for real, lets track_chunks match chunk addresses to the model's ordinals, and
 * ends in compare, which checks random state, rings and maps. Blocks get a pattern when allocated,
 * and it is verified before they are released. Steps return null on agreement or a text held in
 * the harness. harness_finish drains what is still live and looks for leaked heap blocks.
 */
#include "tests/support/model_harness.h"

#include <algorithm>
#include <cstring>

#include "tests/support/allocator_state.h"
#include "tests/support/test_heap.h"

namespace {

// The returned pointer is the buffer of h.fault, so it holds only until another fault is stored or
// harness_start clears the string. compare raises h.operations first, so its faults count the
// current step, while faults found before compare count only the steps already compared.
const char* failed(model_harness& h, const std::string& what) {
    h.fault = "operation " + std::to_string(h.operations) + ": " + what;
    return h.fault.c_str();
}

// The pattern of a block: its tag byte throughout, the tag itself in the
// first and last four bytes, so a block written over by a neighbour, moved
// or shortened shows. Blocks above PATTERN_SPAN bytes carry it only in their
// first and last PATTERN_SPAN / 2 bytes, which keeps fresh heap pages
// untouched; any overlap with another block reaches one of those ends.
constexpr uint32_t PATTERN_SPAN = 64 * 1024;

// The result lies in 1 to 251 and is never 0, so zero-filled memory cannot pass for a pattern. Tag
// 250 gives 251 and tag 251 gives 1; tags that follow each other give different bytes.
uint8_t tag_byte(const live_block& b) {
    return static_cast<uint8_t>(b.tag % 251 + 1);
}

void fill_range(const live_block& b, uint32_t from, uint32_t to) {
    std::memset(b.address + from, tag_byte(b), to - from);
}

bool range_intact(const live_block& b, uint32_t from, uint32_t to) {
    // All bytes equal: the range compared with itself one byte further on.
    if (to <= from) return true;
    // Tying the first byte to the tag and each byte to the one after it ties the whole range to
    // the tag. For 4 to 8, byte 4 is tested, then bytes 4 to 6 are compared with 5 to 7. A range
    // of one byte leaves memcmp a length of 0.
    return b.address[from] == tag_byte(b) &&
           std::memcmp(b.address + from, b.address + from + 1, to - from - 1) == 0;
}

void fill(const live_block& b) {
    if (b.size <= PATTERN_SPAN) {
        fill_range(b, 0, b.size);
    } else {
        fill_range(b, 0, PATTERN_SPAN / 2);
        fill_range(b, b.size - PATTERN_SPAN / 2, b.size);
    }
    // The tags go in last because they overwrite the ends of the fill. Eight bytes is the smallest
    // size at which the two copies do not overlap, so an 8-byte block is all tag and a smaller one
    // holds only the tag byte.
    if (b.size >= 8) {
        std::memcpy(b.address, &b.tag, 4);
        std::memcpy(b.address + b.size - 4, &b.tag, 4);
    }
}

// Follows the size cases of fill, so the two have to change together. The tags are compared on
// their own and left out of the byte ranges, which therefore start at 4 and stop at size - 4. For
// an 8-byte block that range is empty and passes.
bool intact(const live_block& b) {
    if (b.size < 8) return range_intact(b, 0, b.size);
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, b.address, 4);
    std::memcpy(&tail, b.address + b.size - 4, 4);
    if (head != b.tag || tail != b.tag) return false;
    if (b.size <= PATTERN_SPAN) return range_intact(b, 4, b.size - 4);
    return range_intact(b, 4, PATTERN_SPAN / 2) &&
           range_intact(b, b.size - PATTERN_SPAN / 2, b.size - 4);
}

// The model names chunks by ordinal and the allocator by address; this joins them by walking the
// row's ring. Chunks without an ordinal are passed over, so null can also mean that track_chunks
// has not registered the chunk yet.
const zb_chunk* chunk_of(const model_harness& h, int row, int ordinal) {
    const zb_pool& pool = h.view.table[row];
    for (const zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c)) {
        auto it = h.ordinal_of.find(c);
        if (it != h.ordinal_of.end() && it->second == ordinal) return c;
    }
    return nullptr;
}

// Appends the chunks of `pool` in ring order from current.
void append_ring(std::vector<const zb_chunk*>& out, const zb_pool& pool) {
    for (const zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c))
        out.push_back(c);
}

// Asked before compare has raised h.operations, hence the + 1: it foretells the choice compare
// makes for the same step. With full_check_every at 100 and 99 steps done, both treat the next
// step as full.
bool full_check_due(const model_harness& h) {
    return h.full_check_every <= 1 || (h.operations + 1) % h.full_check_every == 0;
}

// Brings the address -> ordinal map up to date: chunks that left a ring are
// forgotten, chunks that appeared get the next ordinal in creation order.
// An operation changes only the ring of its row, so between full checks the
// common case (that ring's chunks all known, none expected to come or go)
// walks that ring alone; anything else, and every full check, walks all.
const char* track_chunks(model_harness& h, int row, int expect_new, int expect_gone) {
    std::vector<const zb_chunk*>& now = h.scratch;
    if (!full_check_due(h) && expect_new < 0 && expect_gone == 0) {
        if (row < 0) return nullptr;
        now.clear();
        append_ring(now, h.view.table[row]);
        size_t known = 0;
        for (const zb_chunk* c : now)
            known += h.ordinal_of.count(c);
        // Both counts are needed. The first test fails when a stranger joined the ring, the second
        // when a chunk left: with 3 recorded and one lost, 2 of 2 are known but 2 is not 3, so the
        // long walk runs and reports it.
        if (known == now.size() && known == h.known_in_row[row]) return nullptr;
    }

    now.clear();
    for (int r = 0; r < h.view.rows; ++r)
        append_ring(now, h.view.table[r]);
    std::sort(now.begin(), now.end());
    int gone = 0;
    // A departed address is dropped at once because the heap may hand it out again, and a later
    // chunk there must get an ordinal of its own. erase returns the next iterator, which keeps the
    // loop valid.
    for (auto it = h.ordinal_of.begin(); it != h.ordinal_of.end();) {
        if (!std::binary_search(now.begin(), now.end(), it->first)) {
            it = h.ordinal_of.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    std::vector<const zb_chunk*> fresh;
    for (const zb_chunk* c : now) {
        if (h.ordinal_of.count(c) == 0) fresh.push_back(c);
    }
    if (gone != expect_gone) {
        return failed(h, std::to_string(gone) + " chunks left the rings, model expects " +
                             std::to_string(expect_gone));
    }
    if (static_cast<int>(fresh.size()) != (expect_new >= 0 ? 1 : 0)) {
        return failed(h, std::to_string(fresh.size()) + " chunks appeared, model expects " +
                             std::to_string(expect_new >= 0 ? 1 : 0));
    }
    // The size test above leaves exactly one entry in fresh here, and it takes the ordinal the
    // model chose. The counts per row are then rebuilt, since the short path of later steps relies
    // on them.
    if (expect_new >= 0) h.ordinal_of[fresh[0]] = expect_new;
    h.known_in_row.assign(static_cast<size_t>(h.view.rows), 0);
    for (int r = 0; r < h.view.rows; ++r) {
        now.clear();
        append_ring(now, h.view.table[r]);
        h.known_in_row[r] = now.size();
    }
    return nullptr;
}

// Closes a step. A touched_row of -1 means that no ring should have changed, so outside a full
// check only the random state is compared. Otherwise the touched row is compared chunk by chunk,
// and a full check does so for every row and also runs the allocator's own table check.
const char* compare(model_harness& h, int touched_row, int touched_chunk) {
    ++h.operations;
    const bool full = h.full_check_every <= 1 || h.operations % h.full_check_every == 0;
    if (full) {
        if (const char* fault = h.view.table_check()) return failed(h, fault);
    } else if (h.check_touched && touched_row >= 0) {
        // The ring itself is compared with the model below; its other
        // chunks wait for the next full check.
        if (const zb_chunk* c = chunk_of(h, touched_row, touched_chunk)) {
            if (const char* fault = h.view.chunk_check(touched_row, c)) return failed(h, fault);
        }
    }
    if (random_source != h.model.random) return failed(h, "random state differs from the model");

    for (int row = 0; row < h.view.rows; ++row) {
        if (!full && row != touched_row) continue;  // untouched: compared at the next full check
        const zb_pool& pool = h.view.table[row];
        const model_ring& ring = h.model.rings[row];
        std::vector<const zb_chunk*>& real = h.scratch;
        real.clear();
        append_ring(real, pool);
        if (real.size() != ring.chunks.size()) {
            return failed(h, "row " + std::to_string(row) + " has " + std::to_string(real.size()) +
                                 " chunks, model " + std::to_string(ring.chunks.size()));
        }
        if (real.empty()) continue;
        // The links themselves: one chunk links to nothing, more close a ring.
        const zb_chunk* tail_next = real.back()->next;
        if (real.size() == 1 ? tail_next != nullptr : tail_next != real.front()) {
            return failed(h, "row " + std::to_string(row) + " ring is not closed as it should be");
        }

        // Same ring, read from current.
        size_t at = 0;
        // The model's list may start at another chunk than current, so this finds where to begin:
        // with ordinals 0, 1, 2 and current 1, the real ring must read 1, 2, 0. The loop has no
        // end test and relies on current naming a chunk of its ring.
        while (ring.chunks[at].ordinal != ring.current)
            ++at;
        for (const zb_chunk* c : real) {
            const model_chunk& m = ring.chunks[at];
            const auto known = h.ordinal_of.find(c);
            if (known == h.ordinal_of.end()) {
                return failed(h, "row " + std::to_string(row) + " holds a chunk nobody made");
            }
            if (known->second != m.ordinal) {
                return failed(h, "row " + std::to_string(row) + " ring order differs: chunk " +
                                     std::to_string(known->second) + " where model has " +
                                     std::to_string(m.ordinal));
            }
            // The model counts free slots and the allocator free bytes: 5 free slots with a shift
            // of 2 must show as 20. This holds for every chunk of a compared row, while the
            // costlier map comparison is kept to the touched chunk unless the check is full.
            if (c->free_bytes != static_cast<uint32_t>(m.free_slots)
                                     << h.view.classes[row].slot_shift) {
                return failed(h, "free_bytes of chunk " + std::to_string(m.ordinal) + " differs");
            }
            const bool compare_map = full || (row == touched_row && m.ordinal == touched_chunk);
            if (compare_map && std::memcmp(c->status, m.map.data(), m.map.size()) != 0) {
                return failed(h, "status map of chunk " + std::to_string(m.ordinal) + " differs");
            }
            at = (at + 1) % ring.chunks.size();
        }
    }
    return nullptr;
}

}  // namespace

// The order matters. The previous view is emptied before it is replaced, because its chunks are
// reached through it, so h.view needs a callable reset even on the first start. allocator_reset
// clears the heap's failure settings, so the size limit is set after it.
void harness_start(model_harness& h, uint32_t heap_fail_above, const allocator_view& view) {
    h.view.reset();
    h.view = view;
    allocator_reset();
    h.view.reset();
    test_heap_fail_above(heap_fail_above);
    // The program's own configuration is recognised by the address of its class table and uses the
    // model as built by default. Any other gets a model made from the view's geometry, row by row
    // in the same order, so row numbers agree on both sides.
    if (view.classes == view_of<>().classes) {
        h.model = reference_model{};
    } else {
        std::vector<model_class> classes;
        for (int row = 0; row < view.rows; ++row) {
            const zb::pool_geometry& g = view.classes[row];
            classes.push_back({g.min_size, g.max_size, g.slot_count, g.slot_size,
                               static_cast<int32_t>(g.policy)});
        }
        h.model = model_with_classes(std::move(classes));
    }
    // Set after either branch has replaced the whole model. Copying the random state here starts
    // both sides at the same point of the sequence.
    h.model.heap_fail_above = heap_fail_above;
    h.model.header_bytes = sizeof(zb_chunk);
    h.model.random = random_source;
    h.ordinal_of.clear();
    h.known_in_row.assign(static_cast<size_t>(view.rows), 0);
    std::fill(std::begin(h.bad_tried), std::end(h.bad_tried), 0);
    h.live.clear();
    h.released.clear();
    h.stale.clear();
    h.next_tag = 1;
    h.operations = 0;
    h.fault.clear();
}

const char* harness_alloc(model_harness& h, uint32_t size) {
    const uint32_t before = random_source;
    const model_request want = model_alloc(h.model, size);
    auto* block = static_cast<uint8_t*>(h.view.alloc(size));

    // The allocator does not report its draws, so they are recovered by stepping from the old
    // state until the new one appears. A state not reached within 4096 steps gives -1.
    const int draws = draws_since(before, 4096);
    if (draws != want.draws) {
        return failed(h, "request of " + std::to_string(size) + " made " + std::to_string(draws) +
                             " draws, model " + std::to_string(want.draws));
    }
    // Has to come before the placement check: a chunk made by this request has no ordinal until
    // now, and ordinal_of.at throws for an address it does not know.
    if (const char* fault = track_chunks(h, want.row, want.new_chunk, 0)) return fault;

    const placement got = locate_in(h.view, block);
    switch (want.path) {
        case MODEL_NULL:
            if (block != nullptr)
                return failed(h,
                              "request of " + std::to_string(size) + " served, model expects null");
            break;
        case MODEL_HEAP:
            if (block == nullptr || got.row != -1) {
                return failed(h, "request of " + std::to_string(size) +
                                     " not served by the heap as the model expects");
            }
            break;
        case MODEL_SLOTS:
            if (block == nullptr) {
                return failed(h, "request of " + std::to_string(size) + " failed, model serves it");
            }
            // The row is compared first on purpose. When no chunk owns the block, got.row is -1
            // and got.chunk is null, and the test stops before looking that chunk up.
            if (got.row != want.row || h.ordinal_of.at(got.chunk) != want.chunk ||
                got.first != want.first || got.slots != want.slots) {
                return failed(
                    h, "request of " + std::to_string(size) + " placed at row " +
                           std::to_string(got.row) + " chunk " +
                           std::to_string(got.chunk ? h.ordinal_of.at(got.chunk) : -1) + " slot " +
                           std::to_string(got.first) + " (" + std::to_string(got.slots) +
                           " slots), model row " + std::to_string(want.row) + " chunk " +
                           std::to_string(want.chunk) + " slot " + std::to_string(want.first) +
                           " (" + std::to_string(want.slots) + ")");
            }
            break;
    }
    if (block != nullptr) {
        live_block b{block, size, want.row, want.chunk, want.first, h.next_tag++};
        // Row -1 marks a heap block whatever row the model's answer carried. Its release then
        // skips the model, and the bad releases that aim at slots pass it over.
        if (want.path == MODEL_HEAP) b.row = -1;
        fill(b);
        h.live.push_back(b);
    }
    return compare(h, want.row, want.chunk);
}

const char* harness_release(model_harness& h, size_t live_index) {
    if (h.live.empty()) return nullptr;
    // This must be a copy, since the last live block is moved into its place next. The index
    // wraps, so any number will do: 7 with 5 live blocks picks entry 2. The pattern is read before
    // the release because the memory may not be touched afterwards.
    const live_block b = h.live[live_index % h.live.size()];
    h.live[live_index % h.live.size()] = h.live.back();
    h.live.pop_back();
    if (!intact(b))
        return failed(h, "pattern of a " + std::to_string(b.size) + "-byte block broken");

    const uint32_t before = random_source;
    model_release want;
    if (b.row >= 0) {
        const uint32_t offset = static_cast<uint32_t>(b.first * h.model.classes[b.row].slot_size);
        want = model_free(h.model, b.row, b.chunk, offset);
        // The model must free as many slots as the size rounds up to: 9 bytes in 4-byte slots is
        // (9 - 1) / 4 + 1 = 3. Size 0 is handled apart because 0 - 1 would wrap.
        if (!want.released ||
            want.slots !=
                static_cast<int32_t>(
                    b.size == 0 ? 0 : (b.size - 1) / h.model.classes[b.row].slot_size + 1)) {
            return failed(h, "model does not release a live block");
        }
    }
    h.view.release(b.address);
    if (draws_since(before, 4) != 0) return failed(h, "a release drew");
    if (const char* fault = track_chunks(h, b.row, -1, want.chunk_freed ? 1 : 0)) return fault;
    // Feeds the later bad releases. Blocks whose chunk is still in its ring go to released, for a
    // second release; those whose chunk went back go to stale. Heap blocks join neither, and each
    // list drops its oldest entry beyond 64.
    if (b.row >= 0 && !want.chunk_freed) h.released.push_back(b);
    if (h.released.size() > 64) h.released.erase(h.released.begin());
    if (b.row >= 0 && want.chunk_freed) h.stale.push_back(b);
    if (h.stale.size() > 64) h.stale.erase(h.stale.begin());
    return compare(h, b.row, b.chunk);
}

namespace {

// zb_free(address) must leave the allocator as it was and pass the address
// to the heap `to_heap` times (0 or 1).
const char* release_changes_nothing(model_harness& h, void* address, size_t to_heap,
                                    const char* kind) {
    // The snapshot spans every row, whereas the closing compare looks at no row outside a full
    // check. Without it, damage to a ring could go unnoticed until a later step.
    const allocator_image before = snapshot_of(h.view);
    const size_t bad_frees = test_heap_bad_frees();
    h.view.release(address);
    if (!(snapshot_of(h.view) == before)) {
        return failed(h, std::string("bad release (") + kind + ") changed the allocator");
    }
    if (test_heap_bad_frees() != bad_frees + to_heap) {
        return failed(h, std::string("bad release (") + kind +
                             (to_heap == 0 ? ") reached the process heap" : ") missed the heap"));
    }
    return compare(h, -1, -1);
}

// A header or status map byte is neither a block nor a heap block.
const char* bad_bookkeeping_release(model_harness& h, uint32_t pick, uint32_t detail) {
    std::vector<const zb_chunk*> chunks;
    for (int r = 0; r < h.view.rows; ++r) {
        for (const zb_chunk* c : ring_of(h.view.table[r]))
            chunks.push_back(c);
    }
    if (chunks.empty()) return nullptr;
    const zb_chunk* c = chunks[pick % chunks.size()];
    const auto bookkeeping = static_cast<uint32_t>(c->slots - reinterpret_cast<const uint8_t*>(c));
    // The header's first bytes (the block's own start) and the map's last
    // ones (just below the slots) are the likeliest mistakes: weigh them.
    const uint32_t offset = detail % 3 == 0   ? detail / 3 % 8
                            : detail % 3 == 1 ? bookkeeping - 1 - detail / 3 % 8
                                              : detail / 3 % bookkeeping;
    auto* address = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(c)) + offset;
    return release_changes_nothing(h, address, 0, "header or map");
}

// The last block of a chunk that went back: the index has forgotten the
// chunk, so the address goes to the heap, which the test heap counts as a
// bad free and ignores. Skipped when the heap has since handed that memory
// out again: a chunk or heap block there makes the address look live.
const char* stale_release(model_harness& h, uint32_t pick) {
    if (h.stale.empty()) return nullptr;
    const live_block& b = h.stale[pick % h.stale.size()];
    const auto a = reinterpret_cast<uintptr_t>(b.address);
    for (int r = 0; r < h.view.rows; ++r) {
        for (const zb_chunk* c : ring_of(h.view.table[r])) {
            // The subtraction is unsigned, so an address below the chunk wraps to a huge value and
            // one comparison covers both ends of the range. The heap blocks below are tested the
            // same way.
            if (a - reinterpret_cast<uintptr_t>(c) < h.view.classes[r].chunk_bytes) return nullptr;
        }
    }
    for (const live_block& l : h.live) {
        if (l.row < 0 && a - reinterpret_cast<uintptr_t>(l.address) < l.size) return nullptr;
    }
    return release_changes_nothing(h, b.address, 1, "chunk gone back");
}

}  // namespace

// Turns kind, pick and detail into a row, a chunk ordinal and a byte offset, and from those into
// an address. When no suitable target exists it returns null before compare, so the step is not
// counted. BAD_NULL keeps row at -1 and releases a null pointer.
const char* harness_bad_release(model_harness& h, bad_release_kind kind, uint32_t pick,
                                uint32_t detail) {
    uint8_t* address = nullptr;
    int row = -1;
    int ordinal = -1;
    uint32_t offset = 0;

    auto starts_live_block = [&](int r, int o, uint32_t off) {
        for (const live_block& b : h.live) {
            if (b.row == r && b.chunk == o &&
                static_cast<uint32_t>(b.first * h.model.classes[r].slot_size) == off) {
                return true;
            }
        }
        return false;
    };

    switch (kind) {
        case BAD_NULL:
        case BAD_BOOKKEEPING:
        case BAD_STALE:
        case BAD_KINDS:
            break;
        case BAD_TWICE: {
            if (h.released.empty()) return nullptr;
            const live_block& b = h.released[pick % h.released.size()];
            // Its chunk may have gone back to the heap since: not this kind.
            if (model_find(h.model, b.row, b.chunk) == nullptr) return nullptr;
            row = b.row;
            ordinal = b.chunk;
            offset = static_cast<uint32_t>(b.first * h.model.classes[row].slot_size);
            break;
        }
        case BAD_INSIDE:
        case BAD_OFF_BOUNDARY: {
            std::vector<const live_block*> pooled;
            for (const live_block& b : h.live) {
                const int32_t slots =
                    b.row < 0
                        ? 0
                        : static_cast<int32_t>((b.size - 1) / h.model.classes[b.row].slot_size + 1);
                if (b.row >= 0 && (kind == BAD_OFF_BOUNDARY || slots > 1)) pooled.push_back(&b);
            }
            if (pooled.empty()) return nullptr;
            const live_block& b = *pooled[pick % pooled.size()];
            const auto slot_size = static_cast<uint32_t>(h.model.classes[b.row].slot_size);
            const uint32_t slots = (b.size - 1) / slot_size + 1;
            row = b.row;
            ordinal = b.chunk;
            offset = static_cast<uint32_t>(b.first) * slot_size;
            // With 4-byte slots, a block at slot 3 starts at offset 12. For detail 5, BAD_INSIDE
            // on a 3-slot block adds (1 + 5 % 2) * 4 and gives 20, the start of its third slot;
            // BAD_OFF_BOUNDARY adds 1 + 5 % 3 and gives 15. Single-slot blocks were kept out of
            // BAD_INSIDE above, as the modulus would be 0.
            offset += kind == BAD_INSIDE ? (1 + detail % (slots - 1)) * slot_size
                                         : 1 + detail % (slot_size - 1);
            break;
        }
        case BAD_ANYWHERE: {
            std::vector<std::pair<int, int>> chunks;
            for (int r = 0; r < static_cast<int>(h.model.classes.size()); ++r) {
                for (const model_chunk& c : h.model.rings[r].chunks)
                    chunks.push_back({r, c.ordinal});
            }
            if (chunks.empty()) return nullptr;
            row = chunks[pick % chunks.size()].first;
            ordinal = chunks[pick % chunks.size()].second;
            const model_class& cls = h.model.classes[row];
            offset = detail % static_cast<uint32_t>(cls.slot_count * cls.slot_size);
            break;
        }
    }
    if (kind == BAD_BOOKKEEPING) {
        ++h.bad_tried[kind];
        return bad_bookkeeping_release(h, pick, detail);
    }
    if (kind == BAD_STALE) {
        ++h.bad_tried[kind];
        return stale_release(h, pick);
    }
    if (row >= 0) {
        // Freed slots may have been handed out again since, and BAD_ANYWHERE picks bytes blindly,
        // so the offset can be the start of a live block. An offset in the middle of one stays a
        // bad release and goes ahead.
        if (starts_live_block(row, ordinal, offset)) return nullptr;  // that is a real release
        const zb_chunk* c = chunk_of(h, row, ordinal);
        if (c == nullptr) return failed(h, "chunk " + std::to_string(ordinal) + " not found");
        address = c->slots + offset;
    }

    ++h.bad_tried[kind];
    const allocator_image before = snapshot_of(h.view);
    const size_t bad_frees = test_heap_bad_frees();
    if (row >= 0) {
        // The model is asked too and has to refuse the address; otherwise the two sides would part
        // here and later comparisons would mean nothing.
        const model_release want = model_free(h.model, row, ordinal, offset);
        if (want.released) return failed(h, "model releases at a bad address");
    }
    h.view.release(address);
    if (!(snapshot_of(h.view) == before)) {
        return failed(h, "bad release of kind " + std::to_string(kind) + " changed the allocator");
    }
    if (test_heap_bad_frees() != bad_frees) {
        return failed(h, "bad release reached the process heap");
    }
    return compare(h, -1, -1);
}

const char* harness_fail_next(model_harness& h, int count) {
    // Both sides get the same count, so the model can foretell which heap requests fail.
    test_heap_fail_next(count);
    h.model.heap_fail_next = count;
    return nullptr;
}

const char* harness_check(model_harness& h) {
    return compare(h, -1, -1);
}

const char* harness_finish(model_harness& h) {
    // All patterns are verified up front, while every block is still live, so damage is reported
    // before the drain changes anything.
    for (const live_block& b : h.live) {
        if (!intact(b)) return failed(h, "pattern of a live block broken");
    }
    // Each release is still compared with the model; the invariant checker
    // runs once at the end, since a drain of many blocks would rescan every
    // map for each.
    h.full_check_every = 1 << 30;
    while (!h.live.empty()) {
        // Taking the last entry makes the swap inside harness_release a move onto itself, so the
        // list simply shrinks from its end.
        if (const char* fault = harness_release(h, h.live.size() - 1)) return fault;
    }
    h.full_check_every = 1;
    if (const char* fault = compare(h, -1, -1)) return fault;
    // Failures still pending are cancelled first. The view's reset then gives back its own chunks
    // and allocator_reset those of the program's configuration, after which a heap block still
    // live was leaked.
    harness_fail_next(h, 0);
    h.view.reset();
    allocator_reset();
    if (test_heap_live_blocks() != 0) return failed(h, "heap blocks outlive the allocator");
    return nullptr;
}
