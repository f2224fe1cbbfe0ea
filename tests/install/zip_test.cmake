# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build with cpack, checks what it holds,
# unpacks it, checks the binary interface of the DLLs in it
# (scripts/check-windows-binary.sh), the .def files and the version
# resources, and builds hosts against the unpacked folder alone: with GNU ld
# (dist-consumer.c) and with lld-link against ZELMXCC.lib (msvc-host.c).
# When RUN is on it runs them under Wine, and the demonstration (the host
# program on share/zelmxcc/demo.zxc).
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
  LICENSE
  bin/ZELMXCC.dll bin/ZELMWS.dll bin/ZELMENV.dll bin/zelmxcc-host.exe bin/zelmxcc-showfile.exe
  lib/libZELMXCC.dll.a lib/libZELMWS.dll.a lib/libZELMENV.dll.a
  lib/ZELMXCC.lib lib/ZELMWS.lib lib/ZELMENV.lib
  lib/zelmxcc.def lib/zelmws.def lib/zelmenv.def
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

# The .def files: the ordinals, the names decorated on 32-bit only.
if(SYSTEM_NAME STREQUAL "win32")
  set(defs "zelmxcc.def:SimOpsStartClass@36 +@3" "zelmxcc.def:SimOpsEndClass@4 +@1"
           "zelmws.def:SimWsQueryObj@20 +@14" "zelmws.def:SimWsStoreObj@28 +@18"
           "zelmenv.def:SimOpsAllocMem@12 +@104" "zelmenv.def:SimOpsFreeMem@8 +@67")
else()
  set(defs "zelmxcc.def:SimOpsStartClass +@3" "zelmxcc.def:SimOpsEndClass +@1"
           "zelmws.def:SimWsQueryObj +@14" "zelmws.def:SimWsStoreObj +@18"
           "zelmenv.def:SimOpsAllocMem +@104" "zelmenv.def:SimOpsFreeMem +@67")
endif()
foreach(pair ${defs})
  string(REGEX MATCH "^([^:]+):(.*)$" ignored "${pair}")
  file(STRINGS ${dist}/lib/${CMAKE_MATCH_1} found REGEX "^[ \t]*${CMAKE_MATCH_2}[ \t]*$")
  if(NOT found)
    message(FATAL_ERROR "lib/${CMAKE_MATCH_1} lacks the line ${CMAKE_MATCH_2}")
  endif()
endforeach()

# A version resource in every DLL and program, with the project's version.
file(GLOB binaries ${dist}/bin/*.dll ${dist}/bin/*.exe)
foreach(binary ${binaries})
  file(STRINGS ${binary} texts ENCODING UTF-16LE REGEX "^(FileVersion|ProductVersion|${VERSION})$")
  list(REMOVE_DUPLICATES texts)
  list(SORT texts)
  if(NOT texts STREQUAL "${VERSION};FileVersion;ProductVersion")
    message(FATAL_ERROR "${binary}: no version resource of ${VERSION} (${texts})")
  endif()
endforeach()

# A host linked by Microsoft's linker (lld-link) against lib/ZELMXCC.lib
# alone, without a C runtime; kernel32.lib for its ExitProcess is made here.
if(SYSTEM_NAME STREQUAL "win32")
  set(exit_name ExitProcess@4)
  set(machine i386)
  set(seh /safeseh:no) # mingw's objects carry no table of safe handlers
else()
  set(exit_name ExitProcess)
  set(machine i386:x86-64)
  set(seh "")
endif()
file(WRITE ${WORK_DIR}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n    ${exit_name}\n")
run("kernel32.lib" ${LLVM_DLLTOOL} -m ${machine} -k -d ${WORK_DIR}/kernel32.def
    -l ${WORK_DIR}/kernel32.lib)
run("msvc-host: compile" ${C_COMPILER} -O1 -Wall -Werror -fno-asynchronous-unwind-tables
    -I${dist}/include -c ${MSVC_HOST_SOURCE} -o ${WORK_DIR}/msvc-host.obj)
run("msvc-host: lld-link" ${LLD_LINK} /nologo ${seh} /entry:HostMain /subsystem:console
    /out:${dist}/bin/msvc-host.exe ${WORK_DIR}/msvc-host.obj ${dist}/lib/ZELMXCC.lib
    ${WORK_DIR}/kernel32.lib)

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
  run("msvc-host" ${CMAKE_COMMAND} -E chdir ${dist}/bin bash ${WINE_RUN} ${WINE_PREFIX}
      ./msvc-host.exe)
  # The demonstration as shipped: the host program on demo.zxc, whose class
  # program shows the inputs file in a window for 2 seconds.
  run("demonstration" ${CMAKE_COMMAND} -E chdir ${dist}/bin bash ${WINE_RUN} ${WINE_PREFIX}
      ./zelmxcc-host.exe ../share/zelmxcc/demo.zxc)
  foreach(want_line "SimOpsStartClass = 0: session 1"
          "notification: message 0x8001: session 1 has ended" "inputs file [^\n]* gone")
    if(NOT RUN_OUT MATCHES "${want_line}")
      message(FATAL_ERROR "demonstration: no \"${want_line}\" in:\n${RUN_OUT}")
    endif()
  endforeach()
  message(STATUS "${name}.zip: contents, .def files, version resources, binary interface, "
                 "hosts built against it (GNU ld, lld-link) and run, the demonstration run")
else()
  message(STATUS "${name}.zip: contents, .def files, version resources, binary interface, "
                 "hosts built against it (GNU ld, lld-link; not run: no Wine tests)")
endif()
