// The allocation trace file: a header, then one record per call, to the end
// of the file. Every integer after the magic and version is an unsigned
// LEB128 varint, so a record of a small block costs about a dozen bytes.
// Plain functions over caller-owned byte buffers: the writer never
// allocates, so the recorder can call it from inside malloc.
#pragma once

#include <cstddef>
#include <cstdint>

// Record kinds, as stored in the first byte of a record.
inline constexpr uint8_t TRACE_MALLOC = 1;
inline constexpr uint8_t TRACE_CALLOC = 2;   // size is count * size
inline constexpr uint8_t TRACE_REALLOC = 3;  // also reallocarray
inline constexpr uint8_t TRACE_FREE = 4;
inline constexpr uint8_t TRACE_POSIX_MEMALIGN = 5;
inline constexpr uint8_t TRACE_ALIGNED_ALLOC = 6;
inline constexpr uint8_t TRACE_MEMALIGN = 7;
inline constexpr uint8_t TRACE_VALLOC = 8;  // also pvalloc, its size rounded up to a page
inline constexpr uint8_t TRACE_KIND_LAST = TRACE_VALLOC;

// The kinds that store an alignment.
inline constexpr bool trace_kind_has_alignment(uint8_t kind) {
    return kind == TRACE_POSIX_MEMALIGN || kind == TRACE_ALIGNED_ALLOC || kind == TRACE_MEMALIGN;
}

// Header: the 4 magic bytes, the version as 2 bytes little-endian, then
// varints pid, parent pid, program name length, and the name's bytes.
inline constexpr uint8_t TRACE_MAGIC[4] = {'Z', 'B', 'T', 'R'};
inline constexpr uint16_t TRACE_VERSION = 1;
inline constexpr size_t TRACE_PROGRAM_MAX = 255;
inline constexpr size_t TRACE_VARINT_MAX = 10;
inline constexpr size_t TRACE_HEADER_MAX = 4 + 2 + 3 * TRACE_VARINT_MAX + TRACE_PROGRAM_MAX;
// Kind byte, thread, and at most three fields.
inline constexpr size_t TRACE_RECORD_MAX = 1 + 4 * TRACE_VARINT_MAX;

// One call as the program saw it. Fields a kind does not store read 0.
//   malloc, calloc, valloc:              size, block
//   realloc:                             old_block, size, block
//   free:                                block (its argument, 0 for free(NULL))
//   posix_memalign, aligned_alloc, memalign: alignment, size, block
// block is the call's result, 0 when the call failed.
struct trace_record {
    uint8_t kind;
    uint32_t thread;  // the kernel's thread id
    uint64_t size;
    uint64_t alignment;
    uint64_t old_block;
    uint64_t block;
};

struct trace_header {
    uint16_t version;
    uint64_t pid;
    uint64_t parent_pid;
    char program[TRACE_PROGRAM_MAX + 1];  // zero-terminated
};

// Writers: `out` holds at least TRACE_HEADER_MAX / TRACE_RECORD_MAX bytes.
// Return the bytes written. A program name longer than TRACE_PROGRAM_MAX is
// cut.
size_t trace_put_header(uint8_t* out, uint64_t pid, uint64_t parent_pid, const char* program);
size_t trace_put_record(uint8_t* out, const trace_record& record);

// Reader over a whole file in memory. On an error, `error` says what and
// `error_offset` is the byte where the header or record at fault begins.
struct trace_reader {
    const uint8_t* data;
    size_t size;
    size_t offset;
    const char* error;
    size_t error_offset;
};

inline constexpr int TRACE_READ_ERROR = -1;
inline constexpr int TRACE_READ_END = 0;
inline constexpr int TRACE_READ_RECORD = 1;

trace_reader trace_reader_over(const uint8_t* data, size_t size);

// Reads the header; false (and the error set) when it is missing or wrong.
bool trace_get_header(trace_reader* reader, trace_header* header);

// Reads the next record: TRACE_READ_RECORD, TRACE_READ_END at the end of the
// data, or TRACE_READ_ERROR with the error set.
int trace_get_record(trace_reader* reader, trace_record* record);

// The kind's name as the libc function ("malloc", ...); "?" when unknown.
const char* trace_kind_name(uint8_t kind);
