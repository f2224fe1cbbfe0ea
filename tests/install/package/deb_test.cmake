# SPDX-License-Identifier: MIT
# Makes the Debian packages as a packager would: a release build of the
# source tree configured for them (prefix /usr, maintainer from DEBFULLNAME
# and DEBEMAIL), then cpack. Checks what each holds (the multiarch library
# folder, copyright and changelog.Debian.gz, no run-time search path in any
# binary), what it depends on, its shlibs and symbols files (against what
# the libraries export) and what lintian says; unpacks the libraries and
# the -dev package into a folder of their own and builds and runs two
# hosts against them: the consumer through find_package (reference host
# services) and ownhost.c through pkg-config (libzelmxcc alone, its own
# host services); then the host program from its package. The packages stay
# in WORK_DIR/debs for package.debian_installed (apt_test.sh). Run by ctest
# with -P; the variables come from CMakeLists.txt here.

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
run("dpkg-architecture" dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${RUN_OUT}" multiarch)
set(maintainer "ZELMXCC package test <package-test@example.org>")

# ---- Make them ----
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
run("configure the packaging build"
  ${CMAKE_COMMAND} -E env "DEBFULLNAME=ZELMXCC package test" DEBEMAIL=package-test@example.org
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZELMXCC_TESTS=OFF
  -DZELMXCC_WINDOWS_BACKEND=${BACKEND})
run("build" ${CMAKE_COMMAND} --build ${build} -j2)
run("cpack" ${CPACK} -G DEB --config ${build}/CPackConfig.cmake -B ${WORK_DIR}/debs)
if(RUN_OUT MATCHES "Invalid escape|CMake Warning")
  fail("cpack warns:\n${RUN_OUT}")
endif()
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
set(lib ./usr/lib/${multiarch})
set(holds_libzelmxcc0
  "${lib}/libzelmxcc.so.${VERSION}"
  "${lib}/libzelmxcc.so.${major} -> libzelmxcc.so.${VERSION}")
set(holds_libzelmws0
  "${lib}/libzelmws.so.${VERSION}"
  "${lib}/libzelmws.so.${major} -> libzelmws.so.${VERSION}"
  "${lib}/libzelmenv.so.${VERSION}"
  "${lib}/libzelmenv.so.${major} -> libzelmenv.so.${VERSION}")
set(holds_libzelmxcc-dev
  ./usr/include/zelmxcc.h ./usr/include/zelmxccver.h ./usr/include/zelmws.h
  ./usr/include/zelmref.h
  "${lib}/libzelmxcc.so -> libzelmxcc.so.${major}"
  "${lib}/libzelmws.so -> libzelmws.so.${major}"
  "${lib}/libzelmenv.so -> libzelmenv.so.${major}"
  ${lib}/cmake/zelmxcc/zelmxccConfig.cmake
  ${lib}/cmake/zelmxcc/zelmxccConfigVersion.cmake
  ${lib}/cmake/zelmxcc/zelmxccTargets.cmake
  ${lib}/cmake/zelmxcc/zelmxccTargets-release.cmake
  ${lib}/pkgconfig/zelmxcc.pc ${lib}/pkgconfig/zelmws.pc ${lib}/pkgconfig/zelmenv.pc
  ./usr/share/doc/zelmxcc/README.md ./usr/share/doc/zelmxcc/CHANGELOG.md
  ./usr/share/doc/zelmxcc/LICENSE ./usr/share/doc/zelmxcc/examples/host.c
  ./usr/share/doc/zelmxcc/examples/CMakeLists.txt)
set(holds_zelmxcc-host
  ./usr/bin/zelmxcc-host ./usr/bin/zelmxcc-showfile ./usr/share/zelmxcc/demo.zxc)
# The manual pages of the programs, compressed.
file(GLOB pages RELATIVE ${SOURCE_DIR}/host ${SOURCE_DIR}/host/*.1)
foreach(page ${pages})
  list(APPEND holds_zelmxcc-host ./usr/share/man/man1/${page}.gz)
endforeach()
# Each package: its copyright and its changelog.
foreach(pkg ${packages})
  list(APPEND holds_${pkg}
    ./usr/share/doc/${pkg}/copyright ./usr/share/doc/${pkg}/changelog.Debian.gz)
endforeach()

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
    if(pkg STREQUAL "libzelmxcc-dev" AND entry MATCHES "^\\./usr/share/doc/zelmxcc/"
       AND NOT entry IN_LIST holds_libzelmxcc-dev)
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
    run("ldd ${file}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/lib/${multiarch} ldd ${root}/${file})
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

set(libdir usr/lib/${multiarch})
check_needs(libzelmxcc0 ${libdir}/libzelmxcc.so.${VERSION})
check_needs(libzelmws0 ${libdir}/libzelmws.so.${VERSION} ${libdir}/libzelmenv.so.${VERSION})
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

# The library packages tell packages built against them what to depend on:
# shlibs, and symbols files that name exactly what each library exports (a
# symbol gone or added without an entry shows here, and to dpkg-gensymbols
# when another package is built against them).
foreach(pair "libzelmxcc0:libzelmxcc" "libzelmws0:libzelmws;libzelmenv")
  string(REGEX REPLACE ":.*" "" pkg "${pair}")
  string(REGEX REPLACE ".*:" "" libs "${pair}")
  run("dpkg-deb -I ${pkg} shlibs" dpkg-deb -I ${deb_${pkg}} shlibs)
  foreach(name ${libs})
    if(NOT RUN_OUT MATCHES "(^|\n)${name} ${major} ${pkg} \\(>= ${VERSION}(-[^)]*)?\\)")
      fail("${pkg}: shlibs has no line for ${name}: ${RUN_OUT}")
    endif()
  endforeach()
  run("dpkg-deb -I ${pkg} triggers" dpkg-deb -I ${deb_${pkg}} triggers)
  if(NOT RUN_OUT MATCHES "^activate-noawait ldconfig\n")
    fail("${pkg}: triggers: ${RUN_OUT}")
  endif()
  run("dpkg-deb -I ${pkg} symbols" dpkg-deb -I ${deb_${pkg}} symbols)
  string(REGEX MATCHALL "[^\n]+" lines "${RUN_OUT}")
  set(soname "")
  foreach(line ${lines})
    if(line MATCHES "^(lib[a-z]+)\\.so\\.([0-9]+) ${pkg} #MINVER#$")
      set(soname ${CMAKE_MATCH_1})
      set(listed_${soname} "")
    elseif(line MATCHES "^ ([A-Za-z_0-9]+)@Base [0-9.]+$" AND NOT soname STREQUAL "")
      list(APPEND listed_${soname} ${CMAKE_MATCH_1})
    elseif(NOT line MATCHES "^\\* Build-Depends-Package: libzelmxcc-dev$")
      fail("${pkg}: symbols: cannot read '${line}'")
    endif()
  endforeach()
  foreach(name ${libs})
    exported_symbols(${root}/${libdir}/${name}.so.${VERSION} exported)
    set(listed ${listed_${name}})
    list(SORT listed)
    if(NOT listed STREQUAL exported OR exported STREQUAL "")
      fail("${pkg}: symbols lists for ${name}: ${listed}\nthe library exports: ${exported}")
    endif()
  endforeach()
endforeach()

# Nothing installed carries a run-time search path.
file(GLOB_RECURSE binaries ${root}/usr/bin/* ${root}/${libdir}/*.so.${VERSION})
foreach(file ${binaries})
  run("readelf ${file}" readelf -d ${file})
  if(RUN_OUT MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
    fail("${file}: ${CMAKE_MATCH_0}")
  endif()
endforeach()

# The maintainer is the packager; copyright and changelog in Debian's formats.
foreach(pkg ${packages})
  run("dpkg-deb -f ${pkg}" dpkg-deb -f ${deb_${pkg}} Maintainer)
  if(NOT RUN_OUT STREQUAL "${maintainer}\n")
    fail("${pkg}: Maintainer: ${RUN_OUT}")
  endif()
  file(READ ${root}/usr/share/doc/${pkg}/copyright copyright)
  if(NOT copyright MATCHES "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
     OR NOT copyright MATCHES "\nFiles: \\*\nCopyright: [0-9]+ [^\n]+\nLicense: Expat\n"
     OR NOT copyright MATCHES "\n\nLicense: Expat\n Permission is hereby granted")
    fail("${pkg}: copyright:\n${copyright}")
  endif()
  run("gzip -dc ${pkg} changelog" gzip -dc ${root}/usr/share/doc/${pkg}/changelog.Debian.gz)
  if(NOT RUN_OUT MATCHES "^zelmxcc \\(${debversion}\\) unstable; urgency=medium\n"
     OR NOT RUN_OUT MATCHES "\n -- ${maintainer}  [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]+ [0-9:]+ \\+0000\n$")
    fail("${pkg}: changelog.Debian:\n${RUN_OUT}")
  endif()
endforeach()

# The pkg-config files name /usr and the multiarch folder as they are.
file(READ ${root}/${libdir}/pkgconfig/zelmxcc.pc pc)
if(NOT pc MATCHES "\nprefix=/usr\nlibdir=\\\${prefix}/lib/${multiarch}\nincludedir=\\\${prefix}/include\n")
  fail("zelmxcc.pc:\n${pc}")
endif()

# lintian: no error and no warning, but the one no change can remove: these
# packages close no bug of Debian's (initial-upload-closes-no-bugs, since
# there is no request for them there to close).
set(allowed initial-upload-closes-no-bugs)
file(GLOB debs ${WORK_DIR}/debs/*.deb)
execute_process(COMMAND lintian --allow-root ${debs}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian (${rc}):\n${out}")
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]+" found "${out}")
foreach(line ${found})
  string(STRIP "${line}" line)
  set(ok FALSE)
  foreach(tag ${allowed})
    if(line MATCHES "^W: [a-z0-9-]+: ${tag}")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    fail("lintian: ${line}")
  endif()
endforeach()
if(out STREQUAL "" AND NOT rc EQUAL 0)
  fail("lintian failed (${rc}): ${err}")
endif()

get_property(failures GLOBAL PROPERTY ZELM_FAILURES)
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()

# ---- Built against them ----
file(MAKE_DIRECTORY ${WORK_DIR}/tmp)
run("exports" ${CMAKE_COMMAND} -DLIB=${root}/${libdir}/libzelmxcc.so.${VERSION} -P ${CHECK_EXPORTS})

# find_package, with the reference host services.
check_find_package(${root}/usr)

# pkg-config, libzelmxcc alone: a host with host services of its own. The
# files name /usr; the unpacked tree is their sysroot.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} ${root}/${libdir}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
run("pkg-config" ${PKG_CONFIG} --cflags --libs zelmxcc)
string(STRIP "${RUN_OUT}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run("ownhost: compile (pkg-config)"
  ${C_COMPILER} ${flags} -o ${WORK_DIR}/ownhost ${OWNHOST_SOURCE} ${pcflags}
  -Wl,-rpath,${root}/${libdir})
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
  run("zelmxcc-host --version" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${libdir}
    ${root}/usr/bin/zelmxcc-host --version)
  if(NOT RUN_OUT MATCHES "^zelmxcc-host ${VERSION}\n")
    message(FATAL_ERROR "zelmxcc-host --version: ${RUN_OUT}")
  endif()
endif()
message(STATUS "packages ${packages}: contents, dependencies, lintian, hosts built against them")
