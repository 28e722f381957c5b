// The program's descriptors are never touched: the trace is opened by its
// absolute path for each write of the buffer, checked to still be the trace
// file (device and inode), and closed again.
#include "recorder/trace_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zb::recorder {

char trace_dir[PATH_BYTES];
char trace_path[PATH_BYTES];
size_t trace_name_at = 0;
pid_t trace_owner = 0;
uint64_t forks_made = 0;
char fork_parent[TRACE_NAME_MAX + 1];
uint64_t fork_parent_number = 0;
bool write_through = false;
size_t buffer_fill = 0;
alignas(64) uint8_t buffer[BUFFER_BYTES];

namespace {

// The program's part of a file name: room is left for ".<pid>-<n>.zbt"
// within the file system's 255 bytes. The header keeps the whole name.
constexpr size_t NAME_PROGRAM_MAX = 200;
constexpr int TRACE_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;

dev_t trace_dev = 0;
ino_t trace_ino = 0;
// What the file holds: it ends on a whole event there.
uint64_t trace_bytes = 0;

// How writing the buffer out went, said by the process that owns the trace.
constexpr int WROTE = 0;
constexpr int OPEN_FAILED = 1;
constexpr int REPLACED = 2;
constexpr int WRITE_FAILED = 3;

struct outcome {
    int what;
    int error;  // errno, 0 when a write wrote nothing
};

// A file cut back to its last whole event is marked so in its header, by
// rewriting bytes it holds: no room is needed on a full disk or past the
// file-size limit. The descriptor is the recorder's alone, and a
// positioned write on an appending one would append.
void mark_cut(int fd) {
    uint8_t version[TRACE_VERSION_BYTES];
    trace_put_version(version, TRACE_VERSION, true);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
    const ssize_t n = pwrite(fd, version, sizeof version, TRACE_VERSION_AT);
    static_cast<void>(n);
}

// Writes the buffer to `fd`, which it checks to be the trace file (or takes
// as it, when `flags` created it). A write that fails leaves the file cut
// back to its last whole event and marked cut, so that the replay can use
// it and say so; a header that could not be written leaves it empty.
outcome write_to(int fd, int flags) {
    if (fd < 0) return {OPEN_FAILED, errno};
    struct stat info {};
    if (fstat(fd, &info) != 0) return {OPEN_FAILED, errno};
    if ((flags & O_CREAT) != 0) {
        trace_dev = info.st_dev;
        trace_ino = info.st_ino;
    } else if (info.st_dev != trace_dev || info.st_ino != trace_ino) {
        return {REPLACED, 0};
    }
    size_t done = 0;
    while (done < buffer_fill) {
        const ssize_t n = write(fd, buffer + done, buffer_fill - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const outcome failed{WRITE_FAILED, n < 0 ? errno : 0};
            const bool has_header = trace_bytes != 0;
            const auto whole =
                static_cast<off_t>(has_header ? trace_bytes + trace_whole_events(buffer, done) : 0);
            const int cut = ftruncate(fd, whole);
            static_cast<void>(cut);
            if (has_header) mark_cut(fd);
            return failed;
        }
        done += static_cast<size_t>(n);
    }
    return {WROTE, 0};
}

// When the program holds every number its limit allows, the buffer goes
// out from a helper that shares this memory but has a copy of the
// descriptor table, where it closes one of the copies for the trace. The
// program's own table, numbers and files are untouched; the helper makes
// no SIGCHLD, and this thread waits for it with every signal blocked.
alignas(64) unsigned char helper_stack[64 * 1024];
int helper_flags = 0;
int helper_numbers = 0;  // the soft limit: every number below it is in use
outcome helper_outcome{};

int helper(void*) {
    for (int fd = 0; fd < helper_numbers && close(fd) != 0; ++fd) {
    }
    helper_outcome = write_to(open(trace_path, helper_flags | TRACE_FLAGS, 0644), helper_flags);
    return 0;
}

outcome write_from_helper(int flags) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) return {OPEN_FAILED, EMFILE};
    helper_numbers = limit.rlim_cur < INT_MAX ? static_cast<int>(limit.rlim_cur) : INT_MAX;
    helper_flags = flags;
    helper_outcome = outcome{OPEN_FAILED, EMFILE};
    const pid_t child =
        clone(helper, helper_stack + sizeof helper_stack, CLONE_VM | CLONE_VFORK, nullptr);
    if (child < 0) return outcome{OPEN_FAILED, EMFILE};
    while (waitpid(child, nullptr, __WCLONE) < 0 && errno == EINTR) {
    }
    return helper_outcome;
}

// The trace's descriptor lives only while the recorder writes, so that the
// program's own are numbered and counted as they are unrecorded.
outcome write_out(int flags) {
    const int fd = open(trace_path, flags | TRACE_FLAGS, 0644);
    if (fd < 0 && errno == EMFILE) return write_from_helper(flags);
    const outcome result = write_to(fd, flags);
    if (fd >= 0) close(fd);
    return result;
}

bool is_pending(int signal) {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

// The SIGXFSZ a write beyond the file-size limit raised on this thread is
// the recorder's: taken here, never delivered to the program.
void take_own_xfsz() {
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    const timespec now{};
    while (sigtimedwait(&xfsz, nullptr, &now) == SIGXFSZ) {
    }
}

// Signals wait until the buffer and the count agree again: a handler that
// landed as a write returned, and exited, forked or wrote out, would see
// the bytes just written still counted as unwritten and write them twice.
outcome flush_with(int flags) {
    const int saved = errno;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    // Only a program that blocks SIGXFSZ can have one pending here: its own.
    const bool xfsz_before = sigismember(&before, SIGXFSZ) == 1 && is_pending(SIGXFSZ);
    const outcome result = write_out(flags);
    if (result.what == WRITE_FAILED && !xfsz_before) take_own_xfsz();
    if (result.what == WROTE) {
        trace_bytes += buffer_fill;
        buffer_fill = 0;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return result;
}

const char* error_of(const outcome& result) {
    return result.error != 0 ? error_text(result.error) : "nothing written";
}

}  // namespace

void stop_recording() {
    mode = MODE_PASS;
    buffer_fill = 0;
}

void flush_locked() {
    // A child made without fork() (vfork shares this memory; a raw clone
    // copies it) must neither write the parent's events nor empty its
    // buffer: the parent writes them.
    if (getpid() != trace_owner || mode != MODE_RECORD || buffer_fill == 0) return;
    const outcome result = flush_with(0);
    if (result.what == WROTE) return;
    if (result.what == OPEN_FAILED)
        say("cannot open the trace", error_of(result), "the rest of the trace is lost");
    else if (result.what == REPLACED)
        say("the trace file was replaced", trace_path, "the rest of the trace is lost");
    else
        say("cannot write the trace", error_of(result),
            "the program goes on unrecorded; the trace ends at its last whole event");
    stop_recording();
}

// <dir>/<program>.<pid>.zbt, or with a counter when an earlier image of the
// same pid (before an exec, or in another pid namespace) took it.
bool open_trace() {
    const char* program = program_invocation_short_name;
    const uint64_t pid = static_cast<uint64_t>(getpid());
    trace_owner = getpid();
    trace_bytes = 0;
    forks_made = 0;
    trace_header header{};
    header.pid = pid;
    header.parent_pid = static_cast<uint64_t>(getppid());
    text name{header.program, 0, sizeof header.program};
    append_text(&name, program);
    text parent{header.fork_parent, 0, sizeof header.fork_parent};
    append_text(&parent, fork_parent);
    header.fork_number = fork_parent_number;
    outcome result{};
    for (uint64_t attempt = 0;; ++attempt) {
        text t{trace_path, 0, sizeof trace_path};
        append_text(&t, trace_dir);
        append_text(&t, "/");
        trace_name_at = t.at;
        append_text(&t, program, NAME_PROGRAM_MAX);
        append_text(&t, ".");
        append_digits(&t, pid);
        if (attempt > 0) {
            append_text(&t, "-");
            append_digits(&t, attempt);
        }
        append_text(&t, ".zbt");
        buffer_fill = trace_put_header(buffer, header);
        result = flush_with(O_CREAT | O_EXCL);
        if (result.what != OPEN_FAILED || result.error != EEXIST) break;
    }
    if (result.what != WROTE) {
        buffer_fill = 0;
        say("cannot create a trace in ZB_TRACE_DIR", error_of(result),
            "the program runs unrecorded");
        return false;
    }
    mode = MODE_RECORD;
    return true;
}

}  // namespace zb::recorder
