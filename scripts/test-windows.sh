#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows DLLs (ZELMXCC.dll, ZELMWS.dll, ZELMENV.dll) of both
# widths with mingw-w64, checks their binary interface and runs their test
# suites under Wine on a private Xvfb display. Installs what is missing
# (Debian packages) first.
#
# Both widths are products: the 32-bit build (out/win32) runs its suites
# under 32-bit Wine, the 64-bit build (out/win64) under 64-bit Wine, where
# its tests also end 32-bit programs and are ended by a 32-bit host
# (ZELM_WINE_CROSS). Wine runs 32-bit Windows programs in 32-bit Linux
# processes: on a machine that runs none (a kernel without IA-32
# emulation, or with it switched off: ia32_emulation=off, the kernel's
# "32-bit emulation disabled"), the 32-bit DLLs are built and their binary
# interface checked, and the suites run on the 64-bit build alone, without
# the cross-width cases. Every ctest run is in the output.
#
#   scripts/test-windows.sh [CTEST-ARGUMENT...]
#
#   BUILD_WIN    build directory of the 32-bit build (default out/win32)
#   BUILD_WIN64  build directory of the 64-bit build (default out/win64)
#   JOBS         parallel build jobs (default 2)
#   CTEST_JOBS   parallel tests (default 1: the tests share one desktop,
#                whose foreground window some of them watch)
#   ZELM_ASSUME_NO_IA32=1  a check of the script itself, not a way to skip
#                anything: take the path of a machine that runs no 32-bit
#                programs (the suites on the 64-bit build alone) on one
#                that does, to see that path work
#
# Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${BUILD_WIN:-out/win32}"
build64="${BUILD_WIN64:-out/win64}"
jobs="${JOBS:-2}"
ctest_jobs="${CTEST_JOBS:-1}"
wine64=/usr/lib/wine/wine64

if [ "${1:-}" = --under-display ]; then
    # Second stage, inside scripts/with-xvfb.sh: DISPLAY is ours.
    dir=$2
    shift 2
    prefix=$(sed -n 's/^ZELM_WINEPREFIX:[A-Z]*=//p' "$dir/CMakeCache.txt")
    export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if grep -q '^ZELM_WINE:[A-Z]*=.*/wine64$' "$dir/CMakeCache.txt"; then
        export WINELOADER=$wine64 WINEARCH=win64
    fi
    scripts/wine-run.sh "$prefix"
    # One server for the whole run, so that no test waits for it to start;
    # it ends every Wine process of the prefix when it is stopped.
    wineserver -p
    rc=0
    (cd "$dir" && ctest --output-on-failure -j"$ctest_jobs" "$@") || rc=$?
    wineserver -k || true
    wineserver -w || true
    exit $rc
fi

# ---- Packages -----------------------------------------------------------------
scripts/deps.sh windows

# Can this machine run 32-bit programs? Ask the 32-bit Wine loader for its
# version ("Exec format error" when it cannot).
runs32=1
if [ "${ZELM_ASSUME_NO_IA32:-0}" = 1 ]; then
    echo "test-windows.sh: ZELM_ASSUME_NO_IA32=1: taking the path of a machine that runs" \
         "no 32-bit programs"
    runs32=0
elif ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    runs32=0
fi

# configure DIR TOOLCHAIN [CMAKE-ARGUMENT...]
configure() {
    local dir=$1 toolchain=$2
    shift 2
    local generator=()
    if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
        generator=(-G Ninja)
    fi
    cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

rc=0
# ---- The 32-bit build: its suites under 32-bit Wine, or its binary check alone ----------
if [ "$runs32" = 1 ]; then
    configure "$build" cmake/mingw-i686.cmake -DZELM_WINE_TESTS=ON
    cmake --build "$build" -j"$jobs"
    scripts/with-xvfb.sh "$root/scripts/test-windows.sh" --under-display "$build" "$@" || rc=$?
else
    configure "$build" cmake/mingw-i686.cmake -DZELM_WINE_TESTS=OFF
    cmake --build "$build" -j"$jobs"
    (cd "$build" && ctest --output-on-failure) || rc=$?
    echo "test-windows.sh: this machine runs no 32-bit programs: the 32-bit DLLs are built and" \
         "their binary interface checked; the test suites run on the 64-bit build alone," \
         "without the cross-width cases"
fi

# ---- The 64-bit build: its suites under 64-bit Wine, with 32-bit programs beside it ------
cross=OFF
[ "$runs32" = 1 ] && cross=ON
configure "$build64" cmake/mingw-x86_64.cmake -DZELM_WINE_CROSS="$cross"
cmake --build "$build64" -j"$jobs"
scripts/with-xvfb.sh "$root/scripts/test-windows.sh" --under-display "$build64" "$@" || rc=$?
exit $rc
