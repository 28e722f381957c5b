// The program's descriptors are never touched: the trace's own descriptor
// sits high, and before every write it is checked to still be the trace
// file (device and inode); when the program has closed or replaced that
// number, the file is opened again by its absolute path, and the number the
// program now owns is left alone.
#include "recorder/trace_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb::recorder {

char trace_dir[PATH_BYTES];
char trace_path[PATH_BYTES];
size_t trace_name_at = 0;
int trace_fd = -1;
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
// The trace's descriptor is moved this far below the soft limit, away from
// the low numbers a program opens, dup2s onto and expects free.
// Not above select's limit, and never so high that the kernel grows the
// process's descriptor table for it.
constexpr int DESCRIPTOR_HEADROOM = 64;
constexpr rlim_t DESCRIPTOR_CEILING = 1024;

dev_t trace_dev = 0;
ino_t trace_ino = 0;

// Our own descriptor, moved high; the low one it came as is closed.
int move_high(int fd) {
    rlimit limit{};
    int floor = DESCRIPTOR_CEILING - DESCRIPTOR_HEADROOM;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < DESCRIPTOR_CEILING)
        floor = limit.rlim_cur > DESCRIPTOR_HEADROOM + 3
                    ? static_cast<int>(limit.rlim_cur) - DESCRIPTOR_HEADROOM
                    : 3;
    if (fd >= floor) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (high < 0) return fd;
    close(fd);
    return high;
}

// The trace file again, by its path, when the program took its number.
bool reopen_trace() {
    const int fd = open(trace_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        say("cannot reopen the trace", error_text(errno), "the rest of the trace is lost");
        return false;
    }
    const int high = move_high(fd);
    if (!is_trace(high)) {
        close(high);
        say("the trace file was replaced", trace_path, "the rest of the trace is lost");
        return false;
    }
    trace_fd = high;
    return true;
}

}  // namespace

bool is_trace(int fd) {
    struct stat info {};
    return fd >= 0 && fstat(fd, &info) == 0 && info.st_dev == trace_dev && info.st_ino == trace_ino;
}

void stop_recording() {
    mode = MODE_PASS;
    buffer_fill = 0;
    trace_fd = -1;
}

// Keeps what could not be written. Signals wait until the buffer and the
// count agree again: a handler that landed as a write returned, and exited,
// forked or wrote out, would see the bytes just written still counted as
// unwritten and write them twice.
void flush_locked() {
    // A child made without fork() (vfork shares this memory; a raw clone
    // copies it) must neither write the parent's events nor empty its
    // buffer: the parent writes them.
    if (getpid() != trace_owner) return;
    const int saved = errno;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    size_t done = 0;
    bool reopened = false;
    while (done < buffer_fill && mode == MODE_RECORD) {
        if (!is_trace(trace_fd)) {
            // Closed or replaced by the program: that number is theirs now.
            trace_fd = -1;
            if (reopened || !reopen_trace()) {
                stop_recording();
                break;
            }
            reopened = true;
        }
        const ssize_t n = write(trace_fd, buffer + done, buffer_fill - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EBADF && !reopened) continue;
        if (n <= 0) {
            say("cannot write the trace", n < 0 ? error_text(errno) : "nothing written",
                "the rest of the trace is lost");
            stop_recording();
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == buffer_fill) {
        buffer_fill = 0;
    } else if (done > 0) {
        std::memmove(buffer, buffer + done, buffer_fill - done);
        buffer_fill -= done;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}

// <dir>/<program>.<pid>.zbt, or with a counter when an earlier image of the
// same pid (before an exec) took it.
bool open_trace() {
    const char* program = program_invocation_short_name;
    const uint64_t pid = static_cast<uint64_t>(getpid());
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        text t{trace_path, 0, sizeof trace_path};
        append_text(&t, trace_dir);
        append_text(&t, "/");
        trace_name_at = t.at;
        append_text(&t, program, NAME_PROGRAM_MAX);
        append_text(&t, ".");
        append_digits(&t, pid);
        if (attempt > 0) {
            append_text(&t, "-");
            append_digits(&t, static_cast<uint64_t>(attempt));
        }
        append_text(&t, ".zbt");
        fd = open(trace_path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        say("cannot create a trace in ZB_TRACE_DIR", error_text(errno),
            "the program runs unrecorded");
        return false;
    }
    fd = move_high(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        close(fd);
        say("cannot create a trace in ZB_TRACE_DIR", error_text(errno),
            "the program runs unrecorded");
        return false;
    }
    trace_fd = fd;
    trace_dev = info.st_dev;
    trace_ino = info.st_ino;
    trace_owner = getpid();
    forks_made = 0;
    trace_header header{};
    header.pid = pid;
    header.parent_pid = static_cast<uint64_t>(getppid());
    text name{header.program, 0, sizeof header.program};
    append_text(&name, program);
    text parent{header.fork_parent, 0, sizeof header.fork_parent};
    append_text(&parent, fork_parent);
    header.fork_number = fork_parent_number;
    buffer_fill = trace_put_header(buffer, header);
    mode = MODE_RECORD;
    flush_locked();
    return mode == MODE_RECORD;
}

}  // namespace zb::recorder
