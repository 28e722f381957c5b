// What --check writes into every block and looks for before it goes: eight-
// byte words of a tag and the offset, the tag different for every op.
#pragma once

#include <cstdint>
#include <cstring>

// Any odd multiplier makes the tags of different ops differ.
inline constexpr uint64_t TAG_MULTIPLIER = 0x9E3779B97F4A7C15ull;

inline uint64_t tag_of(uint32_t op) {
    return (uint64_t{op} + 1) * TAG_MULTIPLIER;
}

// The last word cut to the block's end.
inline void fill_pattern(void* block, uint32_t size, uint64_t tag) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (uint64_t at = 0; at < size; at += 8) {
        const uint64_t word = tag + at;
        std::memcpy(bytes + at, &word, size - at < 8 ? size - at : 8);
    }
}

// Offset of the first byte of the first `size` bytes that differs from the
// pattern, or -1.
inline int64_t pattern_mismatch(const void* block, uint32_t size, uint64_t tag) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (uint64_t at = 0; at < size; at += 8) {
        const uint64_t word = tag + at;
        const uint64_t n = size - at < 8 ? size - at : 8;
        if (std::memcmp(bytes + at, &word, n) != 0) {
            const auto* expected = reinterpret_cast<const unsigned char*>(&word);
            uint64_t i = 0;
            while (bytes[at + i] == expected[i])
                ++i;
            return at + i;
        }
    }
    return -1;
}

inline int64_t zero_mismatch(const void* block, uint32_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (uint64_t at = 0; at < size; ++at)
        if (bytes[at] != 0) return at;
    return -1;
}
