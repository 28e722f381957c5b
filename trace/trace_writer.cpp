// The writer half of trace/trace_format.h, a library of its own: the
// preloaded recorder links it, so it is never instrumented.
#include <cstring>

#include "trace/trace_format.h"

namespace {

// Writes the low seven bits first and sets the high bit on bytes that have a successor: 300
// becomes AC 02. A 64-bit value takes at most ten bytes.
size_t put_varint(uint8_t* out, uint64_t value) {
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// The length is measured first because it precedes the bytes. The loop may read text[max], so a
// longer text needs max + 1 readable bytes, as the header's arrays have.
size_t put_text(uint8_t* out, const char* text, size_t max) {
    size_t length = 0;
    while (text[length] != '\0' && length < max)
        ++length;
    const size_t n = put_varint(out, length);
    std::memcpy(out + n, text, length);
    return n + length;
}

}  // namespace

// Writes the current layout whatever header.version says, fork fields included.
size_t trace_put_header(uint8_t* out, const trace_header& header) {
    size_t n = 0;
    std::memcpy(out, TRACE_MAGIC, sizeof TRACE_MAGIC);
    n += sizeof TRACE_MAGIC;
    trace_put_version(out + n, TRACE_VERSION, header.cut);
    n += TRACE_VERSION_BYTES;
    n += put_varint(out + n, header.pid);
    n += put_varint(out + n, header.parent_pid);
    n += put_text(out + n, header.program, TRACE_PROGRAM_MAX);
    n += put_text(out + n, header.fork_parent, TRACE_NAME_MAX);
    n += put_varint(out + n, header.fork_number);
    return n;
}

void trace_put_version(uint8_t* out, uint16_t version, bool cut) {
    const auto field = static_cast<uint16_t>(cut ? version | TRACE_VERSION_CUT : version);
    out[0] = static_cast<uint8_t>(field & 0xFF);
    out[1] = static_cast<uint8_t>(field >> 8);
}

size_t trace_put_event(uint8_t* out, const trace_event& event) {
    size_t n = 0;
    out[n++] = event.kind;
    n += put_varint(out + n, event.thread);
    // A fork stores no size or block, only its number after the thread.
    if (event.kind == TRACE_FORK) return n + put_varint(out + n, event.fork_number);
    if (trace_kind_has_alignment(event.kind)) n += put_varint(out + n, event.alignment);
    if (event.kind == TRACE_REALLOC) n += put_varint(out + n, event.old_block);
    if (event.kind != TRACE_FREE) n += put_varint(out + n, event.size);
    n += put_varint(out + n, event.block);
    return n;
}

// Expects data to start at an event, not at the header. Varints are counted by their last bytes,
// those with the high bit clear, without decoding them: a free needs 2, a malloc 3, a realloc 4.
size_t trace_whole_events(const uint8_t* data, size_t size) {
    size_t whole = 0;
    size_t at = 0;
    while (at < size) {
        const uint8_t kind = data[at++];
        // The thread, then the fields trace_put_event writes for the kind.
        size_t varints = 2;
        if (kind != TRACE_FORK) {
            varints += trace_kind_has_alignment(kind) ? 1 : 0;
            varints += kind == TRACE_REALLOC ? 1 : 0;
            varints += kind != TRACE_FREE ? 1 : 0;
        }
        for (; varints > 0 && at < size; ++at)
            varints -= (data[at] & 0x80) == 0 ? 1 : 0;
        // The data ended inside this event, so the result stays at the end of the one before.
        if (varints > 0) break;
        whole = at;
    }
    return whole;
}
