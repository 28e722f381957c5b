#!/bin/sh
# Runs the program given as $1 for a person at a terminal. A workflow
# preset hands its build steps /dev/null as input, which would end the
# program's key wait at once; the controlling terminal is taken instead
# whenever the output goes to one.
if [ -t 1 ] && { : </dev/tty; } 2>/dev/null; then
    exec "$1" </dev/tty
fi
exec "$1"
