#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench.sh - build the benchmark, run it against a private Xvfb and print
# its table; what it started is stopped when it ends.
#
#   scripts/bench.sh [--quick] [--only GROUP] [--live N] [--rounds N] [BUILD_DIR]
#
# --quick: a short run (a few rounds, up to 100 live sessions and 100
# windows, a 16 MiB object). --only GROUP: one group of rows (notification,
# sessions, windows, during or big). --live N: the sessions rows at N live
# sessions only; --rounds N: that many rounds of each sessions row. Each row
# pairs a call of the library with its raw counterpart, or with the floor of
# its own design, measured interleaved in the same run.
set -euo pipefail
opts=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) opts+=(--quick); shift ;;
        --only) opts+=(--only "${2:?--only needs a group}"); shift 2 ;;
        --live) opts+=(--live "${2:?--live needs a number}"); shift 2 ;;
        --rounds) opts+=(--rounds "${2:?--rounds needs a number}"); shift 2 ;;
        *) break ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/out/bench"}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target zelmbench zxcwin >/dev/null
exec bash "$root/scripts/with-xvfb.sh" "$build/bench/zelmbench" "${opts[@]}" \
    --zxcwin "$build/tests/programs/zxcwin"
