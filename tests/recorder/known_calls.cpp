// A program of known allocation calls for the recorder's test. Each of the
// main thread, two threads and a forked child (which leaves with _exit)
// makes the same list of calls between two marker requests, then prints one
// line per call: "pid thread kind alignment old size block". Nothing between
// the markers allocates on its own: results go to a fixed array first.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "tests/recorder/known_calls.h"

namespace {

struct call {
    const char* kind;
    uint64_t alignment;
    uint64_t old;
    uint64_t size;
    uint64_t block;
};

struct call_log {
    call calls[32];
    int count;
    uint32_t thread;
};

// Read through volatiles so that the compiler neither folds the calls (it
// turns realloc(NULL, n) into malloc(n) and drops free(NULL)) nor warns
// about the impossible request.
volatile size_t huge_size = SIZE_MAX;
void* volatile null_block = nullptr;

// The markers are kept (never freed), so that no release follows them.
void* volatile marker_block = nullptr;

// Addresses are taken as numbers before any call that could end the
// block's life.
uint64_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

void note(call_log* log, const char* kind, uint64_t alignment, uint64_t old, uint64_t size,
          uint64_t block) {
    log->calls[log->count++] = call{kind, alignment, old, size, block};
}

void make_calls(call_log* log) {
    log->thread = static_cast<uint32_t>(syscall(SYS_gettid));
    marker_block = std::malloc(KNOWN_CALLS_BEGIN);

    void* a = std::malloc(100);
    const uint64_t a_at = address(a);
    note(log, "malloc", 0, 0, 100, a_at);
    void* b = std::calloc(10, 30);
    note(log, "calloc", 0, 0, 300, address(b));
    void* c = std::realloc(a, 5000);
    note(log, "realloc", 0, a_at, 5000, address(c));
    void* d = nullptr;
    if (posix_memalign(&d, 64, 200) != 0) d = nullptr;
    note(log, "posix_memalign", 64, 0, 200, address(d));
    void* e = aligned_alloc(256, 512);
    note(log, "aligned_alloc", 256, 0, 512, address(e));
    void* f = memalign(128, 1000);
    note(log, "memalign", 128, 0, 1000, address(f));
    void* g = valloc(3000);
    note(log, "valloc", 0, 0, 3000, address(g));
    void* h = ::operator new(40);
    note(log, "malloc", 0, 0, 40, address(h));
    void* failed = std::malloc(huge_size);
    note(log, "malloc", 0, 0, huge_size, address(failed));
    void* i = std::realloc(null_block, 64);
    const uint64_t i_at = address(i);
    note(log, "realloc", 0, 0, 64, i_at);
    void* released = std::realloc(i, 0);  // glibc: releases i, returns null
    note(log, "realloc", 0, i_at, 0, address(released));

    std::free(null_block);
    note(log, "free", 0, 0, 0, 0);
    for (void* p : {b, c, d, e, f, g}) {
        const uint64_t at = address(p);
        std::free(p);
        note(log, "free", 0, 0, 0, at);
    }
    const uint64_t h_at = address(h);
    ::operator delete(h);
    note(log, "free", 0, 0, 0, h_at);

    marker_block = std::malloc(KNOWN_CALLS_END);
}

// snprintf and write: a child leaving with _exit must not leave its lines
// in a stdio buffer.
void print_log(const call_log& log) {
    char line[256];
    for (int n = 0; n < log.count; ++n) {
        const call& c = log.calls[n];
        const int length = std::snprintf(
            line, sizeof line, "%ld %u %s %llu %llu %llu %llu\n", static_cast<long>(getpid()),
            log.thread, c.kind, static_cast<unsigned long long>(c.alignment),
            static_cast<unsigned long long>(c.old), static_cast<unsigned long long>(c.size),
            static_cast<unsigned long long>(c.block));
        if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) std::abort();
    }
}

call_log logs[4];

}  // namespace

int main() {
    make_calls(&logs[0]);
    std::thread first(make_calls, &logs[1]);
    std::thread second(make_calls, &logs[2]);
    first.join();
    second.join();
    print_log(logs[0]);
    print_log(logs[1]);
    print_log(logs[2]);

    const pid_t child = fork();
    if (child == 0) {
        make_calls(&logs[3]);
        print_log(logs[3]);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
