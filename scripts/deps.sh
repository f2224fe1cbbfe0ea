#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the builds and tests need, when missing.
#   scripts/deps.sh linux     compiler, CMake, GoogleTest, XCB, Xlib and XInput headers, libedit,
#                             Xvfb, openbox, dpkg-dev and file (cpack's Debian packages: dpkg-shlibdeps),
#                             groff-base (the manual page's check), lintian (checks the packages);
#                             for the Wayland suite GNOME's compositor with Xwayland and a session
#                             bus, XTEST's XCB header, and real GTK 3 and Qt 5 programs with Qt's
#                             Wayland plugin (mousepad, yad, featherpad, qtwayland5)
#   scripts/deps.sh windows   mingw-w64 (i686, x86_64), Wine (32-bit, 64-bit), Xvfb, LLVM's dlltool
#                             and lld-link (import libraries for Microsoft's linker, and their test)
set -euo pipefail

want=()
case "${1:-linux}" in
    linux)
        want=(g++ cmake make pkg-config googletest libgtest-dev libxcb1-dev libxcb-ewmh-dev
                    libxcb-icccm4-dev libxcb-res0-dev libxcb-record0-dev libxau-dev libx11-dev libxi-dev libedit-dev xvfb xauth
                    openbox x11-utils binutils dpkg-dev file lintian groff-base
                    mutter xwayland dbus-daemon libxcb-xtest0-dev mousepad yad featherpad qtwayland5) ;;
    windows)
        want=(g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
                    cmake make googletest xvfb xauth wine wine32:i386 wine64 llvm lld) ;;
    *) echo "usage: $0 linux|windows" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
