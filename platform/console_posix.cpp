#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

// A lone Esc key is told from the start of a sequence by this pause; the
// bytes of one key arrive together, far within it.
constexpr long SEQUENCE_GAP_NS = 100L * 1000 * 1000;
constexpr int SEQUENCE_MAX = 32;

// Input after the key is discarded until none has come for this long: a
// paste larger than the terminal's queue arrives in parts, and what came
// after a flush would otherwise reach the shell. A paste the terminal
// brackets is discarded through its end marker, however slowly it comes.
constexpr long QUIET_NS = 150L * 1000 * 1000;
constexpr long PASTE_GAP_NS = 2L * 1000 * 1000 * 1000;
constexpr char PASTE_ON[] = "\033[?2004h";
constexpr char PASTE_OFF[] = "\033[?2004l";
constexpr char PASTE_END[] = "\033[201~";

// Key mode is looked at this often while the key is awaited: a shell may
// give the program the terminal with no SIGCONT (`bg`, then `fg`), or put
// its own settings back after continuing it.
constexpr long KEY_MODE_CHECK_NS = 100L * 1000 * 1000;

// read_byte's answer when its timeout passed with nothing to read.
constexpr int TIMED_OUT = -2;

// Signals whose default action does not end the process, or that cannot be
// caught. Every other signal that is still at its default action while the
// key is awaited ends the process with the terminal put back first.
constexpr int SIGNALS_NOT_ENDING[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH};
// Stop the process: the terminal is put back while it is stopped, and key
// mode taken again when it continues.
constexpr int SIGNALS_STOPPING[] = {SIGTSTP, SIGTTIN, SIGTTOU};

enum signal_role { ROLE_NONE, ROLE_INTERRUPT, ROLE_ENDING, ROLE_STOPPING, ROLE_CONTINUE };

// Shared with the handlers, hence plain globals. The handlers run with every
// signal of this module held back (action_mask), so they never nest.
termios saved_settings;
termios key_settings;
volatile sig_atomic_t key_wanted = 0;   // between taking and giving back the terminal
volatile sig_atomic_t in_key_mode = 0;  // the terminal holds key_settings now
volatile sig_atomic_t interrupted = 0;
sigset_t action_mask;
struct sigaction previous_actions[NSIG];
signal_role roles[NSIG];

template <int N>
bool listed(const int (&signals)[N], int sig) {
    for (const int s : signals) {
        if (s == sig) return true;
    }
    return false;
}

// What this module does with `sig`, given its disposition before the wait.
// Ctrl-C is the one key that arrives as a signal, whatever was set before; a
// signal that was ignored or handled elsewhere is left alone.
signal_role role_of(int sig, const struct sigaction& before) {
    if (sig == SIGINT) return ROLE_INTERRUPT;
    if (sig == SIGCONT) return ROLE_CONTINUE;
    if (before.sa_handler != SIG_DFL || (before.sa_flags & SA_SIGINFO) != 0) return ROLE_NONE;
    if (listed(SIGNALS_STOPPING, sig)) return ROLE_STOPPING;
    if (listed(SIGNALS_NOT_ENDING, sig)) return ROLE_NONE;
    return ROLE_ENDING;
}

// To the terminal itself, which standard input is; never to standard
// output, which may be a file.
void tell_terminal(const char* sequence) {
    const ssize_t written = write(STDIN_FILENO, sequence, strlen(sequence));
    static_cast<void>(written);
}

void restore_terminal() {
    if (!in_key_mode) return;
    tell_terminal(PASTE_OFF);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    in_key_mode = 0;
}

// Only from the foreground: a program in the background that changed the
// terminal would take it from the shell in front.
void take_key_mode() {
    if (!key_wanted || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
    tell_terminal(PASTE_ON);
    in_key_mode = 1;
}

bool holds_key_mode() {
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0) return false;
    return (now.c_lflag & (ICANON | ECHO)) == 0 && now.c_cc[VMIN] == key_settings.c_cc[VMIN] &&
           now.c_cc[VTIME] == key_settings.c_cc[VTIME];
}

// Takes key mode again when the program holds the terminal without it.
// Called with this module's signals held back.
void check_key_mode() {
    if (!key_wanted || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    if (!in_key_mode || !holds_key_mode()) take_key_mode();
}

void on_signal(int sig);

void install(int sig) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_mask = action_mask;
    sigaction(sig, &action, nullptr);
}

void on_signal(int sig) {
    const int saved_errno = errno;
    switch (roles[sig]) {
        case ROLE_INTERRUPT:
            interrupted = 1;
            break;
        case ROLE_ENDING:
            restore_terminal();
            // Still blocked inside the handler: delivered, by default, on return.
            signal(sig, SIG_DFL);
            raise(sig);
            break;
        case ROLE_STOPPING: {
            restore_terminal();
            signal(sig, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, sig);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
            raise(sig);  // stops here, unless the kernel discards it (orphaned group)
            sigprocmask(SIG_BLOCK, &only, nullptr);
            install(sig);
            take_key_mode();
            break;
        }
        case ROLE_CONTINUE:
            // Also after a SIGSTOP, which no handler sees.
            take_key_mode();
            break;
        case ROLE_NONE:
            break;
    }
    errno = saved_errno;
}

// Waits for one byte of standard input with SIGINT let through only while
// waiting, so that an interrupt can never slip in between the check and the
// wait. `timeout` null: no limit. Returns the byte, TIMED_OUT, or -1 on end
// of input, error or interrupt.
int read_byte(const sigset_t* wait_mask, const timespec* timeout) {
    for (;;) {
        if (interrupted) return -1;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        const int ready =
            pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, timeout, wait_mask);
        if (ready < 0 && errno == EINTR) continue;  // the loop head sees an interrupt
        if (ready == 0) return TIMED_OUT;
        if (ready < 0) return -1;

        unsigned char byte = 0;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

// The rest of the key whose first byte was `first`: a CSI or SS3 sequence
// after Esc, or the continuation bytes of a UTF-8 character. True when the
// key was the start of a bracketed paste (Esc [ 200 ~).
bool swallow_rest_of_key(int first, const sigset_t* wait_mask) {
    const timespec gap{0, SEQUENCE_GAP_NS};
    if (first == 0x1B) {
        const int kind = read_byte(wait_mask, &gap);
        if (kind == '[') {
            // Parameter and intermediate bytes, up to one final byte.
            char parameters[SEQUENCE_MAX + 1];
            int n = 0;
            for (; n < SEQUENCE_MAX; ++n) {
                const int c = read_byte(wait_mask, &gap);
                if (c < 0) break;
                parameters[n] = static_cast<char>(c);
                if (c >= 0x40 && c <= 0x7E) {
                    ++n;
                    break;
                }
            }
            parameters[n] = '\0';
            return strcmp(parameters, "200~") == 0;
        }
        if (kind == 'O') read_byte(wait_mask, &gap);
        return false;
    }
    int continuation = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    while (continuation-- > 0 && read_byte(wait_mask, &gap) >= 0) {
    }
    return false;
}

// Reads through the end of a bracketed paste, or until the terminal has
// been silent for a long while (a paste whose end marker never comes).
void discard_paste(const sigset_t* wait_mask) {
    const timespec gap{PASTE_GAP_NS / 1000000000L, PASTE_GAP_NS % 1000000000L};
    size_t matched = 0;
    while (PASTE_END[matched] != '\0') {
        const int c = read_byte(wait_mask, &gap);
        if (c < 0) return;
        if (c == PASTE_END[matched])
            ++matched;
        else
            matched = c == PASTE_END[0] ? 1 : 0;
    }
}

// Everything typed or pasted after the key, until input has been quiet:
// bracketed pastes through their end, the rest byte by byte.
void discard_until_quiet(const sigset_t* wait_mask) {
    const timespec quiet{0, QUIET_NS};
    for (;;) {
        const int c = read_byte(wait_mask, &quiet);
        if (c < 0) return;
        if (c == 0x1B && swallow_rest_of_key(c, wait_mask)) discard_paste(wait_mask);
    }
}

}  // namespace

void zb::platform_console_open() {
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void zb::platform_console_wait_key() {
    // Every signal this module takes is held back while the handlers and
    // the settings are set up and taken down, so a handler never sees them
    // half done.
    sigemptyset(&action_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        roles[sig] = ROLE_NONE;
        if (sigaction(sig, nullptr, &previous_actions[sig]) != 0) continue;  // reserved
        roles[sig] = role_of(sig, previous_actions[sig]);
        if (roles[sig] != ROLE_NONE) sigaddset(&action_mask, sig);
    }
    sigset_t original;
    sigprocmask(SIG_BLOCK, &action_mask, &original);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (roles[sig] != ROLE_NONE) install(sig);
    }

    interrupted = 0;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved_settings) == 0;
    if (terminal) {
        key_settings = saved_settings;
        key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C
        key_settings.c_cc[VMIN] = 1;
        key_settings.c_cc[VTIME] = 0;
        key_wanted = 1;
        take_key_mode();  // in the background: when brought to the front
    }

    // Only SIGINT stays blocked outside the waits.
    sigset_t wait_mask = original;
    sigdelset(&wait_mask, SIGINT);
    sigset_t outside_waits = original;
    sigaddset(&outside_waits, SIGINT);
    sigprocmask(SIG_SETMASK, &outside_waits, nullptr);

    int first = -1;
    for (;;) {
        const timespec check{0, KEY_MODE_CHECK_NS};
        first = read_byte(&wait_mask, terminal ? &check : nullptr);
        if (first != TIMED_OUT) break;
        sigprocmask(SIG_BLOCK, &action_mask, nullptr);
        check_key_mode();
        sigprocmask(SIG_SETMASK, &outside_waits, nullptr);
    }
    // Typed ahead or pasted with or after the key: not for the shell to run.
    if (terminal && first >= 0 && swallow_rest_of_key(first, &wait_mask)) discard_paste(&wait_mask);
    if (terminal && first >= 0 && in_key_mode) discard_until_quiet(&wait_mask);

    sigprocmask(SIG_BLOCK, &action_mask, nullptr);
    if (in_key_mode) tcflush(STDIN_FILENO, TCIFLUSH);
    key_wanted = 0;
    restore_terminal();
    // Pending signals reach this module's handlers, which only end or stop
    // the process now, before the previous ones come back.
    sigprocmask(SIG_SETMASK, &original, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (roles[sig] != ROLE_NONE) sigaction(sig, &previous_actions[sig], nullptr);
    }
}
