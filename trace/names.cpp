/*
 * Turns names made of arbitrary bytes into printable forms. The text and JSON writers walk the
 * bytes with the same UTF-8 check, which gives the length of a sound sequence or 0. Sound
 * sequences are copied whole; a byte that fails is escaped alone and the walk resumes at the next
 * byte. The check may look past the current byte, so its input must end in a zero.
 */
#include "trace/names.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

size_t trace_utf8_length(const unsigned char* s) {
    if (s[0] < 0x80) return 1;
    size_t n = 0;
    uint32_t code = 0;
    if ((s[0] & 0xE0) == 0xC0) {
        n = 2;
        code = s[0] & 0x1F;
    } else if ((s[0] & 0xF0) == 0xE0) {
        n = 3;
        code = s[0] & 0x0F;
    } else if ((s[0] & 0xF8) == 0xF0) {
        n = 4;
        code = s[0] & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // the terminating zero stops here too
        code = code << 6 | (s[i] & 0x3F);
    }
    static constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte sequence must
    // reach.
    if (code < SMALLEST[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

size_t trace_name_text_into(const char* text, size_t length, char* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    size_t at = 0;
    const auto* c = reinterpret_cast<const unsigned char*>(text);
    const auto* end = c + length;
    while (c < end) {
        const size_t n = trace_utf8_length(c);
        if (n == 0 || *c < 0x20 || *c == 0x7F || *c == '\\') {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = HEX[*c >> 4];
            out[at++] = HEX[*c & 15];
            ++c;
        } else {
            for (size_t i = 0; i < n; ++i)
                out[at++] = static_cast<char>(c[i]);
            c += n;
        }
    }
    return at;
}

std::string trace_name_text(const char* name) {
    const size_t length = std::strlen(name);
    // Four bytes out for one in is the worst case, a name that is escaped throughout; the resize
    // drops the unused rest.
    std::string out(4 * length, '\0');
    out.resize(trace_name_text_into(name, length, out.data()));
    return out;
}

std::string trace_name_json(const char* name) {
    std::string out = "\"";
    for (const auto* c = reinterpret_cast<const unsigned char*>(name); *c != 0;) {
        const size_t n = trace_utf8_length(c);
        char escape[8];
        if (n == 0) {
            // Only bytes from 0x80 up have n == 0, so the sum stays within DC80 to DCFF. The
            // escape takes six characters and a zero, which fits the buffer.
            std::snprintf(escape, sizeof escape, "\\u%04x", 0xDC00u + *c);
            out += escape;
            ++c;
            continue;
        }
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += static_cast<char>(*c);
        } else if (*c < 0x20 || *c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", *c);
            out += escape;
        } else {
            out.append(reinterpret_cast<const char*>(c), n);
        }
        c += n;
    }
    return out + "\"";
}
