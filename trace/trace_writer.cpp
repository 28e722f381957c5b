// The writer half of trace/trace_format.h, a library of its own: the
// preloaded recorder links it, so it is never instrumented.
#include <cstring>

#include "trace/trace_format.h"

namespace {

size_t put_varint(uint8_t* out, uint64_t value) {
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

}  // namespace

size_t trace_put_header(uint8_t* out, uint64_t pid, uint64_t parent_pid, const char* program) {
    size_t n = 0;
    std::memcpy(out, TRACE_MAGIC, sizeof TRACE_MAGIC);
    n += sizeof TRACE_MAGIC;
    out[n++] = static_cast<uint8_t>(TRACE_VERSION & 0xFF);
    out[n++] = static_cast<uint8_t>(TRACE_VERSION >> 8);
    n += put_varint(out + n, pid);
    n += put_varint(out + n, parent_pid);
    size_t length = 0;
    while (program[length] != '\0' && length < TRACE_PROGRAM_MAX)
        ++length;
    n += put_varint(out + n, length);
    std::memcpy(out + n, program, length);
    return n + length;
}

size_t trace_put_record(uint8_t* out, const trace_record& record) {
    size_t n = 0;
    out[n++] = record.kind;
    n += put_varint(out + n, record.thread);
    if (trace_kind_has_alignment(record.kind)) n += put_varint(out + n, record.alignment);
    if (record.kind == TRACE_REALLOC) n += put_varint(out + n, record.old_block);
    if (record.kind != TRACE_FREE) n += put_varint(out + n, record.size);
    n += put_varint(out + n, record.block);
    return n;
}
