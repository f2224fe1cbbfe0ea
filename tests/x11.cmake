# SPDX-License-Identifier: MIT
# Tests of the X11 window backend and, through libzelmxcc.so, of class
# sessions with real X clients. Every test runs under a private Xvfb started
# by scripts/with-xvfb.sh (so no display is needed to run them): once on a
# bare server and once under openbox.

if(NOT ZELMXCC_WINDOWS_BACKEND STREQUAL "x11")
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)

# Through bash, so that the script need not keep its executable bit.
set(ZXC_WITH_XVFB bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh)
set(ZXC_X11_MODES plain openbox)
set(ZXC_X11_EMULATOR_plain ${ZXC_WITH_XVFB})
set(ZXC_X11_EMULATOR_openbox ${ZXC_WITH_XVFB} --wm openbox)

# Shared test support; X RECORD (Debian: libxcb-record0-dev) shows when the
# server delivers what.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZXCRECORD REQUIRED IMPORTED_TARGET xcb-record)
add_library(zxc_x11_support STATIC support/x11test.x11.cpp)
target_include_directories(zxc_x11_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(zxc_x11_support PRIVATE ZXCWIN_PATH="$<TARGET_FILE:zxcwin>")
target_link_libraries(zxc_x11_support PUBLIC zelmtestsys ${ZELMPLAT_WIN_LIBS}
                      PkgConfig::ZXCRECORD Threads::Threads)
add_dependencies(zxc_x11_support zxcwin)

# Backend level: the backend's objects with the seam header.
add_library(zxc_x11_backend_tests OBJECT plat/backend_test.x11.cpp)
target_link_libraries(zxc_x11_backend_tests PRIVATE zelmplat_win zxc_x11_support GTest::gtest)

foreach(mode IN LISTS ZXC_X11_MODES)
  add_executable(test_x11_backend_${mode}
    $<TARGET_OBJECTS:zxc_x11_backend_tests>
    $<TARGET_OBJECTS:zelmplat_win>
    $<TARGET_OBJECTS:zelmplat_posix>)
  target_link_libraries(test_x11_backend_${mode} PRIVATE
    zxc_x11_support GTest::gtest GTest::gtest_main Threads::Threads ${ZELMPLAT_WIN_LIBS})
  set_target_properties(test_x11_backend_${mode} PROPERTIES
    CROSSCOMPILING_EMULATOR "${ZXC_X11_EMULATOR_${mode}}")
  gtest_discover_tests(test_x11_backend_${mode}
    TEST_PREFIX "x11.${mode}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180 LABELS "x11")
endforeach()

# End to end: class sessions through the shared library, with the reference
# host services.
if(TARGET zelmxcc AND TARGET zelmws AND TARGET zelmenv)
  # The session table (portable, with its X11 adapter) and the X11-only
  # scenarios.
  add_library(zxc_x11_session_tests OBJECT
    api/session_test.cpp support/tswin.x11.cpp api/session_test.x11.cpp)
  target_link_libraries(zxc_x11_session_tests PRIVATE
    zxc_x11_support zelmxcc zelmws zelmenv GTest::gtest)
  foreach(mode IN LISTS ZXC_X11_MODES)
    add_executable(test_x11_session_${mode} $<TARGET_OBJECTS:zxc_x11_session_tests>)
    target_link_libraries(test_x11_session_${mode} PRIVATE
      zxc_x11_support zelmxcc zelmws zelmenv GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(test_x11_session_${mode} PROPERTIES
      CROSSCOMPILING_EMULATOR "${ZXC_X11_EMULATOR_${mode}}")
    gtest_discover_tests(test_x11_session_${mode}
      TEST_PREFIX "x11.${mode}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 180 LABELS "x11")
  endforeach()
endif()
