# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build with cpack, checks what it holds,
# unpacks it, checks the binary interface of the DLLs in it
# (scripts/check-windows-binary.sh) and builds a host against the unpacked
# folder alone (dist-consumer.c), which it runs under Wine when RUN is on.
# Run by ctest with -P inside scripts/with-tempdir.sh; the variables come
# from tests/windows.cmake.

cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/installcheck.cmake)

run("cpack" ${CPACK} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/zip)
set(name zelmxcc-${VERSION}-${SYSTEM_NAME})
file(GLOB made RELATIVE ${WORK_DIR}/zip ${WORK_DIR}/zip/*.zip)
if(NOT made STREQUAL "${name}.zip")
  message(FATAL_ERROR "cpack made: ${made}\nexpected: ${name}.zip")
endif()
set(zip ${WORK_DIR}/zip/${name}.zip)

# ---- What it holds: one folder named as the archive ----
run("list" ${CMAKE_COMMAND} -E tar tf ${zip})
string(REGEX MATCHALL "[^\n]+" lines "${RUN_OUT}")
set(entries "")
foreach(line ${lines})
  if(line MATCHES "/$")
    continue()
  endif()
  if(NOT line MATCHES "^${name}/(.+)$")
    message(FATAL_ERROR "outside the folder ${name}/: ${line}")
  endif()
  set(entry "${CMAKE_MATCH_1}")
  # A document may be added without a change here.
  if(entry MATCHES "^share/doc/zelmxcc/(docs/)?[^/]+\\.md$" AND NOT entry MATCHES "README\\.md$")
    continue()
  endif()
  list(APPEND entries "${entry}")
endforeach()
list(SORT entries)
set(want
  bin/ZELMXCC.dll bin/ZELMWS.dll bin/ZELMENV.dll bin/zelmxcc-host.exe
  lib/libZELMXCC.dll.a lib/libZELMWS.dll.a lib/libZELMENV.dll.a
  include/zelmxcc.h include/zelmxccver.h include/zelmws.h include/zelmref.h
  lib/cmake/zelmxcc/zelmxccConfig.cmake lib/cmake/zelmxcc/zelmxccConfigVersion.cmake
  lib/cmake/zelmxcc/zelmxccTargets.cmake lib/cmake/zelmxcc/zelmxccTargets-${BUILD_TYPE}.cmake
  share/zelmxcc/demo.zxc share/doc/zelmxcc/README.md)
list(SORT want)
if(NOT entries STREQUAL want)
  string(REPLACE ";" "\n  " got_text "${entries}")
  string(REPLACE ";" "\n  " want_text "${want}")
  message(FATAL_ERROR "${name}.zip holds:\n  ${got_text}\nexpected:\n  ${want_text}")
endif()

# ---- Unpacked ----
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
run("unpack" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${zip})
set(dist ${WORK_DIR}/unpacked/${name})

# The DLLs as shipped (stripped) keep their interface.
run("binary interface" bash ${CHECK_BINARY} ${OBJDUMP} ${dist}/bin)

# A host built from the folder alone.
run("dist-consumer: build"
  ${C_COMPILER} -Wall -Werror -o ${dist}/bin/dist-consumer.exe ${CONSUMER_SOURCE}
  -I${dist}/include -L${dist}/lib -lZELMXCC -lZELMWS -lZELMENV)
if(RUN)
  run("dist-consumer" ${CMAKE_COMMAND} -E chdir ${dist}/bin bash ${WINE_RUN} ${WINE_PREFIX}
      ./dist-consumer.exe)
  if(NOT RUN_OUT MATCHES "dist-consumer: ok")
    message(FATAL_ERROR "dist-consumer: ${RUN_OUT}")
  endif()
  message(STATUS "${name}.zip: contents, binary interface, a host built against it and run")
else()
  message(STATUS "${name}.zip: contents, binary interface, a host built against it (not run: no Wine tests)")
endif()
