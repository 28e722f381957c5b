/*
 * Builds terminated text in buffers the caller owns, cutting what does not fit, and sends the
 * process's one message from a stack buffer with a single write.
 */
#include "recorder/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb::recorder {

namespace {

bool said = false;

}  // namespace

void append_text(text* t, const char* s, size_t max) {
    // One byte stays free for the terminator; a room of 0 would wrap to a huge limit, so it must
    // be at least 1.
    for (size_t n = 0; s[n] != '\0' && n < max && t->at < t->room - 1; ++n)
        t->out[t->at++] = s[n];
    t->out[t->at] = '\0';
}

void append_digits(text* t, uint64_t value) {
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first, 407 as 7, 0, 4, and are copied backwards below; 0 still yields
    // one digit.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && t->at < t->room - 1)
        t->out[t->at++] = digits[--n];
    t->out[t->at] = '\0';
}

const char* error_text(int error) {
    const char* d = strerrordesc_np(error);
    return d != nullptr ? d : "unknown error";
}

void say(const char* what, const char* detail, const char* outcome) {
    if (said) return;
    said = true;
    char line[PATH_BYTES + 512];
    text t{line, 0, sizeof line};
    append_text(&t, "zb_recorder: ");
    append_text(&t, program_invocation_short_name);
    append_text(&t, " (pid ");
    append_digits(&t, static_cast<uint64_t>(getpid()));
    append_text(&t, "): ");
    append_text(&t, what);
    if (detail != nullptr) {
        append_text(&t, ": ");
        append_text(&t, detail);
    }
    append_text(&t, "; ");
    append_text(&t, outcome);
    append_text(&t, "\n");
    // A failed write would otherwise change the errno the caller sees.
    const int saved = errno;
    const ssize_t written = write(STDERR_FILENO, line, t.at);
    static_cast<void>(written);
    errno = saved;
}

}  // namespace zb::recorder
