# SPDX-License-Identifier: MIT
# Class sessions in a GNOME Wayland session, through libzelmxcc.so, with real
# GTK 3 and Qt 5 programs from Debian (mousepad, yad, featherpad; Qt's Wayland
# plugin installed) and the host program. The whole suite runs in one
# session that scripts/with-mutter.sh starts: GNOME's compositor headless
# with its Xwayland, on a session bus of its own, in a private runtime
# folder (Debian: mutter, xwayland, dbus-daemon).

if(NOT ZELMXCC_WINDOWS_BACKEND STREQUAL "x11" OR NOT TARGET zxc_x11_support OR
   NOT TARGET zelmxcc-host)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZXCXTEST REQUIRED IMPORTED_TARGET xcb-xtest)

add_executable(test_wayland_gnome api/wayland_test.x11.cpp)
target_link_libraries(test_wayland_gnome PRIVATE
  zxc_x11_support zelmxcc zelmws zelmenv PkgConfig::ZXCXTEST GTest::gtest Threads::Threads)
target_compile_definitions(test_wayland_gnome PRIVATE
  ZXCSEEN_PATH="$<TARGET_FILE:zxcseen>"
  ZELMXCC_HOST_PATH="$<TARGET_FILE:zelmxcc-host>")
add_dependencies(test_wayland_gnome zxcseen zelmxcc-host)
# One compositor for the suite: its cases run one after the other in it.
add_test(NAME wayland.gnome
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-mutter.sh $<TARGET_FILE:test_wayland_gnome>)
set_tests_properties(wayland.gnome PROPERTIES TIMEOUT 900 LABELS "wayland")
