// The built program as a user runs it: with input at its end, closed or
// piped, and in a pseudo-terminal where it must wait for one key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const PROMPT = "Finished ... Press any key ...";
constexpr int DEADLINE_MS = 30000;

const char* const GENERATION_LINES[6] = {
    "Ultra-Random Test - generating ...  289mb from 1b to 1024kb ... Ok!",
    "Ultra-Random Test - generating ...  294mb from 1b to 1024kb ... Ok!",
    "Sequential Test - generating ...  296mb from 1b to 1024kb ... Ok!",
    "Sequential Test - generating ...  279mb from 1b to 1016kb ... Ok!",
    "Small Blocks Test - generating ...  83kb from 1b to 16b ... Ok!",
    "Small Blocks Test - generating ...  83kb from 1b to 16b ... Ok!",
};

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

// The report's fixed shape, line by line.
void expect_report(const std::string& out) {
    ASSERT_TRUE(out.ends_with(std::string("\n") + PROMPT)) << out;
    std::vector<std::string> lines;
    std::istringstream in(out.substr(0, out.size() - std::strlen(PROMPT)));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 43u) << out;

    EXPECT_EQ(lines[0], "Zolbin Functions - Test Field");
    const std::regex ticks("^ *-?[0-9]+$");
    auto expect_phase = [&](const std::string& line, const std::string& label) {
        EXPECT_TRUE(line.starts_with(label)) << line;
        const std::string field = line.substr(std::min(line.size(), label.size()));
        EXPECT_EQ(field.size(), 16u) << line;
        EXPECT_TRUE(std::regex_match(field, ticks)) << line;
    };
    for (int pass = 0; pass < 6; ++pass) {
        SCOPED_TRACE(pass);
        const std::string* l = &lines[1 + 7 * pass];
        EXPECT_EQ(l[0], GENERATION_LINES[pass]);
        EXPECT_EQ(l[1], "Function: windows malloc - in progress ...");
        expect_phase(l[2], pass < 2 ? " Mixed: " : " Alloc: ");
        expect_phase(l[3], " Free:  ");
        EXPECT_EQ(l[4], "Function: zb_alloc - in progress ...");
        expect_phase(l[5], " Mixed: ");
        expect_phase(l[6], " Free:  ");
    }
}

enum class input_kind { end_of_input, closed, empty_pipe_closed, key_in_pipe };

// Runs the program with stdin as given and stdout to a pipe.
int run_with_input(input_kind kind, std::string* out) {
    int output[2];
    int input[2];
    if (pipe(output) != 0 || pipe(input) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (kind) {
        case input_kind::end_of_input:
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            break;
        case input_kind::closed:
            posix_spawn_file_actions_addclose(&actions, 0);
            break;
        case input_kind::empty_pipe_closed:
        case input_kind::key_in_pipe:
            posix_spawn_file_actions_adddup2(&actions, input[0], 0);
            break;
    }
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    char* argv[] = {const_cast<char*>(ZB_PROGRAM), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, ZB_PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(input[0]);
    if (spawned != 0) return -1;
    if (kind == input_kind::key_in_pipe) {
        // More than one byte: only the first is the key.
        EXPECT_EQ(write(input[1], "xyz", 3), 3);
    } else {
        close(input[1]);
    }
    const int status = wait_for(child, output[0], out);
    while (drain(output[0], out, 0)) {
        if (out->ends_with(PROMPT)) break;
    }
    if (kind == input_kind::key_in_pipe) close(input[1]);
    close(output[0]);
    return status;
}

TEST(program, with_input_at_its_end_prints_the_whole_report_and_exits_0) {
    std::string out;
    const int status = run_with_input(input_kind::end_of_input, &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_report(out);
}

TEST(program, never_waits_on_input_that_is_closed_or_finished) {
    for (const input_kind kind :
         {input_kind::closed, input_kind::empty_pipe_closed, input_kind::key_in_pipe}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::string out;
        const int status = run_with_input(kind, &out);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(out.ends_with(PROMPT));
    }
}

// --- In a pseudo-terminal -------------------------------------------------

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

struct terminal_session {
    int master = -1;
    int slave = -1;  // kept open here to read the settings and the leftovers
    pid_t child = -1;
    termios before{};
    std::string out;
};

// Starts the program on a new terminal and returns once it waits for its
// key: the prompt is out and the terminal is in non-canonical mode.
bool start_on_terminal(terminal_session* s) {
    if (openpty(&s->master, &s->slave, nullptr, nullptr, nullptr) != 0) return false;
    tcgetattr(s->slave, &s->before);
    s->child = fork();
    if (s->child == 0) {
        setsid();
        ioctl(s->slave, TIOCSCTTY, 0);
        dup2(s->slave, 0);
        dup2(s->slave, 1);
        dup2(s->slave, 2);
        close(s->master);
        close(s->slave);
        execl(ZB_PROGRAM, ZB_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    const int64_t deadline = now_ms() + DEADLINE_MS;
    while (!s->out.ends_with(PROMPT)) {
        if (now_ms() > deadline || !drain(s->master, &s->out, 20)) return false;
    }
    for (;;) {
        termios now{};
        tcgetattr(s->slave, &now);
        if ((now.c_lflag & (ICANON | ECHO)) == 0) break;
        if (now_ms() > deadline) return false;
        usleep(1000);
    }
    // Still there a while later: it waits rather than reading a key itself.
    usleep(200 * 1000);
    int status = 0;
    return waitpid(s->child, &status, WNOHANG) == 0;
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

void finish(terminal_session* s) {
    if (s->child > 0 && waitpid(s->child, nullptr, WNOHANG) == 0) {
        kill(s->child, SIGKILL);
        waitpid(s->child, nullptr, 0);
    }
    if (s->master >= 0) close(s->master);
    if (s->slave >= 0) close(s->slave);
}

struct key_case {
    const char* name;
    const char* typed;
    const char* left_over;  // what the next program on this terminal reads
};

void PrintTo(const key_case& c, std::ostream* os) {
    *os << c.name;
}

class key_press : public testing::TestWithParam<key_case> {};

TEST_P(key_press, ends_the_wait_with_0_and_leaves_the_terminal_as_it_was) {
    const key_case& c = GetParam();
    terminal_session s;
    ASSERT_TRUE(start_on_terminal(&s)) << s.out;
    const size_t report_size = s.out.size();
    ASSERT_EQ(write(s.master, c.typed, std::strlen(c.typed)),
              static_cast<ssize_t>(std::strlen(c.typed)));

    const int status = wait_for(s.child, s.master, &s.out);
    s.child = -1;
    drain(s.master, &s.out, 50);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    termios after{};
    tcgetattr(s.slave, &after);
    EXPECT_TRUE(same_settings(s.before, after));
    // No echo of the key, and no line break after the prompt.
    const std::string tail = s.out.substr(report_size);
    EXPECT_TRUE(tail.empty() || tail == "^C") << tail;
    EXPECT_EQ(leftover_input(s.slave), c.left_over);

    // The report reached the terminal whole (the line discipline turns \n
    // into \r\n on the way).
    std::string report = s.out.substr(0, report_size);
    for (size_t at = 0; (at = report.find("\r\n", at)) != std::string::npos;)
        report.erase(at, 1);
    expect_report(report);
    finish(&s);
}

INSTANTIATE_TEST_SUITE_P(
    keys, key_press,
    testing::Values(key_case{"letter", "q", ""}, key_case{"arrow_up", "\x1b[A", ""},
                    key_case{"arrow_down_application_mode", "\x1bOB", ""},
                    key_case{"function_key_f5", "\x1b[15~", ""},
                    key_case{"lone_escape", "\x1b", ""}, key_case{"utf8_letter", "\xc3\xa9", ""},
                    key_case{"arrow_then_typed_ahead", "\x1b[Dls\n", "ls\n"},
                    key_case{"letter_then_typed_ahead", "qx", "x"}, key_case{"ctrl_c", "\x03", ""}),
    [](const testing::TestParamInfo<key_case>& info) { return std::string(info.param.name); });

// A signal while the program waits at its prompt: SIGINT counts as a key
// press, SIGTERM and SIGHUP end the process by that signal. Either way the
// terminal's settings come back.
struct signal_case {
    int sig;
    bool ends_by_signal;
};

TEST(terminal_signal, restores_the_terminal_whatever_the_signal_does) {
    for (const signal_case c :
         {signal_case{SIGINT, false}, signal_case{SIGTERM, true}, signal_case{SIGHUP, true}}) {
        SCOPED_TRACE(strsignal(c.sig));
        terminal_session s;
        ASSERT_TRUE(start_on_terminal(&s)) << s.out;
        kill(s.child, c.sig);
        const int status = wait_for(s.child, s.master, &s.out);
        s.child = -1;
        if (c.ends_by_signal) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.sig);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        termios after{};
        tcgetattr(s.slave, &after);
        EXPECT_TRUE(same_settings(s.before, after));
        finish(&s);
    }
}

}  // namespace
