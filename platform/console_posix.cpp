#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

// A lone Esc key is told from the start of a sequence by this pause; the
// bytes of one key arrive together, far within it.
constexpr long SEQUENCE_GAP_NS = 100L * 1000 * 1000;
constexpr int SEQUENCE_MAX = 32;

// Signals that end the process: the terminal is put back first.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr int ENDING_COUNT = sizeof(ENDING_SIGNALS) / sizeof(ENDING_SIGNALS[0]);

// Shared with the handlers, hence plain globals.
termios saved_settings;
volatile sig_atomic_t settings_changed = 0;
volatile sig_atomic_t interrupted = 0;

void restore_terminal() {
    if (settings_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

void on_interrupt(int) {
    interrupted = 1;
}

void on_ending(int sig) {
    restore_terminal();
    settings_changed = 0;
    // Still blocked inside the handler: delivered, by default, on return.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Waits for one byte of standard input with SIGINT let through only while
// waiting, so that an interrupt can never slip in between the check and the
// wait. `timeout` null: no limit. Returns the byte, or -1 on end of input,
// error, interrupt or timeout.
int read_byte(const sigset_t* wait_mask, const timespec* timeout) {
    for (;;) {
        if (interrupted) return -1;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        const int ready =
            pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, timeout, wait_mask);
        if (ready < 0 && errno == EINTR) continue;  // the loop head sees an interrupt
        if (ready <= 0) return -1;

        unsigned char byte = 0;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

// The rest of the key whose first byte was `first`: a CSI or SS3 sequence
// after Esc, or the continuation bytes of a UTF-8 character.
void swallow_rest_of_key(int first, const sigset_t* wait_mask) {
    const timespec gap{0, SEQUENCE_GAP_NS};
    if (first == 0x1B) {
        const int kind = read_byte(wait_mask, &gap);
        if (kind == '[') {
            // Parameter and intermediate bytes, up to one final byte.
            for (int n = 0; n < SEQUENCE_MAX; ++n) {
                const int c = read_byte(wait_mask, &gap);
                if (c < 0 || (c >= 0x40 && c <= 0x7E)) break;
            }
        } else if (kind == 'O') {
            read_byte(wait_mask, &gap);
        }
        return;
    }
    int continuation = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    while (continuation-- > 0 && read_byte(wait_mask, &gap) >= 0) {
    }
}

}  // namespace

void platform_console_open() {
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void platform_console_wait_key() {
    // Everything is set up with the signals held back, so a handler never
    // sees half-saved settings.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&held, sig);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &held, &original);

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_interrupt;
    struct sigaction previous_interrupt {};
    sigaction(SIGINT, &action, &previous_interrupt);
    action.sa_handler = on_ending;
    struct sigaction previous_ending[ENDING_COUNT];
    for (int i = 0; i < ENDING_COUNT; ++i) {
        sigaction(ENDING_SIGNALS[i], &action, &previous_ending[i]);
    }

    interrupted = 0;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved_settings) == 0;
    if (terminal) {
        termios key_mode = saved_settings;
        key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C
        key_mode.c_cc[VMIN] = 1;
        key_mode.c_cc[VTIME] = 0;
        settings_changed = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &key_mode);
    }

    // Only SIGINT stays blocked outside the waits.
    sigset_t wait_mask = original;
    sigdelset(&wait_mask, SIGINT);
    sigset_t outside_waits = original;
    sigaddset(&outside_waits, SIGINT);
    sigprocmask(SIG_SETMASK, &outside_waits, nullptr);

    const int first = read_byte(&wait_mask, nullptr);
    if (terminal && first >= 0) swallow_rest_of_key(first, &wait_mask);

    sigprocmask(SIG_BLOCK, &held, nullptr);
    restore_terminal();
    settings_changed = 0;
    // Pending signals reach this module's handlers, which are harmless now,
    // before the previous ones come back.
    sigprocmask(SIG_SETMASK, &original, nullptr);
    sigaction(SIGINT, &previous_interrupt, nullptr);
    for (int i = 0; i < ENDING_COUNT; ++i) {
        sigaction(ENDING_SIGNALS[i], &previous_ending[i], nullptr);
    }
}
