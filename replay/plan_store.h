// The planner's own memory: every table in pages from the pages seam, given
// back when planning ends. The sides fork from this process, and a heap full
// of the planner's freed blocks would already be resident there, hiding
// part of each side's growth.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/address_table.h"
#include "platform/pages.h"

namespace zb::replay {

inline constexpr size_t NOT_FOUND = zb::TABLE_NOT_FOUND;
inline constexpr size_t FIRST_SLOTS = size_t{1} << 12;

inline void* map_bytes(size_t bytes) {
    return zb::platform_pages_alloc(bytes);
}

inline void unmap(void* data, size_t bytes) {
    if (data != nullptr && bytes != 0) zb::platform_pages_free(data, bytes);
}

// Grows a mapped array of `element` bytes each to hold one more.
inline bool grow(void** data, size_t* capacity, size_t count, size_t element) {
    if (count < *capacity) return true;
    const size_t grown = *capacity == 0 ? FIRST_SLOTS : 2 * *capacity;
    void* p = *data == nullptr
                  ? map_bytes(grown * element)
                  : zb::platform_pages_grow(*data, *capacity * element, grown * element);
    if (p == nullptr) return false;
    *data = p;
    *capacity = grown;
    return true;
}

template <class T>
bool push(T** data, size_t* count, size_t* capacity, const T& value) {
    void* d = *data;
    if (!grow(&d, capacity, *count, sizeof(T))) return false;
    *data = static_cast<T*>(d);
    (*data)[(*count)++] = value;
    return true;
}

// Live blocks by recorded address, address 0 marking an empty slot (a null
// result is never live).
struct live_entry {
    uint64_t address;
    uint32_t number;
    uint32_t size;
};

struct live_traits {
    using entry = live_entry;
    static bool empty(const live_entry& e) { return e.address == 0; }
    static uint64_t key(const live_entry& e) { return e.address; }
};
using live_table = zb::address_table<live_traits>;

// The distinct thread ids of a trace: four bytes a slot, at most half full,
// so at most 16 bytes a distinct id (24 while the set doubles) whatever the
// ids are. Id 0 cannot mark a slot empty and is kept apart.
struct thread_entry {
    uint32_t id;
};

struct thread_traits {
    using entry = thread_entry;
    static bool empty(const thread_entry& e) { return e.id == 0; }
    static uint64_t key(const thread_entry& e) { return e.id; }
};

struct thread_set {
    zb::address_table<thread_traits> ids;
    bool zero;
};

inline constexpr size_t THREAD_FIRST_SLOTS = size_t{1} << 10;

inline bool thread_add(thread_set* s, uint32_t id) {
    if (id == 0) {
        s->zero = true;
        return true;
    }
    if (s->ids.slots == nullptr && !table_make(&s->ids, THREAD_FIRST_SLOTS)) return false;
    if (table_find(s->ids, id) != NOT_FOUND) return true;
    return table_insert(&s->ids, thread_entry{id});
}

inline uint32_t thread_count(const thread_set& s) {
    return static_cast<uint32_t>(s.ids.count + (s.zero ? 1 : 0));
}

inline void thread_set_free(thread_set* s) {
    table_free(&s->ids);
}

}  // namespace zb::replay
