/*
 * Runs one side of a replay in a forked child and brings its side_result back through a pipe. A
 * shared mapping holds the op reached, which outlives a child that dies before it can write. The
 * parent reads first and reaps second, and replaces an incomplete result with a fault drawn from
 * the exit status.
 */
#include "replay/replay.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "replay/loop.h"
#include "replay/proc_memory.h"

// The mapping must be made before the fork that is to share it; on success `fault` is left
// untouched.
void* replay_shared_pages(size_t bytes, const char* pass, side_result* fault) {
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) return shared;
    *fault = side_result{};
    std::snprintf(fault->fault, sizeof fault->fault, "out of memory for the %s", pass);
    fault->fault_op = NO_OP;
    fault->tool_out_of_memory = true;
    return nullptr;
}

side_result replay_side(side_kind side, const replay_plan& plan, const replay_options& options) {
    side_result result{};
    // Called for its remembered answer, which the child inherits and so need not read /proc/swaps
    // itself.
    proc_swap_is_on();
    int fds[2];
    // The child reports the op it has reached here, for when it dies.
    void* shared =
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe(fds) != 0) {
        std::snprintf(result.fault, sizeof result.fault, "cannot start the replay: %s",
                      std::strerror(errno));
        result.fault_op = NO_OP;
        return result;
    }
    // Set before the fork, so a death ahead of the first op names no op.
    auto* reached = static_cast<volatile uint64_t*>(shared);
    *reached = NO_OP;
    // Text still buffered here would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        replay_in_child(side, plan, options, &result, reached);
        const ssize_t written = write(fds[1], &result, sizeof result);
        // _exit runs none of the exit handlers inherited from the parent.
        _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    // While the parent held this end open, read would never report end of file after a child's
    // early death.
    close(fds[1]);
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&result);
    // The result may arrive in pieces, and a signal may interrupt a read.
    while (child > 0 && got < sizeof result) {
        const ssize_t n = read(fds[0], bytes + got, sizeof result - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (got != sizeof result) {
        result = side_result{};
        result.fault_op = *reached;
        if (child < 0)
            std::snprintf(result.fault, sizeof result.fault, "cannot fork: %s",
                          std::strerror(errno));
        else if (WIFSIGNALED(status))
            std::snprintf(result.fault, sizeof result.fault, "the replay died of signal %d (%s)",
                          WTERMSIG(status), strsignal(WTERMSIG(status)));
        else
            std::snprintf(result.fault, sizeof result.fault, "the replay ended with status %d",
                          WEXITSTATUS(status));
    }
    munmap(shared, sizeof(uint64_t));
    return result;
}
