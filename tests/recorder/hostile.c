/* Programs that do to their descriptors, signals and processes what real
 * programs do, for the recorder's tests: hostile.MODE [ARG]. Each mode
 * makes MARKS blocks of MARK_SIZE bytes (the tests count them in the
 * traces) and exits 0 when it saw what it expected. Plain C: the
 * recorder must hold for programs without a C++ runtime. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/recorder/hostile.h"

static void* marks[HOSTILE_MARKS];

/* Blocks pass through here so that the compiler keeps every malloc and
 * free it would otherwise fold away. */
static void* volatile sink;

static void churn_one(size_t size) {
    sink = malloc(size);
    free(sink);
}

static void make_marks(void) {
    for (int i = 0; i < HOSTILE_MARKS; ++i)
        marks[i] = malloc(HOSTILE_MARK_SIZE);
}

static void free_marks(void) {
    for (int i = 0; i < HOSTILE_MARKS; ++i)
        free(marks[i]);
}

/* Enough events to fill the recorder's buffer a few times over. */
static void churn(void) {
    for (int i = 0; i < 40000; ++i)
        churn_one(16 + (size_t)(i % 64));
}

static void close_from_3(void) {
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
}

static int write_text(int fd, const char* text) {
    const size_t n = strlen(text);
    return write(fd, text, n) == (ssize_t)n ? 0 : 1;
}

/* Closes every descriptor above 2, as a daemon or Python's closerange
 * does, then writes a file through the lowest number, around churn. */
static int reuse_descriptor(const char* path) {
    make_marks();
    close_from_3();
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd != 3) return 3;
    int bad = write_text(fd, "abc");
    churn();
    bad |= write_text(fd, "def");
    free_marks();
    return bad | close(fd);
}

/* What the handler does. Volatile, as an object a handler reads must be:
 * the compiler otherwise drops a store it sees no later read of. */
static const char* volatile handler_action;

/* The block the handler allocates. Volatile, as an object a handler writes
 * must be: a compiler that knows free leaves the program's data alone may
 * otherwise reuse a value it read before the handler ran. */
static void* volatile handler_block;

static void on_alarm(int sig) {
    (void)sig;
    if (strcmp(handler_action, "exit") == 0) exit(0);
    if (strcmp(handler_action, "_exit") == 0) _exit(0);
    if (strcmp(handler_action, "malloc") == 0) {
        handler_block = malloc(HOSTILE_MARK_SIZE);
        churn_one(32);
    }
    if (strcmp(handler_action, "fork") == 0) {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, NULL, 0);
    }
}

static int signal_in_free(const char* action) {
    handler_action = action;
    signal(SIGALRM, on_alarm);
    make_marks();
    free_marks();
    /* Through a volatile pointer: a store just before free is otherwise
     * dropped as dead. */
    volatile char* p = malloc(64);
    for (size_t i = 0; i < sizeof HOSTILE_RAISE; ++i)
        p[i] = HOSTILE_RAISE[i];
    free((void*)p);
    /* Reached after a handler that returns: its block is freed here. */
    if (strcmp(action, "malloc") == 0) free(handler_block);
    make_marks();
    free_marks();
    return 0;
}

/* A timer's handler exits at whatever instruction of the recorder's calls
 * it lands on: run many times, it lands on every part of them. */
static _Noreturn void alarm_exit(void) {
    handler_action = "exit";
    signal(SIGALRM, on_alarm);
    make_marks();
    const struct itimerval once = {{0, 0}, {0, 1000 + getpid() % 4000}};
    setitimer(ITIMER_REAL, &once, NULL);
    for (unsigned i = 0;; ++i)
        churn_one(16 + i % 500);
}

/* The handler lands as the recorder's write of a full buffer returns (the
 * write hook preloaded behind the recorder raises it there). */
static int signal_after_flush(const char* action) {
    handler_action = action;
    signal(SIGALRM, on_alarm);
    make_marks();
    churn();
    free_marks();
    return 0;
}

/* vfork, and the child closes what it inherited before exec, as
 * Python's subprocess does with close_fds. */
static int vfork_then_exec(void) {
    make_marks();
    const pid_t child = vfork();
    if (child == 0) {
        close_from_3();
        char* const argv[] = {"true", NULL};
        execve("/bin/true", argv, environ);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    free_marks();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

/* fork, the child closes its descriptors, allocates, then execs. */
static int fork_close_then_exec(void) {
    churn_one(1); /* the parent is recorded before it forks */
    const pid_t child = fork();
    if (child == 0) {
        close_from_3();
        make_marks();
        char* const argv[] = {"true", NULL};
        execve("/bin/true", argv, environ);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
}

/* A forked child that frees what it inherited and leaves without exec. */
static int fork_and_free(void) {
    make_marks();
    const pid_t child = fork();
    if (child == 0) {
        free_marks();
        make_marks();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    free_marks();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 6;
}

/* A child made by the raw system call, which runs no fork handlers: it
 * shares the parent's trace descriptor and a copy of its buffer. */
static int raw_fork(void) {
    make_marks();
    const long child = syscall(SYS_fork);
    if (child == 0) {
        churn();
        _exit(0);
    }
    int status = 0;
    waitpid((pid_t)child, &status, 0);
    free_marks();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 9;
}

/* Moves to / and runs itself again ("marks"), so that a relative trace
 * folder would now name another place. */
static int chdir_then_exec(const char* self) {
    make_marks();
    if (chdir("/") != 0) return 7;
    char* const argv[] = {(char*)self, "marks", NULL};
    execv(self, argv);
    return 8;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const char* arg = argc > 2 ? argv[2] : "";
    if (strcmp(mode, "marks") == 0) {
        make_marks();
        free_marks();
        return printf("marks\n") > 0 ? 0 : 1;
    }
    if (strcmp(mode, "reuse_descriptor") == 0) return reuse_descriptor(arg);
    if (strcmp(mode, "signal_in_free") == 0) return signal_in_free(arg);
    if (strcmp(mode, "signal_after_flush") == 0) return signal_after_flush(arg);
    if (strcmp(mode, "alarm_exit") == 0) alarm_exit();
    if (strcmp(mode, "vfork_then_exec") == 0) return vfork_then_exec();
    if (strcmp(mode, "fork_close_then_exec") == 0) return fork_close_then_exec();
    if (strcmp(mode, "fork_and_free") == 0) return fork_and_free();
    if (strcmp(mode, "raw_fork") == 0) return raw_fork();
    if (strcmp(mode, "chdir_then_exec") == 0) return chdir_then_exec(arg);
    fprintf(stderr, "hostile: unknown mode %s\n", mode);
    return 2;
}
