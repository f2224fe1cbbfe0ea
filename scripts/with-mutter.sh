#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# with-mutter.sh - run a command in a headless GNOME Wayland session of its own.
#
#   scripts/with-mutter.sh COMMAND [ARG...]
#
# Starts a session bus (dbus-daemon) and GNOME's compositor headless
# (mutter --headless --wayland --virtual-monitor 1280x1024) with its
# Xwayland, each in a process group of its own (and told to stop when
# this script ends without its clean-up, killed), in a private runtime
# folder (XDG_RUNTIME_DIR, mode 0700) and a private home. Waits, on
# evidence, until the compositor's log names its Wayland socket and its X
# display, the socket exists, and its X window manager has announced itself
# on that display (_NET_SUPPORTING_WM_CHECK, read with the authority file
# that it keeps in the runtime folder). Then runs the command with the
# environment such a session gives its programs: WAYLAND_DISPLAY and
# DISPLAY both set, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
# XDG_SESSION_TYPE=wayland, and no toolkit forced onto X (GDK_BACKEND,
# QT_QPA_PLATFORM and the like are taken out). Afterwards it stops both
# process groups (TERM, up to 5 s, then KILL), removes the lock and socket
# files of the compositor's displays when their server is gone, and the
# folders. Exits with the command's status; with 125 when the session
# cannot be started (what went wrong is on stderr).
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: with-mutter.sh COMMAND [ARG...]" >&2
    exit 125
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/with-mutter.XXXXXX") || exit 125
bus_pid=""
mutter_pid=""
cmd_pid=""
displays=()

# stop_child -g PID: the process group led by PID, TERM, up to 5 s for its
# leader to end, then KILL to the whole group.
source "$(dirname "${BASH_SOURCE[0]}")/stop-child.sh"

# The lock file names the server's process; a display whose server is gone
# (a compositor that was killed leaves them) gets its files removed.
remove_stale_display() {
    local n=$1 pid=""
    read -r pid 2>/dev/null <"/tmp/.X$n-lock" || true
    pid=${pid// /}
    if [ -n "$pid" ] && [ -z "${pid//[0-9]/}" ] && ! kill -0 "$pid" 2>/dev/null; then
        rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
    fi
}

cleanup() {
    if [ -n "$cmd_pid" ]; then stop_child -g "$cmd_pid"; fi
    if [ -n "$mutter_pid" ]; then stop_child -g "$mutter_pid"; fi
    if [ -n "$bus_pid" ]; then stop_child -g "$bus_pid"; fi
    for n in "${displays[@]}"; do remove_stale_display "$n"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
    echo "with-mutter.sh: $1" >&2
    if [ -e "$tmp/mutter.log" ]; then cat "$tmp/mutter.log" >&2; fi
    exit 125
}

for tool in mutter Xwayland dbus-daemon xprop setsid setpriv; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps.sh linux)"
done

# The X socket folder, as an X server makes it: the compositor makes it
# itself under the umask (0755, which its own check then refuses).
if [ ! -d /tmp/.X11-unix ]; then
    mkdir -m 1777 /tmp/.X11-unix 2>/dev/null || true
fi
mode=$(stat -c %a /tmp/.X11-unix 2>/dev/null || echo none)
[ "$mode" = 1777 ] || fail "/tmp/.X11-unix must be mode 1777 (it is $mode)"

run="$tmp/run"
home="$tmp/home"
mkdir -m 700 "$run" "$home"
export XDG_RUNTIME_DIR="$run"
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
export XDG_SESSION_TYPE=wayland
unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET XAUTHORITY DBUS_SESSION_BUS_ADDRESS
unset GDK_BACKEND QT_QPA_PLATFORM SDL_VIDEODRIVER SDL_VIDEO_DRIVER CLUTTER_BACKEND
unset MOZ_ENABLE_WAYLAND ELECTRON_OZONE_PLATFORM_HINT WINIT_UNIX_BACKEND ZELMXCC_WAYLAND

# The session bus, ready once it has printed its address.
mkfifo "$tmp/bus-address"
setsid setpriv --pdeathsig TERM dbus-daemon --session --nofork --nopidfile --address="unix:path=$run/bus" \
    --print-address=3 3>"$tmp/bus-address" </dev/null >"$tmp/bus.log" 2>&1 &
bus_pid=$!
address=""
read -r -t 30 address <"$tmp/bus-address" || true
[ -n "$address" ] || { cat "$tmp/bus.log" >&2; fail "the session bus did not start"; }
export DBUS_SESSION_BUS_ADDRESS="$address"

: >"$tmp/mutter.log"   # there before the loop below reads it, whenever the job opens it
setsid setpriv --pdeathsig TERM mutter --headless --wayland --virtual-monitor 1280x1024 </dev/null >"$tmp/mutter.log" 2>&1 &
mutter_pid=$!

# Evidence, not sleeps: the log names the displays (mutter 43: "Using public
# X11 display :0, (using :1 for managed services)" and "Using Wayland display
# name 'wayland-0'"), then the socket, the authority file and the manager.
wayland=""
display=""
ready=""
i=0
while [ $i -lt 1200 ]; do
    kill -0 "$mutter_pid" 2>/dev/null || fail "mutter ended while starting:"
    if [ -z "$display" ]; then
        line=$(grep -m1 -o 'Using public X11 display :[0-9]*, (using :[0-9]*' "$tmp/mutter.log" || true)
        if [ -n "$line" ]; then
            display=$(printf '%s' "$line" | sed -n 's/.*display :\([0-9]*\),.*/\1/p')
            displays=("$display" "$(printf '%s' "$line" | sed -n 's/.*using :\([0-9]*\)$/\1/p')")
        fi
    fi
    if [ -z "$wayland" ]; then
        wayland=$(sed -n "s/.*Using Wayland display name '\([^']*\)'.*/\1/p" "$tmp/mutter.log" | head -n1) || true
    fi
    if [ -n "$display" ] && [ -n "$wayland" ] && [ -S "$run/$wayland" ]; then
        auth=$(ls "$run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1 || true)
        if [ -n "$auth" ]; then
            check=$(DISPLAY=":$display" XAUTHORITY="$auth" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null |
                    sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p') || true
            if [ -n "$check" ] &&
               DISPLAY=":$display" XAUTHORITY="$auth" xprop -id "$check" _NET_SUPPORTING_WM_CHECK 2>/dev/null |
                   grep -q "window id # $check\$"; then
                ready=1
                break
            fi
        fi
    fi
    sleep 0.05
    i=$((i + 1))
done
[ -n "$ready" ] || fail "mutter did not get ready within 60 s:"

export WAYLAND_DISPLAY="$wayland"
export DISPLAY=":$display"
export XAUTHORITY="$auth"

# In a process group of its own, in the background, so that a signal to
# this script is acted on at once and whatever the command leaves is ended.
setsid setpriv --pdeathsig TERM "$@" <&0 &
cmd_pid=$!
rc=0
wait "$cmd_pid" || rc=$?
# The command has ended; what it may have left in its group goes with it.
kill -KILL -- "-$cmd_pid" 2>/dev/null || true
cmd_pid=""
exit $rc
