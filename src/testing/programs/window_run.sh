#!/bin/sh
# Starts a window program on the X server this script runs under, as a person starts it, waits a
# bounded while for a window to be shown on that (private) display, then tells the program to stop
# with SIGTERM. Says "window shown" once one is mapped, and "exit N" with how the program ended; the
# program's own output follows on standard error. It goes through a file, not this script's pipe,
# which a helper the program started could hold open after the program has ended.
# A program that shows nothing where the X server has no notification area (the tray) is up once its
# output holds <text> instead: it then says "window shown" too.
# It says "server up" once the X server answers, before the program starts.
# Usage: window_run.sh <tries of 0.2 s> <text, or - for a window> <program> [arguments...]
tries=$1
text=$2
shift 2
err=$(mktemp)
# On a loaded machine the server may take a moment to take clients (bounded like the wait below).
i=0
while [ "$i" -lt "$tries" ] && ! xdotool getdisplaygeometry >/dev/null 2>&1; do
    sleep 0.2
    i=$((i + 1))
done
# From here on the server answers, so a program that cannot reach it is at fault; a server that never
# answered is the machine's, and the program is not started.
if ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "server not up"
    rm -f "$err"
    exit 0
fi
echo "server up"
"$@" >"$err" 2>&1 &
pid=$!
i=0
while [ "$i" -lt "$tries" ] && kill -0 "$pid" 2>/dev/null; do
    if xdotool search --onlyvisible --name . >/dev/null 2>&1 ||
        { [ "$text" != - ] && grep -qF -- "$text" "$err"; }; then
        echo "window shown"
        break
    fi
    sleep 0.2
    i=$((i + 1))
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
echo "exit $?"
cat "$err" >&2
rm -f "$err"
