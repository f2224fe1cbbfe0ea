# SPDX-License-Identifier: MIT
# Packages made with cpack from a build, out of the install rules of
# cmake/install.cmake (included at its end):
#
#   cmake --build BUILD
#   cpack --config BUILD/CPackConfig.cmake -B DIR
#
# On Linux, Debian packages, one per install component:
#   libzelmxcc0     libzelmxcc.so.0: the library alone, enough for a host
#                   that brings its own host services
#   libzelmws0      libzelmws.so.0 and libzelmenv.so.0: the reference host
#                   services (the store needs the memory service, so they go
#                   together)
#   libzelmxcc-dev  the headers, the link names lib*.so, the CMake package and
#                   the pkg-config files, the documents; needs both of the
#                   above at the same version
#   zelmxcc-host    the host program zelmxcc-host and its manual page, the
#                   class program zelmxcc-showfile and the demonstration
#                   script; needs both libraries at the same version
# Their dependencies on the system's libraries (libc, libstdc++, XCB and its
# helpers, libXau, libedit) come from dpkg-shlibdeps (Debian: dpkg-dev,
# file); the dependencies between them are exact versions. The library
# packages carry a shlibs file, so that packages built against them get
# their dependency from dpkg-shlibdeps too. Everything lands under /usr; the
# installed tree is relocatable, so the packages also work unpacked
# anywhere (dpkg-deb -x).
#
# On Windows, one .zip of the installed folder (bin/, lib/, include/, the
# CMake package, the documents): zelmxcc-VERSION-win32.zip from the 32-bit
# build, zelmxcc-VERSION-win64.zip from the x64 one. CMake makes it itself:
# no zip program is needed.
#
# The binaries in the packages are stripped.

set(CPACK_PACKAGE_NAME zelmxcc)
set(CPACK_PACKAGE_VENDOR "ZELMXCC developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZELMXCC_PACKAGE_CONTACT "ZELMXCC developers <zelmxcc@localhost>"
  CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${ZELMXCC_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/out/")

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
endif()

include(CPack)
