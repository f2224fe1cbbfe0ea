# SPDX-License-Identifier: MIT
# Installs the build into a staging directory and builds and runs the
# consumer against it, through find_package and through pkg-config; checks
# that nothing installed carries a run-time search path and that the
# installed documents' links lead to installed files. Run by ctest with -P;
# the variables come from CMakeLists.txt here.

include(${CMAKE_CURRENT_LIST_DIR}/../installcheck.cmake)

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/tmp)

# The prefix as a packager would give it; the files land under DESTDIR. The
# tree is then used where it landed, as a staged tree is: the CMake package
# finds it relative to itself, pkg-config through its sysroot, the loader
# through LD_LIBRARY_PATH.
set(prefix /opt/zelmxcc-test)
set(root ${WORK_DIR}/stage${prefix})
run("cmake --install"
  ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/stage
  ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# ---- What is in place ----
foreach(header zelmxcc.h zelmxccver.h zelmws.h zelmref.h)
  expect_file(${root}/include/${header})
endforeach()
file(GLOB libdirs LIST_DIRECTORIES true ${root}/lib ${root}/lib/*-linux-gnu*)
set(libdir "")
foreach(dir ${libdirs})
  if(EXISTS ${dir}/libzelmxcc.so)
    set(libdir ${dir})
  endif()
endforeach()
if(libdir STREQUAL "")
  message(FATAL_ERROR "libzelmxcc.so not installed under ${root}/lib")
endif()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(lib zelmxcc zelmws zelmenv)
  expect_file(${libdir}/lib${lib}.so.${VERSION})
  expect_file(${libdir}/lib${lib}.so.${major})
  expect_file(${libdir}/lib${lib}.so)
  run("objdump ${lib}" objdump -p ${libdir}/lib${lib}.so.${VERSION})
  if(NOT RUN_OUT MATCHES "SONAME +lib${lib}\\.so\\.${major}\n")
    message(FATAL_ERROR "lib${lib}: soname is not lib${lib}.so.${major}:\n${RUN_OUT}")
  endif()
endforeach()
expect_file(${root}/bin/zelmxcc-host)
expect_file(${root}/bin/zelmxcc-showfile)
expect_file(${root}/share/zelmxcc/demo.zxc)
expect_file(${root}/share/man/man1/zelmxcc-host.1.gz)
expect_file(${libdir}/cmake/zelmxcc/zelmxccConfig.cmake)
expect_file(${libdir}/cmake/zelmxcc/zelmxccConfigVersion.cmake)
foreach(pc zelmxcc zelmws zelmenv)
  expect_file(${libdir}/pkgconfig/${pc}.pc)
endforeach()

# The installed library exports exactly the three calls.
run("exports" ${CMAKE_COMMAND} -DLIB=${libdir}/libzelmxcc.so.${VERSION} -P ${CHECK_EXPORTS})

# Nothing installed carries a run-time search path (the build tree's do).
file(GLOB binaries ${root}/bin/* ${libdir}/*.so.${VERSION})
foreach(file ${binaries})
  run("readelf ${file}" readelf -d ${file})
  if(RUN_OUT MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
    message(FATAL_ERROR "${file}: ${CMAKE_MATCH_0}")
  endif()
endforeach()

# The installed host program finds its libraries through the loader's path.
run("zelmxcc-host --version"
  ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${root}/bin/zelmxcc-host --version)
if(NOT RUN_OUT MATCHES "^zelmxcc-host ${VERSION}\n")
  message(FATAL_ERROR "zelmxcc-host --version: ${RUN_OUT}")
endif()

# The installed documents: every relative link leads to an installed file.
set(docdir ${root}/share/doc/zelmxcc)
expect_file(${docdir}/README.md)
expect_file(${docdir}/LICENSE)
expect_file(${docdir}/CHANGELOG.md)
expect_file(${docdir}/examples/host.c)
file(GLOB_RECURSE docs ${docdir}/*.md)
check_links(${docdir} "installed" ${docs})

# ---- find_package ----
check_find_package(${root})

# ---- pkg-config ----
# The files name the prefix given to the install; the staging directory is
# their sysroot.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
file(RELATIVE_PATH rellibdir ${root} ${libdir})
run("pkg-config libdir" ${PKG_CONFIG} --variable=libdir zelmxcc)
if(NOT RUN_OUT STREQUAL "${prefix}/${rellibdir}\n")
  message(FATAL_ERROR "pkg-config libdir ${RUN_OUT} is not ${prefix}/${rellibdir}")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${WORK_DIR}/stage)
run("pkg-config" ${PKG_CONFIG} --cflags --libs zelmxcc zelmws)
string(STRIP "${RUN_OUT}" pcflags)
if(NOT pcflags STREQUAL "-I${root}/include -L${libdir} -lzelmxcc -lzelmws -lzelmenv")
  message(FATAL_ERROR "pkg-config --cflags --libs zelmxcc zelmws: ${pcflags}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
set(pclibdir ${libdir})
# Only the direct dependencies are listed: libzelmenv comes through zelmws.pc.
run("pkg-config zelmws" ${PKG_CONFIG} --libs zelmws)
if(NOT RUN_OUT MATCHES "-lzelmenv")
  message(FATAL_ERROR "zelmws.pc does not bring libzelmenv: ${RUN_OUT}")
endif()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run("consumer: compile (pkg-config)"
  ${C_COMPILER} ${flags} -o ${WORK_DIR}/consumer-pc ${CONSUMER_DIR}/consumer.c ${pcflags}
  -Wl,-rpath,${pclibdir})
run("consumer (pkg-config)" ${WORK_DIR}/consumer-pc ${WORK_DIR}/tmp)
if(NOT RUN_OUT STREQUAL "consumer: ok\n")
  message(FATAL_ERROR "consumer (pkg-config): ${RUN_OUT}")
endif()
message(STATUS "installed tree ${root}: headers, libraries, host, CMake package, pkg-config")
