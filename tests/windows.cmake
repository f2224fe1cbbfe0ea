# SPDX-License-Identifier: MIT
# Tests of the 32-bit Windows DLLs, run under Wine (included by
# tests/CMakeLists.txt on Windows): ctest starts every test program through
# scripts/wine-run.sh (the cross-compiling emulator), in the build's
# own Wine prefix. Windows that the tests make need an X display (DISPLAY);
# scripts/test-windows.sh runs ctest on a private Xvfb display.

# ---- GoogleTest, cross-compiled from Debian's sources -------------------------
set(ZELM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${ZELM_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ZELM_GTEST_SOURCE_DIR} (apt-get install googletest)")
endif()
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZELM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# ---- Wine -------------------------------------------------------------------------
find_program(ZELM_WINE NAMES wine REQUIRED)
set(ZELM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
# The 64-bit build runs its programs with the wine64 loader, in a 64-bit
# prefix (wine-run.sh).
set(ZELM_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)
if(ZELM_WIN64)
  set(ZELM_WINE_RUN ${CMAKE_COMMAND} -E env WINELOADER=${ZELM_WINE} WINEARCH=win64 ${ZELM_WINE_RUN})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELM_WINE_RUN} ${ZELM_WINEPREFIX})

# ---- Fixture programs (class programs started by the library) ----------------------
add_subdirectory(programs)

# ---- Test programs ---------------------------------------------------------------
add_library(zelmwintest STATIC support/wintest.windows.cpp support/probepath.windows.cpp
            support/testsys.cpp support/testsys.windows.cpp)
target_include_directories(zelmwintest PUBLIC support ${PROJECT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/hostsvc)
target_link_libraries(zelmwintest PUBLIC GTest::gtest)

set(ZELM_WIN_FIXTURES zxcprobe zxcprobe_console zxcwin zxcunload zxcstall zxcwidth
    zxcwidth_console)

# Where the machine runs 32-bit programs beside 64-bit ones, the 64-bit
# build's tests also end the 32-bit programs of bin/other, and are ended by
# its 32-bit zxckill (scripts/test-windows.sh sets it).
option(ZELM_WINE_CROSS "The 64-bit build's tests run 32-bit programs too" OFF)

# The platform backend on its own, with the system's real calls.
add_executable(zelmplat_windows_test plat/backend_test.windows.cpp $<TARGET_OBJECTS:zelmplat_windows>)
target_include_directories(zelmplat_windows_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zelmplat_windows_test PRIVATE zelmwintest GTest::gtest_main user32)
add_dependencies(zelmplat_windows_test ${ZELM_WIN_FIXTURES})
if(ZELM_WIN64)
  add_dependencies(zelmplat_windows_test zxcwidth_other)
  if(ZELM_WINE_CROSS)
    target_compile_definitions(zelmplat_windows_test PRIVATE ZELM_CROSS_WIDTH)
  endif()
endif()

# The DLL as a host loads it: by name and ordinal, __stdcall.
add_executable(zelmxcc_abi_test install/abi_test.windows.cpp)
target_link_libraries(zelmxcc_abi_test PRIVATE zelmwintest GTest::gtest_main)
add_dependencies(zelmxcc_abi_test zelmxcc zelmws zelmenv)

# Class sessions end to end: real programs, windows and files.
# The session table (portable, with its Windows adapter) and the
# Windows-only scenarios.
add_executable(zelmxcc_session_test api/session_test.cpp support/tswin.windows.cpp
               api/session_test.windows.cpp)
target_link_libraries(zelmxcc_session_test PRIVATE zelmxcc zelmws zelmenv zelmwintest
                      GTest::gtest_main user32)
add_dependencies(zelmxcc_session_test ${ZELM_WIN_FIXTURES})

# The portable behaviour suite (tests/api, listed in portable.cmake) against
# ZELMXCC.dll, with the Windows test support and the Win32 class program
# fixture.
include(${CMAKE_CURRENT_SOURCE_DIR}/portable.cmake)
add_executable(zelmxcc_behaviour ${ZELM_API_SOURCES})
target_link_libraries(zelmxcc_behaviour PRIVATE zelmxcc zelmws zelmenv zelmwintest GTest::gtest)
target_include_directories(zelmxcc_behaviour PRIVATE ${ZELM_API_DIR})
target_compile_definitions(zelmxcc_behaviour PRIVATE "ZXCPROBE_PATH=ZxcProbePath()")
target_compile_options(zelmxcc_behaviour PRIVATE
  "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/support/probepath.h")
add_dependencies(zelmxcc_behaviour ${ZELM_WIN_FIXTURES})

# The portable fault suite (tests/faults, listed in portable.cmake): the same
# core linked statically, the platform calls wrapped at the seam (only in
# this test program) so that failures the system cannot produce on demand
# can be injected. The list of wrapped calls is shared with the Linux build.
add_executable(zelmxcc_faults
  ${ZELM_FAULTS_SOURCES}
  $<TARGET_OBJECTS:zelmxcc_core>
  $<TARGET_OBJECTS:zelmplat_windows>)
target_link_libraries(zelmxcc_faults PRIVATE zelmws zelmenv zelmwintest GTest::gtest user32)
target_include_directories(zelmxcc_faults PRIVATE ${ZELM_FAULTS_DIR} ${ZELM_API_DIR}
                           ${PROJECT_SOURCE_DIR}/src)
target_link_options(zelmxcc_faults PRIVATE ${ZELM_WRAP_FLAGS})
target_compile_definitions(zelmxcc_faults PRIVATE "ZXCPROBE_PATH=ZxcProbePath()")
target_compile_options(zelmxcc_faults PRIVATE
  "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/support/probepath.h")
add_dependencies(zelmxcc_faults ${ZELM_WIN_FIXTURES})

# The memory service's own suite (tests/hostsvc) against ZELMENV.dll. (The
# store's suite makes its directories with mkdtemp, which Windows lacks.)
add_executable(zelmenv_test hostsvc/zelmenv_test.cpp)
target_link_libraries(zelmenv_test PRIVATE zelmenv GTest::gtest_main)

# The binary interface, read with objdump (runs on the build machine).
add_test(NAME zelmxcc_windows_binary
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-windows-binary.sh ${ZELM_MINGW_OBJDUMP}
          $<TARGET_FILE_DIR:zelmxcc>)
set_tests_properties(zelmxcc_windows_binary PROPERTIES LABELS windows)

# Where Wine cannot run this build's programs (32-bit ones on a machine
# without 32-bit emulation), the test programs are built but only the
# checks above run: ctest would have to start them to list their cases.
option(ZELM_WINE_TESTS "Run the Windows tests under Wine" ON)

# The .zip of the install tree (cmake/package.cmake): made with cpack into a
# temporary folder, its contents and DLLs checked, a host built against it
# and, with the Wine tests, run.
string(TOLOWER "${CMAKE_BUILD_TYPE}" ZELM_BUILD_TYPE_LOWER)
# Microsoft's linker as LLVM has it (Debian: lld), for a host linked against
# ZELMXCC.lib.
find_program(ZELM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
if(ZELM_WIN64)
  set(ZELM_ZIP_SYSTEM win64)
else()
  set(ZELM_ZIP_SYSTEM win32)
endif()
add_test(NAME zelmxcc_windows_zip
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-tempdir.sh
    ${CMAKE_COMMAND}
    -DCPACK=${CMAKE_CPACK_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DWORK_DIR=@TMP@
    -DVERSION=${PROJECT_VERSION}
    -DSYSTEM_NAME=${ZELM_ZIP_SYSTEM}
    -DBUILD_TYPE=${ZELM_BUILD_TYPE_LOWER}
    -DCHECK_BINARY=${PROJECT_SOURCE_DIR}/scripts/check-windows-binary.sh
    -DOBJDUMP=${ZELM_MINGW_OBJDUMP}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/install/dist-consumer.c
    -DMSVC_HOST_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/install/msvc-host.c
    -DLLVM_DLLTOOL=${ZELM_LLVM_DLLTOOL}
    -DLLD_LINK=${ZELM_LLD_LINK}
    -DRUN=${ZELM_WINE_TESTS}
    -DWINE_RUN=${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
    -DWINE_PREFIX=${ZELM_WINEPREFIX}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/zip_test.cmake)
set_tests_properties(zelmxcc_windows_zip PROPERTIES LABELS windows TIMEOUT 240)
if(ZELM_WIN64)
  set_tests_properties(zelmxcc_windows_zip PROPERTIES
    ENVIRONMENT "WINELOADER=${ZELM_WINE};WINEARCH=win64")
endif()
if(NOT ZELM_WINE_TESTS)
  return()
endif()

# Every case of the portable suites runs here: they tell the systems apart
# themselves where the two differ.
foreach(test zelmplat_windows_test zelmxcc_abi_test zelmxcc_session_test zelmxcc_behaviour
        zelmxcc_faults zelmenv_test)
  gtest_discover_tests(${test}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    PROPERTIES TIMEOUT 240 LABELS windows)
endforeach()

# The host program under Wine: a whole session from its script mode.
add_test(NAME zelmxcc_host_windows
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-windows-host.sh
          ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${ZELM_WINEPREFIX}
          ${CMAKE_BINARY_DIR}/bin ${CMAKE_CURRENT_SOURCE_DIR}/host/session.windows.zxc)
set_tests_properties(zelmxcc_host_windows PROPERTIES LABELS windows TIMEOUT 240)

# The installed folder, as a Windows host author takes it.
add_test(NAME zelmxcc_windows_dist
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-windows-dist.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
          ${CMAKE_C_COMPILER} ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${ZELM_WINEPREFIX}
          ${CMAKE_CURRENT_SOURCE_DIR}/install/dist-consumer.c)
set_tests_properties(zelmxcc_windows_dist PROPERTIES LABELS windows TIMEOUT 240)

# The scripts start Wine through wine-run.sh themselves.
if(ZELM_WIN64)
  set_tests_properties(zelmxcc_host_windows zelmxcc_windows_dist PROPERTIES
    ENVIRONMENT "WINELOADER=${ZELM_WINE};WINEARCH=win64")
endif()
