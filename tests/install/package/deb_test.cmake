# SPDX-License-Identifier: MIT
# Makes the Debian packages of the build with cpack, checks what each holds
# and what it depends on, unpacks the libraries and the -dev package into a
# folder of their own and builds and runs two hosts against them: the
# consumer through find_package (reference host services) and ownhost.c
# through pkg-config (libzelmxcc alone, its own host services); then the
# host program from its package. Run by ctest with -P inside
# scripts/with-tempdir.sh; the variables come from CMakeLists.txt here.

cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../installcheck.cmake)

# Failures are gathered (from any function) and reported together.
set_property(GLOBAL PROPERTY ZELM_FAILURES "")
function(fail text)
  set_property(GLOBAL APPEND_STRING PROPERTY ZELM_FAILURES "${text}\n")
endfunction()

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(debversion ${VERSION}-1)
run("dpkg --print-architecture" dpkg --print-architecture)
string(STRIP "${RUN_OUT}" arch)

# ---- Make them ----
run("cpack" ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/debs)
set(packages libzelmxcc0 libzelmws0 libzelmxcc-dev)
if(WITH_HOST)
  list(APPEND packages zelmxcc-host)
endif()
file(GLOB made RELATIVE ${WORK_DIR}/debs ${WORK_DIR}/debs/*.deb)
list(SORT made)
set(expected "")
foreach(pkg ${packages})
  set(deb_${pkg} ${WORK_DIR}/debs/${pkg}_${debversion}_${arch}.deb)
  list(APPEND expected ${pkg}_${debversion}_${arch}.deb)
endforeach()
list(SORT expected)
if(NOT made STREQUAL expected)
  message(FATAL_ERROR "cpack made: ${made}\nexpected: ${expected}")
endif()

# ---- What each holds ----
# Every entry but the folders, "-> TARGET" for a link; a document may be
# added to the -dev package's folder without a change here.
set(lib ./usr/lib)
set(holds_libzelmxcc0
  "${lib}/libzelmxcc.so.${VERSION}"
  "${lib}/libzelmxcc.so.${major} -> libzelmxcc.so.${VERSION}")
set(holds_libzelmws0
  "${lib}/libzelmws.so.${VERSION}"
  "${lib}/libzelmws.so.${major} -> libzelmws.so.${VERSION}"
  "${lib}/libzelmenv.so.${VERSION}"
  "${lib}/libzelmenv.so.${major} -> libzelmenv.so.${VERSION}")
set(holds_libzelmxcc-dev
  ./usr/include/zelmxcc.h ./usr/include/zelmws.h ./usr/include/zelmref.h
  "${lib}/libzelmxcc.so -> libzelmxcc.so.${major}"
  "${lib}/libzelmws.so -> libzelmws.so.${major}"
  "${lib}/libzelmenv.so -> libzelmenv.so.${major}"
  ${lib}/cmake/zelmxcc/zelmxccConfig.cmake
  ${lib}/cmake/zelmxcc/zelmxccConfigVersion.cmake
  ${lib}/cmake/zelmxcc/zelmxccTargets.cmake
  ${lib}/cmake/zelmxcc/zelmxccTargets-${BUILD_TYPE}.cmake
  ${lib}/pkgconfig/zelmxcc.pc ${lib}/pkgconfig/zelmws.pc ${lib}/pkgconfig/zelmenv.pc
  ./usr/share/doc/zelmxcc/README.md)
set(holds_zelmxcc-host
  ./usr/bin/zelmxcc-host ./usr/bin/zelmxcc-showfile ./usr/share/zelmxcc/demo.zxc
  ./usr/share/man/man1/zelmxcc-host.1.gz)

foreach(pkg ${packages})
  run("dpkg-deb -c ${pkg}" dpkg-deb -c ${deb_${pkg}})
  string(REGEX MATCHALL "[^\n]+" lines "${RUN_OUT}")
  set(entries "")
  foreach(line ${lines})
    # "MODE OWNER SIZE DATE TIME PATH[ -> TARGET]"
    if(NOT line MATCHES "^([-dl])[rwxsStT-]+ +([^ ]+) +[0-9]+ +[0-9-]+ +[0-9:]+ +(.*)$")
      fail("${pkg}: cannot read '${line}'")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(owner ${CMAKE_MATCH_2})
    set(entry "${CMAKE_MATCH_3}")
    if(NOT owner STREQUAL "root/root")
      fail("${pkg}: ${entry} belongs to ${owner}")
    endif()
    if(type STREQUAL "d")
      continue()
    endif()
    if(pkg STREQUAL "libzelmxcc-dev" AND entry MATCHES "^\\./usr/share/doc/zelmxcc/[^/]+\\.md$"
       AND NOT entry MATCHES "README\\.md$")
      continue()
    endif()
    list(APPEND entries "${entry}")
  endforeach()
  list(SORT entries)
  set(want ${holds_${pkg}})
  list(SORT want)
  if(NOT entries STREQUAL want)
    string(REPLACE ";" "\n  " got_text "${entries}")
    string(REPLACE ";" "\n  " want_text "${want}")
    fail("${pkg} holds:\n  ${got_text}\nexpected:\n  ${want_text}")
  endif()
endforeach()

# ---- Unpack them ----
set(root ${WORK_DIR}/root)
foreach(pkg ${packages})
  run("dpkg-deb -x ${pkg}" dpkg-deb -x ${deb_${pkg}} ${root})
endforeach()

# ---- What each depends on ----
# The Depends field of PKG, as a list of "NAME" or "NAME (RELATION VERSION)".
function(depends pkg var)
  run("dpkg-deb -f ${pkg}" dpkg-deb -f ${deb_${pkg}} Depends)
  string(STRIP "${RUN_OUT}" field)
  string(REGEX REPLACE ", *" ";" field "${field}")
  set(${var} "${field}" PARENT_SCOPE)
endfunction()

# The Debian package that holds the system library PATH.
function(owner path var)
  get_filename_component(real ${path} REALPATH)
  set(${var} "" PARENT_SCOPE)
  # On a merged /usr the package may name the file under either spelling.
  foreach(candidate ${path} ${real})
    string(REGEX REPLACE "^/usr/" "/" other ${candidate})
    foreach(p ${candidate} ${other} /usr${other})
      execute_process(COMMAND dpkg -S ${p} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
      if(rc EQUAL 0 AND out MATCHES "^([^:,]+)")
        set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

# Every library that a binary of PKG needs and that none of these packages
# holds must come with a dependency on its Debian package; the ones these
# packages hold, with the exact version.
function(check_needs pkg)
  depends(${pkg} deps)
  set(names "")
  foreach(dep ${deps})
    string(REGEX REPLACE " .*" "" name "${dep}")
    list(APPEND names ${name})
  endforeach()
  foreach(file ${ARGN})
    run("readelf ${file}" readelf -d ${root}/${file})
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" needed "${RUN_OUT}")
    run("ldd ${file}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/lib ldd ${root}/${file})
    set(ldd "${RUN_OUT}")
    foreach(entry ${needed})
      string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" soname "${entry}")
      if(soname MATCHES "^lib(zelmxcc|zelmws|zelmenv)\\.so")
        if(CMAKE_MATCH_1 STREQUAL "zelmxcc")
          set(ours libzelmxcc0)
        else()
          set(ours libzelmws0)
        endif()
        if(NOT pkg STREQUAL ours AND NOT "${ours} (= ${debversion})" IN_LIST deps)
          fail("${pkg}: ${file} needs ${soname}, but the package does not depend on ${ours} (= ${debversion}): ${deps}")
        endif()
        continue()
      endif()
      string(REPLACE "." "\\." pattern "${soname}")
      string(REPLACE "+" "\\+" pattern "${pattern}")
      # "NAME => PATH (ADDRESS)", or "PATH (ADDRESS)" for the loader.
      if(ldd MATCHES "[\t ]${pattern} => ([^ \n]+)")
        set(path ${CMAKE_MATCH_1})
      elseif(ldd MATCHES "[\t ](/[^ \n]*/${pattern}) \\(")
        set(path ${CMAKE_MATCH_1})
      else()
        fail("${pkg}: ${file} needs ${soname}, which is not found:\n${ldd}")
        continue()
      endif()
      owner(${path} from)
      if(from STREQUAL "")
        fail("${pkg}: no Debian package holds ${path} (${soname})")
      elseif(NOT from IN_LIST names)
        fail("${pkg}: ${file} needs ${soname} of ${from}, but the package depends only on: ${deps}")
      else()
        message(STATUS "${pkg}: ${file} needs ${soname}: ${from} is among its dependencies")
      endif()
    endforeach()
  endforeach()
endfunction()

check_needs(libzelmxcc0 usr/lib/libzelmxcc.so.${VERSION})
check_needs(libzelmws0 usr/lib/libzelmws.so.${VERSION} usr/lib/libzelmenv.so.${VERSION})
if(WITH_HOST)
  check_needs(zelmxcc-host usr/bin/zelmxcc-host usr/bin/zelmxcc-showfile)
endif()

# The window backend's libraries are among them (the check above is not
# empty-handed), and the library needs nothing of the host services'
# packages: it binds their calls by name to whatever the host provides.
depends(libzelmxcc0 deps)
if(BACKEND STREQUAL "x11" AND NOT deps MATCHES "(^|;)libxcb1( |;|$)")
  fail("libzelmxcc0 does not depend on libxcb1: ${deps}")
endif()
if(deps MATCHES "libzelm")
  fail("libzelmxcc0 depends on a package of its own family: ${deps}")
endif()
depends(libzelmws0 deps)
if(deps MATCHES "libzelm")
  fail("libzelmws0 depends on a package of its own family: ${deps}")
endif()
# The -dev package: the libraries its link names point at, at its version.
depends(libzelmxcc-dev deps)
list(SORT deps)
if(NOT deps STREQUAL "libzelmws0 (= ${debversion});libzelmxcc0 (= ${debversion})")
  fail("libzelmxcc-dev depends on: ${deps}")
endif()

# The library packages tell packages built against them what to depend on.
foreach(pair "libzelmxcc0:libzelmxcc" "libzelmws0:libzelmws;libzelmenv")
  string(REGEX REPLACE ":.*" "" pkg "${pair}")
  string(REGEX REPLACE ".*:" "" libs "${pair}")
  run("dpkg-deb -I ${pkg} shlibs" dpkg-deb -I ${deb_${pkg}} shlibs)
  foreach(name ${libs})
    if(NOT RUN_OUT MATCHES "(^|\n)${name} ${major} ${pkg} \\(>= ${VERSION}(-[^)]*)?\\)")
      fail("${pkg}: shlibs has no line for ${name}: ${RUN_OUT}")
    endif()
  endforeach()
endforeach()

get_property(failures GLOBAL PROPERTY ZELM_FAILURES)
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()

# ---- Built against them ----
file(MAKE_DIRECTORY ${WORK_DIR}/tmp)
run("exports" ${CMAKE_COMMAND} -DLIB=${root}/usr/lib/libzelmxcc.so.${VERSION} -P ${CHECK_EXPORTS})

# find_package, with the reference host services.
check_find_package(${root}/usr)

# pkg-config, libzelmxcc alone: a host with host services of its own.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/lib/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs zelmxcc)
string(STRIP "${RUN_OUT}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run("ownhost: compile (pkg-config)"
  ${C_COMPILER} ${flags} -o ${WORK_DIR}/ownhost ${OWNHOST_SOURCE} ${pcflags}
  -Wl,-rpath,${root}/usr/lib)
run("ownhost: needs" readelf -d ${WORK_DIR}/ownhost)
if(RUN_OUT MATCHES "libzelm(ws|env)")
  message(FATAL_ERROR "ownhost links a reference host service:\n${RUN_OUT}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/ownhost-work)
run("ownhost" ${WORK_DIR}/ownhost ${PROBE} ${WORK_DIR}/ownhost-work)
if(NOT RUN_OUT MATCHES "ownhost: ok\n$")
  message(FATAL_ERROR "ownhost: ${RUN_OUT}")
endif()

# The host program, where its package put it.
if(WITH_HOST)
  run("zelmxcc-host --version" ${root}/usr/bin/zelmxcc-host --version)
  if(NOT RUN_OUT STREQUAL "zelmxcc-host ${VERSION}\n")
    message(FATAL_ERROR "zelmxcc-host --version: ${RUN_OUT}")
  endif()
endif()
message(STATUS "packages ${packages}: contents, dependencies, hosts built against them")
