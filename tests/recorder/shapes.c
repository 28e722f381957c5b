/* Programs under ordinary resource limits and of less common process
 * shapes, for the recorder's tests: shapes MODE [N]. Each exits 0 when it
 * saw what it expected, and prints what the tests compare with the same
 * program unrecorded. Plain C, built at -O0 so every malloc and free stays. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/recorder/hostile.h"

/* Blocks pass through here (or a volatile of their own, on several
 * threads) so that the compiler keeps every malloc. */
static void* volatile sink;

static void churn(long pairs) {
    for (long i = 0; i < pairs; ++i) {
        void* volatile block = malloc(16 + (size_t)(i % 64));
        free(block);
    }
}

static void make_marks(void) {
    for (int i = 0; i < HOSTILE_MARKS; ++i)
        sink = malloc(HOSTILE_MARK_SIZE);
}

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits for `child` up to `ms`; kills it when it outlives that. */
static int ended_within(pid_t child, long ms) {
    const long end = now_ms() + ms;
    while (now_ms() < end) {
        if (waitpid(child, NULL, WNOHANG) == child) return 1;
        usleep(1000);
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return 0;
}

/* Many pairs, then the program's own SIGXFSZ, when it made one pending
 * (blocked) first, must still be pending. */
static int allocs(long pairs, int own_xfsz) {
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    if (own_xfsz) {
        sigprocmask(SIG_BLOCK, &xfsz, NULL);
        raise(SIGXFSZ);
    }
    make_marks();
    churn(pairs);
    if (own_xfsz) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGXFSZ)) {
            puts("the program's own SIGXFSZ was taken");
            return 3;
        }
    }
    puts("done");
    return 0;
}

static volatile int stop_threads;
static volatile int exiting;

static void on_exit_start(void) {
    exiting = 1;
}

/* Waits for the program's exit, then forks ten children as it goes on. */
static void* fork_loop(void* unused) {
    (void)unused;
    while (!exiting)
        usleep(100);
    for (int i = 0; i < 10; ++i) {
        churn(20);
        if (fork() == 0) {
            churn(1);
            _exit(0);
        }
    }
    return NULL;
}

/* Runs of a process whose four threads fork while its main thread exits;
 * their children end up here (a subreaper) and must all end. */
static int fork_at_exit(long runs) {
    /* A group of its own: what hangs is killed with it, and nothing else. */
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (long run = 0; run < runs; ++run) {
        const pid_t parent = fork();
        if (parent == 0) {
            atexit(on_exit_start);
            pthread_t threads[4];
            for (int i = 0; i < 4; ++i)
                pthread_create(&threads[i], NULL, fork_loop, NULL);
            usleep(1000);
            exit(0);
        }
        waitpid(parent, NULL, 0);
    }
    long children = 0;
    const long end = now_ms() + 5000;
    for (;;) {
        const pid_t ended = waitpid(-1, NULL, WNOHANG);
        if (ended < 0 && errno == ECHILD) break;
        if (ended > 0) {
            ++children;
            continue;
        }
        if (now_ms() > end) {
            puts("children hung");
            fflush(stdout);
            kill(0, SIGKILL);
        }
        usleep(1000);
    }
    printf("%ld children\n", children);
    return 0;
}

static void* allocate_loop(void* unused) {
    (void)unused;
    while (!stop_threads)
        churn(1);
    return NULL;
}

/* A raw fork while three threads allocate: every child must end. */
static int raw_clone(long children) {
    pthread_t threads[3];
    for (int i = 0; i < 3; ++i)
        pthread_create(&threads[i], NULL, allocate_loop, NULL);
    long hung = 0;
    for (long i = 0; i < children; ++i) {
        const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (child == 0) {
            churn(10);
            _exit(0);
        }
        hung += ended_within((pid_t)child, 1000) ? 0 : 1;
    }
    stop_threads = 1;
    for (int i = 0; i < 3; ++i)
        pthread_join(threads[i], NULL);
    printf("%ld hung\n", hung);
    return hung == 0 ? 0 : 1;
}

static void* prepared;
static void* in_parent;
static void* in_child;

static void on_prepare(void) {
    prepared = malloc(HOSTILE_MARK_SIZE);
}

static void on_parent(void) {
    in_parent = malloc(HOSTILE_MARK_SIZE);
}

static void on_child(void) {
    in_child = malloc(HOSTILE_MARK_SIZE);
}

/* Fork handlers that allocate, registered before the first malloc; the
 * child frees the block the prepare handler made and its own. */
static int atfork_handlers(void) {
    pthread_atfork(on_prepare, on_parent, on_child);
    const pid_t child = fork();
    if (child == 0) {
        free(prepared);
        free(in_child);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    free(prepared);
    free(in_parent);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

/* Four threads that allocate and fork, each child allocating and ending
 * with status 7: the trace may end while a fork event is written out. */
static void* churn_and_fork(void* rounds) {
    long ok = 0;
    for (long i = 0; i < (long)rounds; ++i) {
        churn(2000);
        const pid_t child = fork();
        if (child == 0) {
            churn(1);
            _exit(7);
        }
        int status = 0;
        if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 7)
            ++ok;
    }
    return (void*)ok;
}

static int threads_fork(long rounds) {
    pthread_t threads[4];
    for (int i = 0; i < 4; ++i)
        pthread_create(&threads[i], NULL, churn_and_fork, (void*)rounds);
    long ok = 0;
    for (int i = 0; i < 4; ++i) {
        void* done = NULL;
        pthread_join(threads[i], &done);
        ok += (long)done;
    }
    printf("%ld children ended as they should\n", ok);
    return 0;
}

/* The first descriptor the program gets and how many it can open; with
 * `at_limit`, it allocates while it holds all of them. */
static int descriptors(int at_limit) {
    make_marks();
    const int first = open("/dev/null", O_RDONLY);
    int count = first >= 0 ? 1 : 0;
    while (open("/dev/null", O_RDONLY) >= 0)
        ++count;
    const int error = errno;
    if (at_limit) churn(30000);
    printf("first %d, %d opened, then: %s\n", first, count, strerror(error));
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const long n = argc > 2 ? atol(argv[2]) : 0;
    if (strcmp(mode, "allocs") == 0) return allocs(n, 0);
    if (strcmp(mode, "allocs_own_xfsz") == 0) return allocs(n, 1);
    if (strcmp(mode, "fork_at_exit") == 0) return fork_at_exit(n);
    if (strcmp(mode, "raw_clone") == 0) return raw_clone(n);
    if (strcmp(mode, "atfork") == 0) return atfork_handlers();
    if (strcmp(mode, "descriptors") == 0) return descriptors((int)n);
    if (strcmp(mode, "threads_fork") == 0) return threads_fork(n);
    if (strcmp(mode, "quick_exit") == 0) {
        make_marks();
        quick_exit(0);
    }
    fprintf(stderr, "shapes: unknown mode %s\n", mode);
    return 2;
}
