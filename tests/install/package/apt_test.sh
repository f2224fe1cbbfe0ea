#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# apt_test.sh DEBS WORK SOURCE VERSION PROBE - installs the Debian packages
# made by package.debian (DEBS) with apt-get, as a user would, and uses the
# system as it then is: no search path of any kind given. The example host
# is built from the installed documents as examples/README.md says and run
# on a private Xvfb, ownhost.c (host services of its own) is built through
# pkg-config, the host program runs its installed demonstration. Then the
# packages are purged again, also when a step fails or the test is
# interrupted, and nothing of them may be left.
#
# Root only (exit 77, ctest's skip, otherwise), and only where none of the
# packages is installed (exit 77 too: a user's own installation is never
# touched). A lock file keeps two runs on one machine apart. Packages come
# only from DEBS and what is installed already: apt-get downloads nothing.
set -euo pipefail
debs=$1 work=$2 src=$3 version=$4 probe=$5
packages=(libzelmxcc0 libzelmws0 libzelmxcc-dev zelmxcc-host)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing packages needs root"
    exit 77
fi
exec 9>"${TMPDIR:-/tmp}/zelmxcc-package-test.lock"
flock -w 600 9 || { echo "apt_test: another run holds the lock" >&2; exit 1; }
apt() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q -y "$@"
}
fail() { echo "apt_test: $*" >&2; exit 1; }

# The packages of the list that dpkg knows, in any state.
present() {
    local p status
    for p in "${packages[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        if [ -n "$status" ] && [ "$status" != not-installed ]; then echo "$p"; fi
    done
}

installed=0
cleanup() {
    local rc=$? left
    if [ "$installed" = 1 ]; then
        left=$(present)
        if [ -n "$left" ]; then
            # shellcheck disable=SC2086
            apt purge $left >"$work/purge.log" 2>&1 || {
                cat "$work/purge.log" >&2
                echo "apt_test: purging the packages failed" >&2
                rc=1
            }
        fi
    fi
    exit $rc
}
left=$(present)
if [ -n "$left" ]; then
    echo "skipped:" $left "on this system; this test installs and removes its own"
    exit 77
fi
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- Install ----
# Readable by apt's own user, which opens the files.
mkdir "$work/debs"
cp "$debs"/*.deb "$work/debs/"
chmod 755 "$work" "$work/debs"
installed=1
# No package source but the files: apt-get knows only these and what is
# installed, so it downloads nothing (and writes no package cache).
mkdir "$work/no-sources"
apt -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/no-sources" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    install --no-install-recommends "$work"/debs/*.deb \
    >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] || fail "$p is not installed"
done
# (On a merged /usr the cache may name /lib for /usr/lib.)
# (Output taken whole first: grep -q stops reading, and under pipefail the
# writer's broken pipe would fail the pipeline.)
cache=$(ldconfig -p)
grep -q "libzelmxcc.so.0 .*=> .*/lib/$multiarch/libzelmxcc.so.0$" <<<"$cache" \
    || fail "the loader's cache does not know libzelmxcc.so.0"

# ---- Built against the system ----
flags=$(pkg-config --cflags --libs zelmxcc zelmws)
[ "$(echo $flags)" = "-lzelmxcc -lzelmws -lzelmenv" ] \
    || fail "pkg-config --cflags --libs zelmxcc zelmws: $flags"
[ "$(pkg-config --modversion zelmxcc)" = "$version" ] || fail "pkg-config --modversion zelmxcc"

# The example host, from the installed documents (examples/README.md).
cd "$work"
cmake -S /usr/share/doc/zelmxcc/examples -B example-build >"$work/example.log" 2>&1 \
    && cmake --build example-build >>"$work/example.log" 2>&1 \
    || { cat "$work/example.log" >&2; fail "the installed example does not build"; }
out=$(bash "$src/scripts/with-xvfb.sh" example-build/zelmxcc-example 2>&1) \
    || { echo "$out" >&2; fail "zelmxcc-example failed"; }
echo "$out"
grep -q "^notification: message 0x8001, the class program has ended$" <<<"$out" \
    || fail "zelmxcc-example: no notification"
out=$(bash "$src/scripts/with-xvfb.sh" example-build/zelmxcc-example "wc -c" 2>&1) \
    || { echo "$out" >&2; fail "zelmxcc-example \"wc -c\" failed"; }
grep -q "^28 " <<<"$out" || { echo "$out" >&2; fail "zelmxcc-example \"wc -c\": no count"; }

# A host with host services of its own: libzelmxcc alone.
cc -Wall -Werror -o ownhost "$src/tests/install/ownhost.c" $(pkg-config --cflags --libs zelmxcc) \
    || fail "ownhost does not build against the system"
mkdir ownhost-work
out=$(./ownhost "$probe" "$work/ownhost-work") || { echo "$out" >&2; fail "ownhost failed"; }
grep -q "ownhost: ok$" <<<"$out" || fail "ownhost: $out"

# The host program from PATH: its version, and its demonstration with its
# class program found on PATH.
cd /
[ "$(command -v zelmxcc-host)" = /usr/bin/zelmxcc-host ] || fail "zelmxcc-host is not on PATH"
out=$(zelmxcc-host --version) || fail "zelmxcc-host --version failed"
grep -q "^zelmxcc-host $version\b" <<<"$out" || fail "zelmxcc-host --version: $out"
out=$(bash "$src/scripts/with-xvfb.sh" zelmxcc-host /usr/share/zelmxcc/demo.zxc 2>&1) \
    || { echo "$out" >&2; fail "the installed demonstration failed"; }

# ---- Removed ----
apt purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
installed=0
left=$(present)
[ -z "$left" ] || fail "still there after the purge:" $left
for path in /usr/include/zelmxcc.h /usr/lib/$multiarch/libzelmxcc.so.0 /usr/share/doc/zelmxcc \
            /usr/bin/zelmxcc-host; do
    [ ! -e "$path" ] || fail "$path is left after the purge"
done
cache=$(ldconfig -p)
if grep -q libzelmxcc.so.0 <<<"$cache"; then fail "the loader's cache still names libzelmxcc.so.0"; fi
echo "installed with apt-get, built against and used, purged: ${packages[*]}"
