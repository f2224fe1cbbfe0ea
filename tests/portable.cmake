# SPDX-License-Identifier: MIT
# The portable suites, listed once and built for both targets (tests/CMakeLists.txt
# on Linux, tests/windows.cmake on Windows): the behaviour suite against the
# shared library, and the fault suite, which links the same core statically
# with the platform calls wrapped at the seam (faults/wrapped.cmake).
set(ZELM_API_DIR ${CMAKE_CURRENT_LIST_DIR}/api)
set(ZELM_FAULTS_DIR ${CMAKE_CURRENT_LIST_DIR}/faults)

# The shared fixture (a class session and its checks) and the suites' main.
set(ZELM_API_COMMON
  ${ZELM_API_DIR}/zxctest.cpp
  ${ZELM_API_DIR}/main.cpp)

set(ZELM_API_SOURCES
  ${ZELM_API_DIR}/start_test.cpp
  ${ZELM_API_DIR}/end_test.cpp
  ${ZELM_API_DIR}/locks_test.cpp
  ${ZELM_API_COMMON})

set(ZELM_FAULTS_SOURCES
  ${ZELM_FAULTS_DIR}/faults_test.cpp
  ${ZELM_FAULTS_DIR}/registry_test.cpp
  ${ZELM_FAULTS_DIR}/seam.cpp
  ${ZELM_FAULTS_DIR}/seamloop_test.cpp
  ${ZELM_API_COMMON})

include(${ZELM_FAULTS_DIR}/wrapped.cmake)
