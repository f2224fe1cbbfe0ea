#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_test.sh SOURCE BUILD WORK - runs README.md's commands for a prefix
# of one's own ("Build and install": the block that installs with --prefix
# "$HOME/zelmxcc") as they stand, in WORK as the current folder and as
# HOME, with "build" the build tree BUILD and "examples" the source tree's;
# under a private Xvfb (scripts/with-xvfb.sh) for the host the block runs.
# Passes when every command succeeds and that host got its notification.
set -euo pipefail
src=$1 build=$2 work=$3

# The README's block, as it stands.
awk '
    /^```sh$/ { inblock = 1; block = ""; next }
    /^```$/ && inblock { inblock = 0; if (block ~ /--prefix "\$HOME\/zelmxcc"/) { printf "%s", block; exit } next }
    inblock { block = block $0 "\n" }
' "$src/README.md" >"$work/readme.sh"
[ -s "$work/readme.sh" ] || { echo "readme_test: no block with --prefix \"\$HOME/zelmxcc\" in README.md" >&2; exit 1; }
echo "--- README.md's commands:"
cat "$work/readme.sh"

ln -s "$build" "$work/build"
ln -s "$src/examples" "$work/examples"
cd "$work"
export HOME="$work"
unset PKG_CONFIG_PATH LD_LIBRARY_PATH
out=$(bash "$src/scripts/with-xvfb.sh" bash -euo pipefail "$work/readme.sh" 2>&1) \
    || { echo "$out"; echo "readme_test: the commands failed" >&2; exit 1; }
echo "$out"
grep -q "^notification: message 0x8001, the class program has ended$" <<<"$out" \
    || { echo "readme_test: the host built by the commands got no notification" >&2; exit 1; }
[ -x "$work/myhost-build/zelmxcc-example" ] || { echo "readme_test: the CMake build made no host" >&2; exit 1; }
