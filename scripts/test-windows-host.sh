#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# test-windows-host.sh WINE-RUN PREFIX BINDIR SCRIPT - zelmxcc-host.exe drives a
# whole class session from a script under Wine: the notification arrives,
# the session is listed as ended, and the end call deletes the inputs file.
set -euo pipefail
wine_run=$1 prefix=$2 bindir=$3 script=$4
cd "$bindir"
rm -f host-report.txt host-report.txt.inputs
rc=0
out=$("$wine_run" "$prefix" ./zelmxcc-host.exe "$script" 2>&1) || rc=$?
printf '%s\n' "$out"
rm -f host-report.txt host-report.txt.inputs
fail() { echo "host-session: $1" >&2; exit 1; }
[ $rc -eq 0 ] || fail "exit status $rc"
grep -q "notification: message 0x8001: session 1 has ended" <<<"$out" || fail "no notification"
grep -q "session 1: ended" <<<"$out" || fail "not listed as ended"
grep -q " gone" <<<"$out" || fail "the inputs file was not deleted"
echo "host-session: ok"
