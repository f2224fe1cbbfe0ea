# SPDX-License-Identifier: MIT
# zelmxcc as a part of another project (tests/install/subproject): the
# outer project is configured with GoogleTest out of reach and compile
# commands written out, its program built and run. zelmxcc then defines no
# tests, needs no GoogleTest, compiles nothing with -Werror, and its targets
# and version macros are there for the outer project. Run by ctest with -P
# inside scripts/with-tempdir.sh; the variables come from
# tests/install/CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/installcheck.cmake)

set(build ${WORK_DIR}/outer)
run("outer project: configure"
  ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${build} -G ${GENERATOR}
  -DZELMXCC_SOURCE=${SOURCE_DIR}
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})

run("ctest -N" ${CMAKE_CTEST_COMMAND} -N --test-dir ${build})
if(NOT RUN_OUT MATCHES "Total Tests: 0\n")
  message(FATAL_ERROR "the outer project has tests of zelmxcc's:\n${RUN_OUT}")
endif()
file(READ ${build}/compile_commands.json commands)
if(commands MATCHES "-Werror")
  message(FATAL_ERROR "zelmxcc compiles with -Werror inside another project")
endif()
if(EXISTS ${build}/CPackConfig.cmake)
  message(FATAL_ERROR "zelmxcc set up cpack for the outer project")
endif()

run("outer project: build" ${CMAKE_COMMAND} --build ${build} --target outer -j2)
run("outer" ${build}/outer)
if(NOT RUN_OUT STREQUAL "outer: ${VERSION} ${VERSION} 0\n")
  message(FATAL_ERROR "outer: ${RUN_OUT}")
endif()
message(STATUS "zelmxcc inside another project: no tests, no -Werror, its targets linked")
