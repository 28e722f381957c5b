/*
 * Forks a child that runs the benchmark's passes through recording wrappers around zb_alloc and
 * sends the finished trace down a pipe. The parent collects it and has plan_trace turn it into a
 * plan, with its own allocator left out of the run.
 */
#include "replay/program_workload.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "allocator/zb_alloc.h"
#include "bench/run.h"
#include "trace/trace_format.h"

namespace {

// The child's trace of the requests, the blocks named by their addresses.
std::vector<uint8_t> recorded;

void record(uint8_t kind, uint32_t size, const void* block) {
    uint8_t bytes[TRACE_EVENT_MAX];
    const size_t n = trace_put_event(
        bytes, trace_event{kind, 1, size, 0, 0, reinterpret_cast<uintptr_t>(block), 0});
    recorded.insert(recorded.end(), bytes, bytes + n);
}

void* recorded_alloc(uint32_t size) {
    void* block = zb_alloc(size);
    record(TRACE_MALLOC, size, block);
    return block;
}

void recorded_free(void* block) {
    record(TRACE_FREE, 0, block);
    zb_free(block);
}

// In the child: the program's passes, their reports thrown away, and the
// trace written to `fd`.
bool record_program(int fd) {
    uint8_t header[TRACE_HEADER_MAX];
    trace_header h{};
    std::snprintf(h.program, sizeof h.program, "zolbin_bench");
    recorded.assign(header, header + trace_put_header(header, h));
    FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet == nullptr) return false;
    constexpr allocator_pair RECORDING{recorded_alloc, recorded_free};
    for (const bench_pass& pass : BENCH_PASSES) {
        pass.generate(quiet);
        phase_mixed(RECORDING);
        phase_final_release(RECORDING);
    }
    std::fclose(quiet);
    // A write may take fewer bytes than offered, so the loop resumes where the last one stopped.
    for (size_t at = 0; at < recorded.size();) {
        const ssize_t n = write(fd, recorded.data() + at, recorded.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool program_plan(replay_plan* plan, const char** why) {
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "cannot run the program's workload: no pipe";
        return false;
    }
    // Emptied before the fork, so the child starts without a copy of pending output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        _exit(record_program(fds[1]) ? 0 : 1);
    }
    // With this end still open in the parent, the read loop would never see the end of the data.
    close(fds[1]);
    std::vector<uint8_t> trace;
    uint8_t buffer[65536];
    // The pipe is drained before waitpid: a child with more to write than the pipe holds would
    // block while the parent waited for it.
    while (child > 0) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        trace.insert(trace.end(), buffer, buffer + n);
    }
    close(fds[0]);
    int status = 0;
    // A failed fork skips the loop and ends here too. A child that did not exit with 0 may have
    // sent only part of its trace, so the bytes are dropped.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        *why = "cannot run the program's workload";
        return false;
    }
    plan_error error{};
    if (!plan_trace(trace.data(), trace.size(), plan_origin{nullptr, false}, plan, &error)) {
        *why = error.what;
        return false;
    }
    return true;
}
