# SPDX-License-Identifier: MIT
# Packages made with cpack from a build, out of the install rules of
# cmake/install.cmake (included at its end):
#
#   cmake --build BUILD
#   cpack --config BUILD/CPackConfig.cmake -B DIR
#
# On Linux, Debian packages, one per install component, made from a build
# configured for them (-DCMAKE_INSTALL_PREFIX=/usr: the libraries go to the
# multiarch folder /usr/lib/MULTIARCH; cpack refuses other prefixes):
#   libzelmxcc0     libzelmxcc.so.0: the library alone, enough for a host
#                   that brings its own host services
#   libzelmws0      libzelmws.so.0 and libzelmenv.so.0: the reference host
#                   services (the store needs the memory service, so they go
#                   together)
#   libzelmxcc-dev  the headers, the link names lib*.so, the CMake package and
#                   the pkg-config files, the documents and the example host;
#                   needs both of the above at the same version
#   zelmxcc-host    the host program zelmxcc-host, the class program
#                   zelmxcc-showfile, their manual pages and the
#                   demonstration script; needs both
#                   libraries at the same version
# Their dependencies on the system's libraries (libc, libstdc++, XCB and its
# helpers, libXau, libedit) come from dpkg-shlibdeps (Debian: dpkg-dev,
# file); the dependencies between them are exact versions. The library
# packages carry a shlibs file and a symbols file (the symbols below, each
# with the version that brought it), so that packages built against them
# get their dependency from dpkg-shlibdeps too, and a symbol that goes away
# shows. Each package has /usr/share/doc/PACKAGE/copyright (from LICENSE,
# in Debian's machine-readable format) and changelog.Debian.gz. The
# maintainer is whoever makes the packages, named as for Debian's own tools:
# DEBFULLNAME and DEBEMAIL (or NAME and EMAIL) when the build is configured,
# or -DZELMXCC_PACKAGE_CONTACT="Name <address>". lintian finds nothing to
# say against them (tests/install/package).
#
# On Windows, one .zip of the installed folder (bin/, lib/, include/, the
# CMake package, the documents): zelmxcc-VERSION-win32.zip from the 32-bit
# build, zelmxcc-VERSION-win64.zip from the x64 one. CMake makes it itself:
# no zip program is needed.
#
# The binaries in the packages are stripped.

# Packages belong to the project built on its own, not to one that
# includes it.
if(NOT ZELMXCC_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME zelmxcc)
set(CPACK_PACKAGE_VENDOR "ZELMXCC developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(zelm_contact "")
foreach(pair "DEBEMAIL;DEBFULLNAME" "EMAIL;NAME")
  list(GET pair 0 mail)
  list(GET pair 1 name)
  if(zelm_contact STREQUAL "" AND NOT "$ENV{${mail}}" STREQUAL "")
    if("$ENV{${name}}" STREQUAL "")
      set(zelm_contact "$ENV{${mail}}")
    else()
      set(zelm_contact "$ENV{${name}} <$ENV{${mail}}>")
    endif()
  endif()
endforeach()
set(ZELMXCC_PACKAGE_CONTACT "${zelm_contact}"
  CACHE STRING "Maintainer named in the packages: Name <address>")
set(CPACK_PACKAGE_CONTACT "${ZELMXCC_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
# Regular expressions, written into CPackSourceConfig.cmake as they are.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/out/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Class sessions for the objects of a host's working set (ZELMXCC.dll)")
  # One archive of every component, in a folder named as the archive.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL libzelmxcc libzelmws dev)
  if(TARGET zelmxcc-host)
    list(APPEND CPACK_COMPONENTS_ALL host)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(zelm_debversion ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

  # Checked when cpack runs (the maintainer and the prefix), so that a
  # plain build needs neither.
  set(zelm_check ${PROJECT_BINARY_DIR}/debian/cpack-check.cmake)
  file(WRITE ${zelm_check} "# Made by cmake/package.cmake.
if(CPACK_GENERATOR STREQUAL \"DEB\")
  if(NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    message(FATAL_ERROR \"Debian packages are made from a build configured with -DCMAKE_INSTALL_PREFIX=/usr (this one: ${CMAKE_INSTALL_PREFIX})\")
  endif()
  if(CPACK_PACKAGE_CONTACT STREQUAL \"\")
    message(FATAL_ERROR \"Debian packages need a maintainer: configure with DEBFULLNAME and DEBEMAIL set, or with -DZELMXCC_PACKAGE_CONTACT=\\\"Name <address>\\\"\")
  endif()
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE ${zelm_check})

  # Dependencies on the system's libraries, from the binaries' own needs.
  # The libraries of the other packages are found in the build (their
  # dependency is the exact one below); the rest must be the system's.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(lib ${ZELM_LIBS})
    get_target_property(dir ${lib} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
  endforeach()
  list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # A package that needs another of these gets it at its own version.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

  # The symbols each library exports (src/zelmxcc.map, hostsvc/*.map), with
  # the version that brought each one. A new symbol comes with the version
  # it first ships in; a symbol is never taken away within one soname.
  set(zelm_symbols_libzelmxcc0
    "libzelmxcc:0.1.0:SimOpsEndClass SimOpsSetClass SimOpsStartClass")
  set(zelm_symbols_libzelmws0
    "libzelmenv:0.1.0:SimOpsAllocMem SimOpsFreeMem ZelmEnvBlocksInUse ZelmEnvFailAlloc ZelmEnvFailFree"
    "libzelmws:0.1.0:SimWsQueryObj SimWsStoreObj ZelmWsCreateObj ZelmWsDestroyObj ZelmWsLastStore ZelmWsSetContent ZelmWsSetData ZelmWsSetDataFile ZelmWsSetFailure ZelmWsSetHook")
  foreach(pkg libzelmxcc0 libzelmws0)
    set(text "")
    foreach(entry ${zelm_symbols_${pkg}})
      string(REPLACE ":" ";" entry "${entry}")
      list(GET entry 0 lib)
      list(GET entry 1 since)
      list(GET entry 2 names)
      string(APPEND text "${lib}.so.${PROJECT_VERSION_MAJOR} ${pkg} #MINVER#\n")
      string(APPEND text "* Build-Depends-Package: libzelmxcc-dev\n")
      string(REPLACE " " ";" names "${names}")
      foreach(name ${names})
        string(APPEND text " ${name}@Base ${since}\n")
      endforeach()
    endforeach()
    file(WRITE ${PROJECT_BINARY_DIR}/debian/${pkg}/symbols "${text}")
    # The loader's cache is brought up to date by dpkg's ldconfig trigger;
    # cpack's own maintainer scripts that call ldconfig are taken out again
    # when the packages are made (cmake/debrepack.cmake).
    file(WRITE ${PROJECT_BINARY_DIR}/debian/${pkg}/triggers "activate-noawait ldconfig\n")
  endforeach()
  set(CPACK_DEBIAN_LIBZELMXCC_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/libzelmxcc0/symbols ${PROJECT_BINARY_DIR}/debian/libzelmxcc0/triggers)
  set(CPACK_DEBIAN_LIBZELMWS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/libzelmws0/symbols ${PROJECT_BINARY_DIR}/debian/libzelmws0/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debrepack.cmake)

  set(CPACK_DEBIAN_LIBZELMXCC_PACKAGE_NAME libzelmxcc0)
  set(CPACK_DEBIAN_LIBZELMXCC_DESCRIPTION
"class sessions for the objects of a host's working set
libzelmxcc starts an external class program for an object of the host's
working set, with the object's inputs file, tells the host's window when the
program ends, brings the program's window to the front and ends the session.
The host provides the host services of zelmws.h (or takes libzelmws0).")

  set(CPACK_DEBIAN_LIBZELMWS_PACKAGE_NAME libzelmws0)
  set(CPACK_DEBIAN_LIBZELMWS_DESCRIPTION
"reference host services for libzelmxcc
libzelmws, a working-set store of objects in memory, and libzelmenv, the
memory service it and libzelmxcc take their blocks from.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzelmxcc-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DEPENDS libzelmxcc libzelmws)
  set(CPACK_DEBIAN_DEV_DESCRIPTION
"development files for libzelmxcc and its reference host services
Headers (zelmxcc.h, zelmws.h, zelmref.h), the link names, the CMake package
(find_package(zelmxcc): zelmxcc::zelmxcc, zelmxcc::zelmws, zelmxcc::zelmenv)
and pkg-config files (zelmxcc, zelmws, zelmenv), and the documents.")

  set(CPACK_DEBIAN_HOST_PACKAGE_NAME zelmxcc-host)
  set(CPACK_DEBIAN_HOST_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_HOST_DEPENDS libzelmxcc libzelmws)
  set(CPACK_DEBIAN_HOST_DESCRIPTION
"host program for libzelmxcc class sessions
zelmxcc-host drives class sessions from a terminal or a script, with the
reference host services; zelmxcc-showfile is a small class program for its
demonstration (share/zelmxcc/demo.zxc).")

  # copyright: LICENSE in Debian's machine-readable format.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE zelm_license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" zelm_holder "${zelm_license}")
  set(zelm_holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" zelm_terms "${zelm_license}")
  string(STRIP "${zelm_terms}" zelm_terms)
  string(REGEX REPLACE "\n\n" "\n.\n" zelm_terms "${zelm_terms}")
  string(REGEX REPLACE "\n" "\n " zelm_terms "${zelm_terms}")
  set(zelm_copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zelmxcc
Source: the zelmxcc source tree (zelmxcc-${PROJECT_VERSION}-Source.tar.gz)

Files: *
Copyright: ${zelm_holder}
License: Expat

License: Expat
 ${zelm_terms}
")
  # changelog.Debian: one entry for this version (CHANGELOG.md tells what it
  # brought), dated when the build was configured (or SOURCE_DATE_EPOCH).
  string(TIMESTAMP zelm_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(zelm_changelog "zelmxcc (${zelm_debversion}) unstable; urgency=medium

  * Version ${PROJECT_VERSION}: see CHANGELOG.md in the source tree and in
    /usr/share/doc/zelmxcc.

 -- ${ZELMXCC_PACKAGE_CONTACT}  ${zelm_date}
")
  find_program(ZELM_GZIP gzip REQUIRED)
  foreach(comp libzelmxcc libzelmws dev host)
    string(TOUPPER ${comp} upper)
    set(pkg ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(dir ${PROJECT_BINARY_DIR}/debian/${pkg})
    file(WRITE ${dir}/copyright "${zelm_copyright}")
    file(WRITE ${dir}/changelog.Debian "${zelm_changelog}")
    # gzip -9n: no name and no time stamp in the compressed file.
    execute_process(COMMAND ${ZELM_GZIP} -9nf ${dir}/changelog.Debian RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${dir}/changelog.Debian failed")
    endif()
    # Only into the packages (a component's own install), not into a plain
    # install, which has LICENSE and CHANGELOG.md in share/doc/zelmxcc.
    install(FILES ${dir}/copyright ${dir}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg}
      COMPONENT ${comp} EXCLUDE_FROM_ALL)
  endforeach()
endif()

include(CPack)
