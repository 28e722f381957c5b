// The allocation trace file: a header, then one event per call (and one per
// fork), to the end of the file. Every integer after the magic and version
// is an unsigned LEB128 varint, so the event of a small block costs about a
// dozen bytes. Plain functions over caller-owned byte buffers: the writer
// never allocates, so the recorder can call it from inside malloc. The
// format is described for users in docs/traces.md.
#pragma once

#include <cstddef>
#include <cstdint>

// Event kinds, as stored in the first byte of an event. Version 1 files
// hold kinds 1 to 8 only.
enum trace_kind : uint8_t {
    TRACE_MALLOC = 1,
    TRACE_CALLOC = 2,   // size is count * size
    TRACE_REALLOC = 3,  // also reallocarray
    TRACE_FREE = 4,
    TRACE_POSIX_MEMALIGN = 5,
    TRACE_ALIGNED_ALLOC = 6,
    TRACE_MEMALIGN = 7,
    TRACE_VALLOC = 8,  // also pvalloc, its size rounded up to a page
    TRACE_FORK = 9,    // version 2: the process forked here
};
inline constexpr uint8_t TRACE_KIND_LAST_V1 = TRACE_VALLOC;
inline constexpr uint8_t TRACE_KIND_LAST = TRACE_FORK;

// The kinds that store an alignment.
inline constexpr bool trace_kind_has_alignment(uint8_t kind) {
    return kind == TRACE_POSIX_MEMALIGN || kind == TRACE_ALIGNED_ALLOC || kind == TRACE_MEMALIGN;
}

// Header: the 4 magic bytes, the version as 2 bytes little-endian, then
// varints pid, parent pid, program name length, and the name's bytes.
// The version's high bit marks a trace that the recorder cut short.
// Version 2 adds the fork origin: the length and bytes of the file name of
// the parent's trace and the parent's fork number (both empty, 0 and 0,
// when the process did not start as a fork of a recorded process).
inline constexpr uint8_t TRACE_MAGIC[4] = {'Z', 'B', 'T', 'R'};
inline constexpr uint16_t TRACE_VERSION = 2;
inline constexpr uint16_t TRACE_VERSION_OLDEST = 1;
// Set in the version field when a write of the trace failed (a full disk,
// the file-size limit): the file was cut back to its last whole event and
// the program went on unrecorded. The recorder sets it by rewriting the
// version's two bytes in place, which needs no room the file has not got.
inline constexpr uint16_t TRACE_VERSION_CUT = 0x8000;
inline constexpr size_t TRACE_VERSION_AT = sizeof TRACE_MAGIC;
inline constexpr size_t TRACE_VERSION_BYTES = 2;
// What the tools say of a trace marked cut.
inline constexpr const char* TRACE_CUT_NOTE =
    "cut short by the recorder (a write of the trace failed): its program went on unrecorded "
    "after the last event";
inline constexpr size_t TRACE_PROGRAM_MAX = 255;
inline constexpr size_t TRACE_NAME_MAX = 255;  // the parent trace's file name
inline constexpr size_t TRACE_VARINT_MAX = 10;
inline constexpr size_t TRACE_HEADER_MAX =
    4 + 2 + 5 * TRACE_VARINT_MAX + TRACE_PROGRAM_MAX + TRACE_NAME_MAX;
// Kind byte, thread, and at most three fields.
inline constexpr size_t TRACE_EVENT_MAX = 1 + 4 * TRACE_VARINT_MAX;

// One call as the program saw it, or a fork. Fields a kind does not store
// read 0.
//   malloc, calloc, valloc:              size, block
//   realloc:                             old_block, size, block
//   free:                                block (its argument, 0 for free(NULL))
//   posix_memalign, aligned_alloc, memalign: alignment, size, block
//   fork:                                fork_number (1 for the process's first)
// block is the call's result, 0 when the call failed.
struct trace_event {
    uint8_t kind;
    uint32_t thread;  // the kernel's thread id
    uint64_t size;
    uint64_t alignment;
    uint64_t old_block;
    uint64_t block;
    uint64_t fork_number;
};

struct trace_header {
    uint16_t version;  // without the cut mark
    bool cut;          // the recorder cut the trace short; its program went on
    uint64_t pid;
    uint64_t parent_pid;
    char program[TRACE_PROGRAM_MAX + 1];  // zero-terminated
    // A fork child's origin: its parent's trace (a file name in the same
    // folder) and the parent's fork event of that number. Empty and 0
    // otherwise, and always in version 1.
    char fork_parent[TRACE_NAME_MAX + 1];
    uint64_t fork_number;
};

// Writers: `out` holds at least TRACE_HEADER_MAX / TRACE_EVENT_MAX bytes.
// Return the bytes written, always in the current version (marked cut
// when header.cut is set). A program or parent name longer than its
// maximum is cut.
size_t trace_put_header(uint8_t* out, const trace_header& header);
// The version field's TRACE_VERSION_BYTES bytes, with the mark when `cut`.
void trace_put_version(uint8_t* out, uint16_t version, bool cut);
size_t trace_put_event(uint8_t* out, const trace_event& event);
// The bytes of the whole events that `data` starts with: where a file cut
// short may end and still be read to its end.
size_t trace_whole_events(const uint8_t* data, size_t size);

// Reader over a whole file in memory. On an error, `error` says what and
// `error_offset` is the byte where the header or event at fault begins.
struct trace_reader {
    const uint8_t* data;
    size_t size;
    size_t offset;
    const char* error;
    size_t error_offset;
    uint16_t version;  // set by trace_get_header
};

inline constexpr int TRACE_READ_ERROR = -1;
inline constexpr int TRACE_READ_END = 0;
inline constexpr int TRACE_READ_EVENT = 1;

trace_reader trace_reader_over(const uint8_t* data, size_t size);

// Reads the header of either version, marked cut or not; false (and the
// error set) when it is missing or wrong.
bool trace_get_header(trace_reader* reader, trace_header* header);

// Reads the next event: TRACE_READ_EVENT, TRACE_READ_END at the end of the
// data, or TRACE_READ_ERROR with the error set.
int trace_get_event(trace_reader* reader, trace_event* event);

// The kind's name as the libc function ("malloc", ...) or "fork"; "?" when
// unknown.
const char* trace_kind_name(uint8_t kind);
