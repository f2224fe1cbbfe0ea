#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# with-tempdir.sh COMMAND [ARG...] - run a command with a new temporary
# folder of its own: "@TMP@" in any argument becomes the folder's path. The
# folder, with whatever the command left in it, is removed afterwards; the
# exit status is the command's. Tests whose programs write reports or logs
# run through it, so that nothing is written into the build or source tree.
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: with-tempdir.sh COMMAND [ARG...]" >&2
    exit 125
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/zelmxcc-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
args=()
for arg in "$@"; do
    args+=("${arg//@TMP@/$dir}")
done
rc=0
"${args[@]}" || rc=$?
exit $rc
