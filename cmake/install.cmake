# SPDX-License-Identifier: MIT
# Install rules: the headers, the three libraries, the host program, a CMake
# package (find_package(zelmxcc): zelmxcc::zelmxcc, zelmxcc::zelmws,
# zelmxcc::zelmenv) and, on Linux, pkg-config files (zelmxcc, zelmws,
# zelmenv). Included after every target is defined.
#
#   cmake --install BUILD [--prefix DIR]        (DESTDIR is honoured)
#
# Layout (GNUInstallDirs): include/ (zelmxcc.h, zelmxccver.h, zelmws.h,
# zelmref.h), LIBDIR (the shared libraries; lib/, or lib/MULTIARCH/ for the
# prefix /usr on Debian; on Windows the import libraries), bin/
# (zelmxcc-host, zelmxcc-showfile; on Windows the DLLs too),
# LIBDIR/cmake/zelmxcc/, LIBDIR/pkgconfig/, share/zelmxcc/demo.zxc,
# share/doc/zelmxcc/ (README.md, CHANGELOG.md, LICENSE, docs/, examples/:
# the same layout as the source tree, so that the documents' links work
# where they are installed). The CMake package finds the tree relative to
# itself; the pkg-config files name the prefix the install was made for;
# the installed programs and libraries carry no run-time search path (the
# build tree's keep theirs): outside the loader's own folders, a host finds
# the libraries through LD_LIBRARY_PATH (README.md, "Build and install").
# Every rule names its component (libzelmxcc, libzelmws, dev, host), from
# which cmake/package.cmake, included at the end, makes the packages.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELM_LIBS zelmxcc zelmws zelmenv)
set(ZELM_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelmxcc)

# Names inside the build too, so that a project that adds this tree as a
# subdirectory links the same names as one that finds the installed package,
# and sees zelmxccver.h.
foreach(lib ${ZELM_LIBS})
  if(NOT TARGET zelmxcc::${lib})
    add_library(zelmxcc::${lib} ALIAS ${lib})
  endif()
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${ZELMXCC_GENERATED_INCLUDE}>)
endforeach()

if(NOT WIN32)
  # libzelmxcc.so.0 -> libzelmxcc.so.0.1.0, and so on.
  set_target_properties(${ZELM_LIBS} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# Components, one per package of cmake/package.cmake: libzelmxcc (the
# library), libzelmws (the reference host services), dev (headers, link
# names, import libraries, CMake package, pkg-config files, documents) and
# host (the host program and its demonstration). A plain install takes all.
install(TARGETS zelmxcc EXPORT zelmxccTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libzelmxcc
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzelmxcc
          NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zelmws zelmenv EXPORT zelmxccTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libzelmws
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzelmws
          NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
    ${PROJECT_SOURCE_DIR}/include/zelmxcc.h
    ${ZELMXCC_GENERATED_INCLUDE}/zelmxccver.h
    ${PROJECT_SOURCE_DIR}/include/zelmws.h
    ${PROJECT_SOURCE_DIR}/include/zelmref.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

foreach(prog zelmxcc-host zelmxcc-showfile)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/host/demo.zxc
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zelmxcc COMPONENT host)

if(NOT WIN32 AND TARGET zelmxcc-host)
  # The manual pages of the host program and the demonstration's class
  # program, compressed as Debian keeps them (gzip -9n: no name, no time
  # stamp); made again when a page changes.
  find_program(ZELM_GZIP gzip REQUIRED)
  set(ZELM_MAN_PAGES ${PROJECT_SOURCE_DIR}/host/zelmxcc-host.1
    ${PROJECT_SOURCE_DIR}/host/zelmxcc-showfile.1)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  foreach(page ${ZELM_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    execute_process(COMMAND ${ZELM_GZIP} -9nc ${page}
      OUTPUT_FILE ${PROJECT_BINARY_DIR}/man/${name}.gz RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
    install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
  endforeach()
endif()

# The documents, laid out as in the source tree.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
endif()
install(FILES
    ${PROJECT_SOURCE_DIR}/docs/api.md
    ${PROJECT_SOURCE_DIR}/docs/linux.md
    ${PROJECT_SOURCE_DIR}/docs/host.md
    ${PROJECT_SOURCE_DIR}/docs/architecture.md
    ${PROJECT_SOURCE_DIR}/docs/glossary.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT dev)
if(NOT WIN32)
  # The example host, with what builds it from the installed package.
  install(FILES
      ${PROJECT_SOURCE_DIR}/examples/host.c
      ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
      ${PROJECT_SOURCE_DIR}/examples/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)
endif()

if(WIN32)
  # What a Windows host author builds with, beside the GNU import libraries:
  # the .def files of the three DLLs with their ordinals (names decorated on
  # 32-bit), the import libraries for Microsoft's linker, and the license at
  # the top of the folder.
  install(FILES ${ZELM_XCC_HOST_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME zelmxcc.def
    COMPONENT dev)
  install(FILES ${ZELM_WS_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME zelmws.def COMPONENT dev)
  install(FILES ${ZELM_ENV_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME zelmenv.def
    COMPONENT dev)
  install(FILES
      ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/ZELMXCC.lib
      ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/ZELMWS.lib
      ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/ZELMENV.lib
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT dev)
endif()

# ---- CMake package -------------------------------------------------------------

install(EXPORT zelmxccTargets
  NAMESPACE zelmxcc::
  DESTINATION ${ZELM_CMAKEDIR}
  COMPONENT dev)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/zelmxccConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelmxccConfig.cmake
  INSTALL_DESTINATION ${ZELM_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/zelmxccConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/zelmxccConfig.cmake
    ${PROJECT_BINARY_DIR}/zelmxccConfigVersion.cmake
  DESTINATION ${ZELM_CMAKEDIR}
  COMPONENT dev)

# ---- pkg-config ------------------------------------------------------------------

if(NOT WIN32)
  # Written when the install is made, for the prefix it is made for
  # (--prefix, or CMAKE_INSTALL_PREFIX), into DESTDIR if one is given; the
  # packages' is /usr. So the flags are plain absolute paths
  # (-I/usr/include, which pkg-config leaves out as the compiler's own).
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(ZELM_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      # \${prefix}, kept for the .pc file through the install script.
      set(ZELM_PC_${dir} "\\\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  foreach(pc zelmxcc zelmws zelmenv)
    install(CODE "
      set(ZELM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      set(ZELM_PC_LIBDIR \"${ZELM_PC_LIBDIR}\")
      set(ZELM_PC_INCLUDEDIR \"${ZELM_PC_INCLUDEDIR}\")
      set(PROJECT_VERSION \"${PROJECT_VERSION}\")
      set(zelm_pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
      if(NOT IS_ABSOLUTE \"\${zelm_pc_dir}\")
        set(zelm_pc_dir \"\${CMAKE_INSTALL_PREFIX}/\${zelm_pc_dir}\")
      endif()
      set(zelm_pc \"\$ENV{DESTDIR}\${zelm_pc_dir}/${pc}.pc\")
      message(STATUS \"Installing: \${zelm_pc}\")
      configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in\" \"\${zelm_pc}\" @ONLY)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${zelm_pc}\")"
      COMPONENT dev)
  endforeach()
endif()

# ---- Packages (cpack) --------------------------------------------------------------

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
