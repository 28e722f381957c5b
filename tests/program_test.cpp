// The built program as a user runs it: with input at its end, closed or
// piped, and in a pseudo-terminal where it must wait for one key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/report_check.h"

extern char** environ;

namespace {

const char* const PROMPT = EXPECTED_REPORT[EXPECTED_REPORT_LINES - 1];
// The program switches the terminal's bracketed-paste mode on while it
// waits and off before it leaves; neither is shown.
const char* const PASTE_MODES[] = {"\033[?2004h", "\033[?2004l"};

std::string without_paste_modes(std::string text) {
    for (const char* mode : PASTE_MODES) {
        for (size_t at; (at = text.find(mode)) != std::string::npos;)
            text.erase(at, std::strlen(mode));
    }
    return text;
}
// How long one run of the program may take; an unoptimised build that
// checks every row after every request needs far longer.
#ifndef ZB_PROGRAM_DEADLINE_MS
#define ZB_PROGRAM_DEADLINE_MS 30000
#endif
constexpr int DEADLINE_MS = ZB_PROGRAM_DEADLINE_MS;

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Appends what `fd` yields within `wait_ms`; false at end of file.
bool drain(int fd, std::string* out, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
    return true;
}

// Waits for the child, reading `fd` meanwhile; kills it at the deadline.
int wait_for(pid_t child, int fd, std::string* out) {
    const int64_t deadline = now_ms() + DEADLINE_MS;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the program did not end";
            return status;
        }
        drain(fd, out, 20);
    }
    return status;
}

enum class input_kind { end_of_input, closed, empty_pipe_closed, key_in_pipe, open_pipe };
enum class output_kind { pipe, full_device, closed };

struct program_run {
    int status = -1;
    std::string out;  // standard output, when it is a pipe
    std::string err;
};

// Runs the program with stdin and stdout as given and stderr to a pipe. An
// open pipe as input stays open, and empty, until the program has ended.
program_run run_program(input_kind in, output_kind out) {
    program_run run;
    int output[2];
    int errors[2];
    int input[2];
    if (pipe(output) != 0 || pipe(errors) != 0 || pipe(input) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (in) {
        case input_kind::end_of_input:
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            break;
        case input_kind::closed:
            posix_spawn_file_actions_addclose(&actions, 0);
            break;
        case input_kind::empty_pipe_closed:
        case input_kind::key_in_pipe:
        case input_kind::open_pipe:
            posix_spawn_file_actions_adddup2(&actions, input[0], 0);
            break;
    }
    switch (out) {
        case output_kind::pipe:
            posix_spawn_file_actions_adddup2(&actions, output[1], 1);
            break;
        case output_kind::full_device:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
            break;
        case output_kind::closed:
            posix_spawn_file_actions_addclose(&actions, 1);
            break;
    }
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    for (const int fd : {output[0], output[1], errors[0], errors[1], input[0], input[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    char* argv[] = {const_cast<char*>(ZB_PROGRAM), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, ZB_PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(errors[1]);
    close(input[0]);
    if (spawned == 0) {
        if (in == input_kind::key_in_pipe) {
            // More than one byte: only the first is the key.
            EXPECT_EQ(write(input[1], "xyz", 3), 3);
        }
        if (in != input_kind::key_in_pipe && in != input_kind::open_pipe) close(input[1]);
        if (out == output_kind::pipe) {
            run.status = wait_for(child, output[0], &run.out);
        } else {
            run.status = wait_for(child, errors[0], &run.err);
        }
        while (drain(output[0], &run.out, 0) && !run.out.ends_with(PROMPT)) {
        }
        while (drain(errors[0], &run.err, 0) && !run.err.ends_with("\n")) {
        }
    }
    if (in == input_kind::key_in_pipe || in == input_kind::open_pipe) close(input[1]);
    close(output[0]);
    close(errors[0]);
    return run;
}

TEST(program, with_input_at_its_end_prints_the_whole_report_and_exits_0) {
    const program_run run = run_program(input_kind::end_of_input, output_kind::pipe);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    expect_report(run.out);
    EXPECT_EQ(run.err, "");
}

TEST(program, never_waits_on_input_that_is_closed_or_finished) {
    for (const input_kind in :
         {input_kind::closed, input_kind::empty_pipe_closed, input_kind::key_in_pipe}) {
        SCOPED_TRACE(static_cast<int>(in));
        const program_run run = run_program(in, output_kind::pipe);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        EXPECT_TRUE(run.out.ends_with(PROMPT));
    }
}

// Standard output that takes no write: one line on standard error, status
// 1, and no wait for a key whose prompt was never shown (the
// input stays open, so a wait would last until the deadline).
TEST(program, says_so_and_fails_at_once_when_the_report_cannot_be_written) {
    for (const output_kind out : {output_kind::full_device, output_kind::closed}) {
        SCOPED_TRACE(out == output_kind::full_device ? "/dev/full" : "closed");
        const program_run run = run_program(input_kind::open_pipe, out);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 1);
        EXPECT_EQ(run.err, "zolbin_bench: the report could not be written to standard output\n");
    }
}

// --- In a pseudo-terminal -------------------------------------------------

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool in_key_mode(int slave) {
    termios now{};
    tcgetattr(slave, &now);
    return (now.c_lflag & (ICANON | ECHO)) == 0;
}

// 'T' when the process is stopped.
char process_state(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return '?';
    char state = '?';
    // pid (name) state: the name holds no ')' here.
    if (std::fscanf(stat, "%*d (%*[^)]) %c", &state) != 1) state = '?';
    std::fclose(stat);
    return state;
}

// Polls `done` every millisecond until it holds or the deadline passes.
template <typename condition>
bool eventually(condition&& done) {
    const int64_t deadline = now_ms() + DEADLINE_MS;
    while (!done()) {
        if (now_ms() > deadline) return false;
        usleep(1000);
    }
    return true;
}

struct terminal_session {
    int master = -1;
    int slave = -1;      // kept open here to read the settings and the leftovers
    pid_t leader = -1;   // the session's leader, standing in for a shell
    pid_t program = -1;  // in the foreground process group of its own
    termios before{};
    std::string out;
};

// Runs in the leader: puts the program in a process group of its own in the
// foreground, as a shell does with a job, so that a stop signal stops it
// (the group is not orphaned), then ends as the program did. `ignored`, when
// not 0, is ignored from the start, as nohup does with SIGHUP.
[[noreturn]] void lead_session(int slave, int master, int pid_pipe, int ignored) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        // A background group may take the foreground only with SIGTTOU held.
        sigset_t ttou;
        sigset_t previous;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &previous);
        tcsetpgrp(slave, getpid());
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        close(pid_pipe);
        if (ignored != 0) signal(ignored, SIG_IGN);
        execl(ZB_PROGRAM, ZB_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(program, program);
    (void)!write(pid_pipe, &program, sizeof program);
    close(pid_pipe);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Starts the program on a new terminal; `early`, when given, is typed at
// once, while the program is still busy with its report.
bool spawn_on_terminal(terminal_session* s, const char* early = nullptr, int ignored = 0) {
    if (openpty(&s->master, &s->slave, nullptr, nullptr, nullptr) != 0) return false;
    tcgetattr(s->slave, &s->before);
    int pid_pipe[2];
    if (pipe(pid_pipe) != 0) return false;
    s->leader = fork();
    if (s->leader == 0) {
        close(pid_pipe[0]);
        lead_session(s->slave, s->master, pid_pipe[1], ignored);
    }
    close(pid_pipe[1]);
    const bool known = read(pid_pipe[0], &s->program, sizeof s->program) == sizeof s->program;
    close(pid_pipe[0]);
    if (early != nullptr) {
        const auto length = static_cast<ssize_t>(std::strlen(early));
        if (write(s->master, early, static_cast<size_t>(length)) != length) return false;
    }
    return known;
}

// Returns once the program waits for its key: the prompt is out and the
// terminal is in non-canonical mode.
bool wait_at_prompt(terminal_session* s) {
    const int64_t deadline = now_ms() + DEADLINE_MS;
    while (!without_paste_modes(s->out).ends_with(PROMPT)) {
        if (now_ms() > deadline || !drain(s->master, &s->out, 20)) return false;
    }
    if (!eventually([&] { return in_key_mode(s->slave); })) return false;
    // Still there a while later: it waits rather than reading a key itself.
    usleep(200 * 1000);
    return waitpid(s->leader, nullptr, WNOHANG) == 0;
}

bool start_on_terminal(terminal_session* s, int ignored = 0) {
    return spawn_on_terminal(s, nullptr, ignored) && wait_at_prompt(s);
}

// What a program started after this one would read: everything queued.
std::string leftover_input(int slave) {
    termios raw{};
    tcgetattr(slave, &raw);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    std::string rest;
    char buffer[64];
    ssize_t got = 0;
    while ((got = read(slave, buffer, sizeof buffer)) > 0)
        rest.append(buffer, static_cast<size_t>(got));
    return rest;
}

// Waits for the leader, which ends as the program did.
int wait_for_end(terminal_session* s) {
    const int status = wait_for(s->leader, s->master, &s->out);
    s->leader = -1;
    drain(s->master, &s->out, 50);
    return status;
}

void finish(terminal_session* s) {
    if (s->leader > 0 && waitpid(s->leader, nullptr, WNOHANG) == 0) {
        kill(s->program, SIGKILL);
        kill(s->leader, SIGKILL);
        waitpid(s->leader, nullptr, 0);
    }
    if (s->master >= 0) close(s->master);
    if (s->slave >= 0) close(s->slave);
}

// What reaches the program at its prompt, and what it must do then.
enum class outcome {
    key,                 // ends with 0
    dies,                // ends by the signal sent
    stops_then_resumes,  // stops, continues at SIGCONT and still waits for a key
    // Stops unseen (SIGSTOP): the shell puts its own settings back, as shells
    // do, and the program takes key mode again when it continues.
    halts_then_resumes,
    // Ignored from the start: still ignored, the program keeps waiting.
    ignored
};

struct prompt_case {
    const char* name;
    const char* typed;  // written to the terminal, or null
    int sig;            // sent to the program, or 0
    outcome then;
};

void PrintTo(const prompt_case& c, std::ostream* os) {
    *os << c.name;
}

class at_the_prompt : public testing::TestWithParam<prompt_case> {};

void run_at_the_prompt(const prompt_case& c, terminal_session& s) {
    ASSERT_TRUE(start_on_terminal(&s, c.then == outcome::ignored ? c.sig : 0)) << s.out;
    const size_t report_size = s.out.size();
    if (c.typed != nullptr) {
        const auto length = static_cast<ssize_t>(std::strlen(c.typed));
        ASSERT_EQ(write(s.master, c.typed, static_cast<size_t>(length)), length);
    }
    if (c.sig != 0) kill(s.program, c.sig);

    termios after{};
    if (c.then == outcome::stops_then_resumes || c.then == outcome::halts_then_resumes) {
        ASSERT_TRUE(eventually([&] { return process_state(s.program) == 'T'; }));
        if (c.then == outcome::halts_then_resumes) tcsetattr(s.slave, TCSANOW, &s.before);
        tcgetattr(s.slave, &after);
        EXPECT_TRUE(same_settings(s.before, after)) << "while stopped";
        kill(s.program, SIGCONT);
        ASSERT_TRUE(eventually([&] { return in_key_mode(s.slave); })) << "after SIGCONT";
        usleep(200 * 1000);
        ASSERT_EQ(waitpid(s.leader, nullptr, WNOHANG), 0) << "ended without a key";
        ASSERT_EQ(write(s.master, "q", 1), 1);
    }
    if (c.then == outcome::ignored) {
        usleep(200 * 1000);
        ASSERT_EQ(waitpid(s.leader, nullptr, WNOHANG), 0) << "ended by an ignored signal";
        ASSERT_EQ(write(s.master, "q", 1), 1);
    }

    const int status = wait_for_end(&s);
    tcgetattr(s.slave, &after);
    EXPECT_TRUE(same_settings(s.before, after));
    EXPECT_EQ(leftover_input(s.slave), "");
    if (c.then == outcome::dies) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.sig);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // No echo of the key, and no line break after the prompt; only the
        // bracketed-paste mode's switches, which are not shown.
        const std::string tail = without_paste_modes(s.out.substr(report_size));
        EXPECT_TRUE(tail.empty() || tail == "^C" || tail == "^Z") << tail;
    }

    // The report reached the terminal whole (the line discipline turns \n
    // into \r\n on the way).
    std::string report = without_paste_modes(s.out.substr(0, report_size));
    for (size_t at = 0; (at = report.find("\r\n", at)) != std::string::npos;)
        report.erase(at, 1);
    expect_report(report);
}

// Whatever happens, the terminal's settings come back, and no byte typed at
// the prompt is left for the next program (the shell) to read.
TEST_P(at_the_prompt, the_terminal_is_left_as_it_was_and_nothing_typed_is_left_over) {
    terminal_session s;
    run_at_the_prompt(GetParam(), s);
    finish(&s);
}

INSTANTIATE_TEST_SUITE_P(
    keys, at_the_prompt,
    testing::Values(prompt_case{"letter", "q", 0, outcome::key},
                    prompt_case{"arrow_up", "\x1b[A", 0, outcome::key},
                    prompt_case{"arrow_down_application_mode", "\x1bOB", 0, outcome::key},
                    prompt_case{"function_key_f5", "\x1b[15~", 0, outcome::key},
                    prompt_case{"lone_escape", "\x1b", 0, outcome::key},
                    prompt_case{"utf8_letter", "\xc3\xa9", 0, outcome::key},
                    prompt_case{"arrow_then_typed_ahead", "\x1b[Dls\n", 0, outcome::key},
                    prompt_case{"letter_then_typed_ahead", "qx", 0, outcome::key},
                    prompt_case{"pasted_command_line", "xxxx; echo RAN\n", 0, outcome::key},
                    prompt_case{"ctrl_c", "\x03", 0, outcome::key}),
    [](const testing::TestParamInfo<prompt_case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    stops, at_the_prompt,
    testing::Values(prompt_case{"ctrl_z", "\x1a", 0, outcome::stops_then_resumes},
                    prompt_case{"sigtstp", nullptr, SIGTSTP, outcome::stops_then_resumes},
                    prompt_case{"sigttin", nullptr, SIGTTIN, outcome::stops_then_resumes},
                    prompt_case{"sigttou", nullptr, SIGTTOU, outcome::stops_then_resumes},
                    prompt_case{"sigstop", nullptr, SIGSTOP, outcome::halts_then_resumes}),
    [](const testing::TestParamInfo<prompt_case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    signals, at_the_prompt,
    testing::Values(prompt_case{"sigint", nullptr, SIGINT, outcome::key},
                    prompt_case{"sighup", nullptr, SIGHUP, outcome::dies},
                    prompt_case{"sigquit", nullptr, SIGQUIT, outcome::dies},
                    prompt_case{"sigterm", nullptr, SIGTERM, outcome::dies},
                    prompt_case{"sigusr1", nullptr, SIGUSR1, outcome::dies},
                    prompt_case{"sigusr2", nullptr, SIGUSR2, outcome::dies},
                    prompt_case{"sigalrm", nullptr, SIGALRM, outcome::dies},
                    prompt_case{"sigpipe", nullptr, SIGPIPE, outcome::dies},
                    prompt_case{"sigxcpu", nullptr, SIGXCPU, outcome::dies},
                    prompt_case{"sigxfsz", nullptr, SIGXFSZ, outcome::dies},
                    prompt_case{"sigvtalrm", nullptr, SIGVTALRM, outcome::dies},
                    prompt_case{"sigprof", nullptr, SIGPROF, outcome::dies},
                    prompt_case{"sigabrt", nullptr, SIGABRT, outcome::dies},
                    // SIGSEGV, SIGBUS and SIGFPE are left out: under the
                    // asan preset the sanitizer's handlers have them, and
                    // the program leaves a signal with a handler alone.
                    prompt_case{"sigill", nullptr, SIGILL, outcome::dies},
                    prompt_case{"sigtrap", nullptr, SIGTRAP, outcome::dies},
                    prompt_case{"sigsys", nullptr, SIGSYS, outcome::dies},
                    prompt_case{"sigrtmin", nullptr, SIGRTMIN, outcome::dies},
                    prompt_case{"sigrtmax", nullptr, SIGRTMAX, outcome::dies},
                    prompt_case{"sighup_under_nohup", nullptr, SIGHUP, outcome::ignored},
                    prompt_case{"sigusr1_ignored", nullptr, SIGUSR1, outcome::ignored}),
    [](const testing::TestParamInfo<prompt_case>& info) { return std::string(info.param.name); });

// --- Through an interactive shell ------------------------------------------

// A real bash with job control on a terminal of its own: it takes the
// terminal back when the program stops, puts its own settings back, and
// gives the terminal to the program again at `fg`, as it does for a person.
struct shell_session {
    int master = -1;
    int slave = -1;  // kept open here to read the terminal's settings
    pid_t shell = -1;
    pid_t program = -1;
    std::string out;
    int64_t deadline = 0;  // for the whole session, so that it cannot hang
};

// The prompt shows the last status, so that the program's is seen.
const char* const SHELL_PROMPT_END = "READY> ";

bool start_shell(shell_session* s) {
    s->deadline = now_ms() + 2 * DEADLINE_MS;
    const winsize size{24, 80, 0, 0};
    if (openpty(&s->master, &s->slave, nullptr, nullptr, &size) != 0) return false;
    s->shell = fork();
    if (s->shell == 0) {
        // Never outlive the test, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setsid();
        ioctl(s->slave, TIOCSCTTY, 0);
        dup2(s->slave, 0);
        dup2(s->slave, 1);
        dup2(s->slave, 2);
        close(s->master);
        close(s->slave);
        char* const env[] = {const_cast<char*>("PS1=[$?]READY> "), const_cast<char*>("TERM=xterm"),
                             const_cast<char*>("PATH=/usr/bin:/bin"),
                             const_cast<char*>("HISTFILE=/dev/null"), nullptr};
        execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr),
               env);
        _exit(127);
    }
    return s->shell > 0;
}

// Reads the terminal until `text` appears after `from`; returns where it
// ends, or npos when the shell ended or the session's deadline passed.
size_t expect_text(shell_session* s, const std::string& text, size_t from) {
    for (;;) {
        const size_t at = s->out.find(text, from);
        if (at != std::string::npos) return at + text.size();
        if (now_ms() > s->deadline || !drain(s->master, &s->out, 20)) return std::string::npos;
    }
}

bool type(shell_session* s, const std::string& keys) {
    return write(s->master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

// Polls `done` while reading the terminal, for at most `limit_ms`.
template <typename condition>
bool until(shell_session* s, condition&& done, int64_t limit_ms = DEADLINE_MS) {
    const int64_t deadline = std::min(s->deadline, now_ms() + limit_ms);
    while (!done()) {
        if (now_ms() > deadline) return false;
        drain(s->master, &s->out, 1);
    }
    return true;
}

void end_shell(shell_session* s) {
    if (s->program > 0) kill(-s->program, SIGKILL);
    if (s->shell > 0) {
        kill(s->shell, SIGKILL);
        waitpid(s->shell, nullptr, 0);
    }
    if (s->master >= 0) close(s->master);
    if (s->slave >= 0) close(s->slave);
}

struct job_control_case {
    const char* name;
    bool during_the_report;  // Ctrl-Z before the prompt, while the program is busy
    bool background_first;   // `bg`, then `fg` once it waits in the background
};

void PrintTo(const job_control_case& c, std::ostream* os) {
    *os << c.name;
}

class in_a_shell : public testing::TestWithParam<job_control_case> {};

void stop_and_bring_back(const job_control_case& c, shell_session& s) {
    ASSERT_TRUE(start_shell(&s));
    size_t at = expect_text(&s, SHELL_PROMPT_END, 0);
    ASSERT_NE(at, std::string::npos) << s.out;
    ASSERT_TRUE(type(&s, std::string(ZB_PROGRAM) + "\n"));
    if (c.during_the_report) {
        at = expect_text(&s, EXPECTED_REPORT[0], at);
        ASSERT_NE(at, std::string::npos) << s.out;
    } else {
        at = expect_text(&s, PROMPT, at);
        ASSERT_NE(at, std::string::npos) << s.out;
        ASSERT_TRUE(until(&s, [&] { return in_key_mode(s.slave); }));
    }
    // The terminal reports its foreground group to anyone holding its master.
    s.program = tcgetpgrp(s.master);
    ASSERT_GT(s.program, 0);
    ASSERT_NE(s.program, s.shell);
    ASSERT_TRUE(type(&s, "\x1a"));
    at = expect_text(&s, "Stopped", at);
    ASSERT_NE(at, std::string::npos) << s.out;
    at = expect_text(&s, SHELL_PROMPT_END, at);
    ASSERT_NE(at, std::string::npos) << s.out;
    if (c.background_first) {
        // One line, typed while the program is stopped: in the background
        // it would wake at the typing, read, and stop again (SIGTTIN), and
        // `fg` would then continue it. Here it is brought to the front
        // running, waiting, and sent no SIGCONT.
        const std::string status = "/proc/" + std::to_string(s.program) + "/status";
        ASSERT_TRUE(
            type(&s, "bg; until grep -qs 'State:.S' " + status + "; do sleep 0.01; done; fg\n"));
    } else {
        ASSERT_TRUE(type(&s, "fg\n"));
    }
    if (c.during_the_report) {
        at = expect_text(&s, PROMPT, at);
        ASSERT_NE(at, std::string::npos) << s.out;
    }
    // A person waits for the program to be back, then presses one key; the
    // key is pressed even when key mode never comes, to see what it does.
    const bool back = until(
        &s, [&] { return tcgetpgrp(s.master) == s.program && in_key_mode(s.slave); }, 10000);
    EXPECT_TRUE(back) << "no key mode after fg";
    ASSERT_TRUE(type(&s, "q"));
    at = expect_text(&s, std::string("[0]") + SHELL_PROMPT_END, at);
    EXPECT_NE(at, std::string::npos)
        << "the program did not end at the key: "
        << without_paste_modes(s.out.substr(s.out.size() - std::min<size_t>(s.out.size(), 300)));
}

// Ctrl-Z, then `fg` (after `bg` or not), then one key without Enter: the
// program ends at that key with status 0.
TEST_P(in_a_shell, ctrl_z_then_fg_then_one_key_ends_the_program) {
    shell_session s;
    stop_and_bring_back(GetParam(), s);
    end_shell(&s);
}

INSTANTIATE_TEST_SUITE_P(job_control, in_a_shell,
                         testing::Values(job_control_case{"at_the_prompt", false, false},
                                         job_control_case{"at_the_prompt_then_bg", false, true},
                                         job_control_case{"during_the_report", true, false}),
                         [](const testing::TestParamInfo<job_control_case>& info) {
                             return std::string(info.param.name);
                         });

// A key typed while the report is still being written counts as the key;
// what was typed after it is discarded.
TEST(terminal, a_key_typed_during_the_run_ends_the_wait_and_the_rest_is_discarded) {
    terminal_session s;
    ASSERT_TRUE(spawn_on_terminal(&s, "kxyz"));
    const int status = wait_for_end(&s);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    termios after{};
    tcgetattr(s.slave, &after);
    EXPECT_TRUE(same_settings(s.before, after));
    EXPECT_EQ(leftover_input(s.slave), "");
    EXPECT_NE(s.out.find(PROMPT), std::string::npos) << s.out;
    finish(&s);
}

// A paste far larger than the terminal's input queue, at the prompt or
// while the report is written, as bare lines or bracketed by the terminal:
// none of it is left for the shell, even the parts that arrive after the
// key.
TEST(terminal, a_large_paste_never_reaches_the_next_program) {
    std::string lines;
    for (int n = 0; lines.size() < 64 * 1024; ++n)
        lines += "echo RAN " + std::to_string(n) + "\n";
    struct paste_case {
        const char* name;
        std::string text;
        bool during_the_report;
    };
    const paste_case cases[] = {
        {"at_the_prompt", lines, false},
        {"bracketed_at_the_prompt", "\033[200~" + lines + "\033[201~", false},
        {"during_the_report", lines, true},
    };
    for (const paste_case& c : cases) {
        SCOPED_TRACE(c.name);
        terminal_session s;
        ASSERT_TRUE(spawn_on_terminal(&s));
        if (!c.during_the_report) {
            ASSERT_TRUE(wait_at_prompt(&s)) << s.out;
        }
        // The terminal delivers the paste as fast as the queue takes it.
        std::atomic<bool> delivered{false};
        std::thread paste([&] {
            size_t done = 0;
            while (done < c.text.size()) {
                const ssize_t n = write(s.master, c.text.data() + done, c.text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            delivered = true;
        });
        const int status = wait_for_end(&s);
        // What the shell would read next, drained until the whole paste is
        // delivered, so that nothing still on its way is missed.
        std::string left;
        while (!delivered) {
            left += leftover_input(s.slave);
            usleep(20 * 1000);
        }
        paste.join();
        left += leftover_input(s.slave);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(left.size(), 0u) << left.substr(0, 200);
        finish(&s);
    }
}

}  // namespace
