// How a trace's names (a program, a file) are shown. They are bytes, not
// text: a recorded program may be called anything, newlines included.
#pragma once

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence at `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t trace_utf8_length(const unsigned char* s);

// A name as a line of text: control bytes, backslashes and bytes that are
// not UTF-8 as \xNN, so that nothing of it is lost, it never splits its
// line, and nothing reaches the terminal raw.
std::string trace_name_text(const char* name);

// The same into `out`, which has room for 4 * length bytes; `text` ends in
// a zero at `length`. Returns the bytes written. Allocates nothing, for the
// messages said when memory has run out.
size_t trace_name_text_into(const char* text, size_t length, char* out);

// A name as a JSON string, quotes included: valid JSON for any bytes, with
// well-formed UTF-8 as it is, control bytes escaped, and every other byte
// as a lone low surrogate (\udc80 to \udcff), so that a reader gets the
// byte back (Python's surrogateescape) and never mistakes it for the
// character of that number.
std::string trace_name_json(const char* name);
