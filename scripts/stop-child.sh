# SPDX-License-Identifier: MIT
# stop-child.sh - sourced by the scripts that start servers for the tests
# (with-xvfb.sh, with-mutter.sh): stops one of the caller's children.
#
#   stop_child PID          TERM, up to 5 s for it to end, then KILL
#   stop_child -g PID       the same to the process group that PID leads,
#                           whose leader is waited for; the KILL also takes
#                           whatever the leader left in its group
stop_child() {
    local target pid i=0 state
    if [ "$1" = -g ]; then pid=$2; target="-$2"; else pid=$1; target=$1; fi
    kill -TERM -- "$target" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    while [ $i -lt 100 ]; do
        state=""
        read -r _ _ state _ 2>/dev/null <"/proc/$pid/stat" || true
        if [ -z "$state" ] || [ "$state" = Z ]; then
            break
        fi
        sleep 0.05
        i=$((i + 1))
    done
    kill -KILL -- "$target" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
}
