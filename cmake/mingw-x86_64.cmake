# SPDX-License-Identifier: MIT
# Cross toolchain for the 64-bit build of the Windows DLLs: mingw-w64 for
# x86_64 from Debian (g++-mingw-w64-x86-64), run under 64-bit Wine (wine64)
# for the tests. The product is the 32-bit build; this one runs the same
# suites where the machine runs no 32-bit programs (scripts/test-windows.sh).
#
#   cmake -S . -B out/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#
# The Wine loader is wine64 itself, not the "wine" wrapper, which tries the
# 32-bit loader first.

set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELM_MINGW_TRIPLE x86_64-w64-mingw32)
set(ZELM_WINE_NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
