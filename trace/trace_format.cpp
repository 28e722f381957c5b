#include "trace/trace_format.h"

#include <cstring>

namespace {

// False when the data ends inside the varint or it does not fit 64 bits.
bool get_varint(trace_reader* reader, uint64_t* value, const char** error) {
    uint64_t result = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (reader->offset == reader->size) {
            *error = "truncated record";
            return false;
        }
        const uint8_t byte = reader->data[reader->offset++];
        const uint64_t bits = byte & 0x7F;
        // The tenth byte carries bit 63 only.
        if (shift == 63 && bits > 1) break;
        result |= bits << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    *error = "number does not fit 64 bits";
    return false;
}

bool fail(trace_reader* reader, size_t at, const char* error) {
    reader->error = error;
    reader->error_offset = at;
    return false;
}

}  // namespace

trace_reader trace_reader_over(const uint8_t* data, size_t size) {
    return trace_reader{data, size, 0, nullptr, 0};
}

bool trace_get_header(trace_reader* reader, trace_header* header) {
    if (reader->size == 0) return fail(reader, 0, "empty file");
    if (reader->size < sizeof TRACE_MAGIC + 2 ||
        std::memcmp(reader->data, TRACE_MAGIC, sizeof TRACE_MAGIC) != 0)
        return fail(reader, 0, "not a trace (wrong magic)");
    header->version = static_cast<uint16_t>(reader->data[4] | reader->data[5] << 8);
    if (header->version != TRACE_VERSION) return fail(reader, 4, "unsupported trace version");
    reader->offset = sizeof TRACE_MAGIC + 2;
    const size_t fields = reader->offset;
    const char* error = nullptr;
    uint64_t length = 0;
    if (!get_varint(reader, &header->pid, &error) ||
        !get_varint(reader, &header->parent_pid, &error) || !get_varint(reader, &length, &error))
        return fail(reader, fields, "truncated header");
    if (length > TRACE_PROGRAM_MAX) return fail(reader, fields, "program name too long");
    if (reader->size - reader->offset < length) return fail(reader, fields, "truncated header");
    std::memcpy(header->program, reader->data + reader->offset, length);
    header->program[length] = '\0';
    reader->offset += length;
    return true;
}

int trace_get_record(trace_reader* reader, trace_record* record) {
    const size_t start = reader->offset;
    if (start == reader->size) return TRACE_READ_END;
    *record = trace_record{};
    record->kind = reader->data[reader->offset++];
    if (record->kind == 0 || record->kind > TRACE_KIND_LAST) {
        fail(reader, start, "unknown record kind");
        return TRACE_READ_ERROR;
    }
    const char* error = nullptr;
    uint64_t thread = 0;
    bool ok = get_varint(reader, &thread, &error);
    if (ok && trace_kind_has_alignment(record->kind))
        ok = get_varint(reader, &record->alignment, &error);
    if (ok && record->kind == TRACE_REALLOC) ok = get_varint(reader, &record->old_block, &error);
    if (ok && record->kind != TRACE_FREE) ok = get_varint(reader, &record->size, &error);
    if (ok) ok = get_varint(reader, &record->block, &error);
    if (ok && thread > UINT32_MAX) {
        error = "thread id does not fit 32 bits";
        ok = false;
    }
    if (!ok) {
        fail(reader, start, error);
        return TRACE_READ_ERROR;
    }
    record->thread = static_cast<uint32_t>(thread);
    return TRACE_READ_RECORD;
}

const char* trace_kind_name(uint8_t kind) {
    static const char* const names[] = {"?",     "malloc",         "calloc",        "realloc",
                                        "free",  "posix_memalign", "aligned_alloc", "memalign",
                                        "valloc"};
    return kind <= TRACE_KIND_LAST ? names[kind] : names[0];
}
