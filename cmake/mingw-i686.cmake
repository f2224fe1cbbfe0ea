# SPDX-License-Identifier: MIT
# Cross toolchain for the 32-bit Windows DLLs (the product): mingw-w64 for
# i686 from Debian (g++-mingw-w64-i686), run under 32-bit Wine for the tests.
#
#   cmake -S . -B out/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELM_MINGW_TRIPLE i686-w64-mingw32)
set(ZELM_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
