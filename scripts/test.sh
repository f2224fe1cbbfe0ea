#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test suite: the Linux library (plain, with
# AddressSanitizer+UndefinedBehaviorSanitizer, with ThreadSanitizer) and the
# Windows DLLs of both widths: their build, binary check and suites under
# Wine (scripts/test-windows.sh: the 32-bit DLLs under 32-bit Wine and the
# 64-bit ones under 64-bit Wine, with a host of one width ending a program
# of the other; on a machine that runs no 32-bit programs, the 32-bit DLLs'
# binary check and the 64-bit suites alone). Installs what is missing
# (Debian packages) first. Every ctest run counts in the closing total.
#
#   scripts/test.sh            everything
#   scripts/test.sh linux      the Linux builds only
#   scripts/test.sh windows    the Windows build only
#
# Everything it builds and writes goes under out/ (gitignored): out/linux,
# out/asan, out/tsan, out/win32, out/win64 and the Windows run's log
# out/windows.log.
set -euo pipefail
cd "$(dirname "$0")/.."

what="${1:-all}"
jobs="${JOBS:-2}"
passed=0
failed=0
failures=()

# Adds the counts of a ctest log (the closing line of every ctest run in it:
# the Windows log holds one per width) to the totals; RC is the exit status of
# what wrote it, LABEL names it in the failures.
count_log() {
    local log="$1" rc="$2" label="$3"
    local line nfail=0 ntotal=0
    local lines
    lines=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true)
    if [ -z "$lines" ]; then
        failures+=("$label: ctest did not finish (exit $rc)")
        failed=$((failed + 1))
        return
    fi
    while read -r line; do
        nfail=$((nfail + $(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")))
        ntotal=$((ntotal + $(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")))
    done <<<"$lines"
    passed=$((passed + ntotal - nfail))
    failed=$((failed + nfail))
    [ "$nfail" -eq 0 ] && [ "$rc" -eq 0 ] || failures+=("$label: $nfail of $ntotal failed (exit $rc)")
}

# Runs ctest in a build directory and adds its counts to the totals.
run_ctest() {
    local dir="$1"; shift
    local rc=0
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") 2>&1 | tee "$dir/ctest.log" || rc=$?
    count_log "$dir/ctest.log" "$rc" "$dir"
}

build_linux() {
    local dir="$1"; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

if [ "$what" = all ] || [ "$what" = linux ]; then
    scripts/deps.sh linux
    build_linux out/linux
    run_ctest out/linux

    build_linux out/asan -DZELMXCC_SANITIZE=address
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest out/asan

    build_linux out/tsan -DZELMXCC_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest out/tsan
fi

if [ "$what" = all ] || [ "$what" = windows ]; then
    rc=0
    mkdir -p out
    BUILD_WIN=out/win32 BUILD_WIN64=out/win64 scripts/test-windows.sh 2>&1 | tee out/windows.log || rc=$?
    count_log out/windows.log "$rc" windows
fi

for f in "${failures[@]+"${failures[@]}"}"; do echo "FAILED: $f"; done
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
