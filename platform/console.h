// The console the benchmark reports to and waits on.
#pragma once

namespace zb {

// Needs: to be called once, before anything is written to standard output.
// Makes every later write to stdout reach the screen at once, line break or
// not, so a header is visible before the work it announces begins.
void platform_console_open();

// Needs: nothing; standard input may be a terminal, a file, a pipe, at end of
// input or closed.
// Waits for one key press without echo and without Enter, then returns.
// On a terminal the rest of a special key's escape sequence is read too, and
// whatever else was typed ahead or pasted is discarded, so none of it reaches
// the next program. The terminal's settings are restored on return, while
// the process is stopped (Ctrl-Z), and before any signal still at its
// default action ends the process, which then dies of that signal. Key mode
// comes back whenever the process holds the terminal again while it waits:
// continued in the foreground, or brought there running (`bg`, then `fg`),
// within a tenth of a second. Ctrl-C while waiting counts as a key press.
// Not a terminal: reads one byte; end of input or a read error returns at
// once.
void platform_console_wait_key();

}  // namespace zb
