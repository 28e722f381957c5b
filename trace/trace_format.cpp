/*
 * Decodes a trace held in memory by moving one offset forward through bytes the reader does not
 * own. The header has to be read first: it sets the version that limits the event kinds accepted,
 * and leaves the offset at the first event. The small helpers hand back only a message; the header
 * and event readers store it in the reader together with the offset to report.
 */
#include "trace/trace_format.h"

#include <cstring>

namespace {

// False when the data ends inside the varint or it does not fit 64 bits.
bool get_varint(trace_reader* reader, uint64_t* value, const char** error) {
    // Seven bits per byte, lowest group first: AC 02 gives 44, then 2 << 7 = 256, so 300. The
    // value is stored only on success.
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

// A length-prefixed name into `out` (max + 1 bytes, zero-terminated).
bool get_text(trace_reader* reader, char* out, size_t max, const char** error) {
    uint64_t length = 0;
    if (!get_varint(reader, &length, error)) return false;
    if (length > max) {
        *error = "name too long";
        return false;
    }
    // The offset never passes the size, so this subtraction cannot wrap.
    if (reader->size - reader->offset < length) {
        *error = "truncated header";
        return false;
    }
    std::memcpy(out, reader->data + reader->offset, length);
    out[length] = '\0';
    reader->offset += length;
    return true;
}

}  // namespace

trace_reader trace_reader_over(const uint8_t* data, size_t size) {
    return trace_reader{data, size, 0, nullptr, 0, 0};
}

bool trace_get_header(trace_reader* reader, trace_header* header) {
    *header = trace_header{};
    if (reader->size == 0) return fail(reader, 0, "empty file");
    if (reader->size < TRACE_VERSION_AT + TRACE_VERSION_BYTES ||
        std::memcmp(reader->data, TRACE_MAGIC, sizeof TRACE_MAGIC) != 0)
        return fail(reader, 0, "not a trace (wrong magic)");
    // Low byte first: 02 80 reads as 0x8002, which is version 2 with the cut mark.
    const auto field = static_cast<uint16_t>(reader->data[TRACE_VERSION_AT] |
                                             reader->data[TRACE_VERSION_AT + 1] << 8);
    header->cut = (field & TRACE_VERSION_CUT) != 0;
    header->version = static_cast<uint16_t>(field & ~TRACE_VERSION_CUT);
    if (header->version < TRACE_VERSION_OLDEST || header->version > TRACE_VERSION)
        return fail(reader, TRACE_VERSION_AT, "unsupported trace version");
    reader->version = header->version;
    reader->offset = TRACE_VERSION_AT + TRACE_VERSION_BYTES;
    const size_t fields = reader->offset;
    const char* error = nullptr;
    if (!get_varint(reader, &header->pid, &error) ||
        !get_varint(reader, &header->parent_pid, &error))
        return fail(reader, fields, "truncated header");
    // The first letter picks the message. A length that does not fit 64 bits also has an error
    // starting with n, so it too is reported as a name too long.
    if (!get_text(reader, header->program, TRACE_PROGRAM_MAX, &error))
        return fail(reader, fields, error[0] == 'n' ? "program name too long" : "truncated header");
    // A version 1 header ends here; the fork fields keep the empty values set at the top.
    if (header->version == 1) return true;
    if (!get_text(reader, header->fork_parent, TRACE_NAME_MAX, &error))
        return fail(reader, fields,
                    error[0] == 'n' ? "parent trace name too long" : "truncated header");
    if (!get_varint(reader, &header->fork_number, &error))
        return fail(reader, fields, "truncated header");
    // Forks are numbered from 1, so 0 stands for no origin and must come with an empty parent
    // name.
    if ((header->fork_parent[0] == '\0') != (header->fork_number == 0))
        return fail(reader, fields, "a fork origin without its parent or its number");
    return true;
}

int trace_get_event(trace_reader* reader, trace_event* event) {
    const size_t start = reader->offset;
    // The data may end only between events. Once a kind byte has been read, running out of bytes
    // is an error.
    if (start == reader->size) return TRACE_READ_END;
    *event = trace_event{};
    event->kind = reader->data[reader->offset++];
    const uint8_t last = reader->version == 1 ? TRACE_KIND_LAST_V1 : TRACE_KIND_LAST;
    if (event->kind == 0 || event->kind > last) {
        fail(reader, start, "unknown event kind");
        return TRACE_READ_ERROR;
    }
    const char* error = nullptr;
    uint64_t thread = 0;
    // The first failed read keeps its message, because ok stops the later ones. The field order
    // has to match trace_put_event.
    bool ok = get_varint(reader, &thread, &error);
    if (event->kind == TRACE_FORK) {
        if (ok) ok = get_varint(reader, &event->fork_number, &error);
    } else {
        if (ok && trace_kind_has_alignment(event->kind))
            ok = get_varint(reader, &event->alignment, &error);
        if (ok && event->kind == TRACE_REALLOC) ok = get_varint(reader, &event->old_block, &error);
        if (ok && event->kind != TRACE_FREE) ok = get_varint(reader, &event->size, &error);
        if (ok) ok = get_varint(reader, &event->block, &error);
    }
    if (ok && thread > UINT32_MAX) {
        error = "thread id does not fit 32 bits";
        ok = false;
    }
    if (!ok) {
        fail(reader, start, error);
        return TRACE_READ_ERROR;
    }
    event->thread = static_cast<uint32_t>(thread);
    return TRACE_READ_EVENT;
}

const char* trace_kind_name(uint8_t kind) {
    static const char* const names[] = {
        "?",        "malloc", "calloc", "realloc", "free", "posix_memalign", "aligned_alloc",
        "memalign", "valloc", "fork"};
    return kind <= TRACE_KIND_LAST ? names[kind] : names[0];
}
