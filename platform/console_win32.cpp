#include <conio.h>
#include <stdio.h>
#include <windows.h>

#include "platform/console.h"

namespace {

// _getch announces a special key (arrow, function key) with a first code of
// 0 or 0xE0 and gives the key itself as a second code.
constexpr int KEY_SPECIAL = 0x00;
constexpr int KEY_EXTENDED = 0xE0;

bool input_is_console() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

void zb::platform_console_open() {
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void zb::platform_console_wait_key() {
    if (!input_is_console()) {
        // A file, a pipe, or no input at all: one byte, or end of input,
        // ends the wait; nothing here can block forever on a closed input.
        (void)getchar();
        return;
    }
    // _getch reads without echo and without Enter, and does not return for
    // a modifier key alone, so such a key never ends the wait.
    const int code = _getch();
    if (code == KEY_SPECIAL || code == KEY_EXTENDED) (void)_getch();
}
