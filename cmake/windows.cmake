# SPDX-License-Identifier: MIT
# The Windows target: ZELMXCC.dll and the reference host services
# ZELMENV.dll and ZELMWS.dll, cross-built with mingw-w64 and tested under
# Wine. The product is 32-bit (cmake/mingw-i686.cmake); the same sources
# also build for x64 (cmake/mingw-x86_64.cmake), which scripts/test-windows.sh
# tests under 64-bit Wine on a machine that runs no 32-bit programs.
#
# Calling convention and binding:
#  - every exported call is __stdcall and exported undecorated, by name and
#    by a fixed ordinal (the .def files);
#  - ZELMXCC.dll binds the four host-service calls by ordinal only, from
#    import libraries made with NONAME entries;
#  - hosts bind by name, through import libraries made with dlltool from
#    decorated entries (dlltool -k), so that a caller compiled against the
#    headers (which references _Name@N) finds the undecorated export.
#  - libgcc and libstdc++ are linked in: the DLLs import nothing but the
#    system's DLLs and each other.
# On x64 there is one calling convention and no decoration: the .def files
# are used with their argument sizes taken off (zelm_width_def), and the
# stdcall link options are left out. Everything else is the same.

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ZELM_WIN64 OFF)
  set(ZELM_DLLTOOL_MACHINE i386)
  set(ZELM_MINGW_TRIPLE_DEFAULT i686-w64-mingw32)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZELM_WIN64 ON)
  set(ZELM_DLLTOOL_MACHINE i386:x86-64)
  set(ZELM_MINGW_TRIPLE_DEFAULT x86_64-w64-mingw32)
else()
  message(FATAL_ERROR "Windows target: 32-bit or 64-bit only")
endif()

if(NOT ZELM_MINGW_DLLTOOL)
  find_program(ZELM_MINGW_DLLTOOL NAMES ${ZELM_MINGW_TRIPLE_DEFAULT}-dlltool dlltool REQUIRED)
endif()
if(NOT ZELM_MINGW_OBJDUMP)
  find_program(ZELM_MINGW_OBJDUMP NAMES ${ZELM_MINGW_TRIPLE_DEFAULT}-objdump objdump REQUIRED)
endif()

# Import libraries for Microsoft's linker (and lld-link), from the same .def
# files: LLVM's dlltool (Debian: llvm).
find_program(ZELM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)

# Every DLL and program gets a version resource (windres).
enable_language(RC)

# Windows 7 API level (SRW locks); the DLLs run on anything newer.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
add_link_options(-static -static-libgcc -static-libstdc++)

# Executables and DLLs side by side, so that the loader finds the DLLs in
# the program's own directory; import libraries apart.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

set(ZELM_IMPDIR ${CMAKE_BINARY_DIR}/implib)
file(MAKE_DIRECTORY ${ZELM_IMPDIR})

# ---- Import definitions ------------------------------------------------------

# The .def file <deffile> for this width, in <var>: on 32-bit the file
# itself; on x64 a copy in the import folder with the argument sizes
# ("Name@12") taken off the names, ordinals ("@104") kept.
function(zelm_width_def var deffile)
  if(NOT ZELM_WIN64)
    set(${var} ${deffile} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${deffile} NAME)
  file(READ ${deffile} text)
  string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" text "${text}")
  file(CONFIGURE OUTPUT ${ZELM_IMPDIR}/x64-${name} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deffile})
  set(${var} ${ZELM_IMPDIR}/x64-${name} PARENT_SCOPE)
endfunction()

zelm_width_def(ZELM_ENV_DEF ${PROJECT_SOURCE_DIR}/hostsvc/zelmenv.def)
zelm_width_def(ZELM_WS_DEF ${PROJECT_SOURCE_DIR}/hostsvc/zelmws.def)

# The ordinal-only import definition of a host DLL: the entries of its .def
# for the given calls, marked NONAME.
function(zelm_ordinal_def deffile outfile)
  set(calls ${ARGN})
  file(STRINGS ${deffile} lines)
  set(text "")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*LIBRARY")
      string(APPEND text "${line}\nEXPORTS\n")
    endif()
    foreach(call ${calls})
      if(line MATCHES "^[ \t]*(${call}(@[0-9]+)?)[ \t]+(@[0-9]+)")
        string(APPEND text "    ${CMAKE_MATCH_1} ${CMAKE_MATCH_3} NONAME\n")
      endif()
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${outfile} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deffile})
endfunction()

zelm_ordinal_def(${ZELM_ENV_DEF} ${ZELM_IMPDIR}/zelmenv-ord.def SimOpsAllocMem SimOpsFreeMem)
zelm_ordinal_def(${ZELM_WS_DEF} ${ZELM_IMPDIR}/zelmws-ord.def SimWsQueryObj SimWsStoreObj)

# The host's view of ZELMXCC.dll: src/zelmxcc.def with the argument sizes of
# include/zelmxcc.h. A size that does not match the header makes every
# host's link fail, which the tests do. It is also the kit's zelmxcc.def.
file(CONFIGURE OUTPUT ${ZELM_IMPDIR}/zelmxcc-host32.def CONTENT
"; SPDX-License-Identifier: MIT
; ZELMXCC.dll - the three calls, by name and ordinal. On 32-bit Windows the
; names carry the size of their __stdcall arguments: the DLL exports them
; plain, and an import library made from this file (dlltool -k) binds
; callers compiled against zelmxcc.h to those names.
LIBRARY ZELMXCC.dll
EXPORTS
    SimOpsEndClass@4    @1
    SimOpsSetClass@4    @2
    SimOpsStartClass@36 @3
" @ONLY)
zelm_width_def(ZELM_XCC_HOST_DEF ${ZELM_IMPDIR}/zelmxcc-host32.def)

# Import library <out> from <def>; extra arguments go to dlltool.
function(zelm_import_lib out def)
  add_custom_command(OUTPUT ${out}
    COMMAND ${ZELM_MINGW_DLLTOOL} -m ${ZELM_DLLTOOL_MACHINE} -d ${def} -l ${out} ${ARGN}
    DEPENDS ${def}
    COMMENT "Import library ${out}"
    VERBATIM)
endfunction()

zelm_import_lib(${ZELM_IMPDIR}/libzelmenv-ord.a ${ZELM_IMPDIR}/zelmenv-ord.def)
zelm_import_lib(${ZELM_IMPDIR}/libzelmws-ord.a ${ZELM_IMPDIR}/zelmws-ord.def)
add_custom_target(zelm_ordinal_implibs
  DEPENDS ${ZELM_IMPDIR}/libzelmenv-ord.a ${ZELM_IMPDIR}/libzelmws-ord.a)

# A DLL built by CMake gets the linker's import library, whose symbols are
# undecorated; it is replaced after every link by one made with dlltool -k
# from the decorated definition, so that linking the target works as usual.
function(zelm_host_import target def)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZELM_MINGW_DLLTOOL} -m ${ZELM_DLLTOOL_MACHINE} -k -d ${def}
            -l $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
endfunction()

# The import library for Microsoft's linker, lib/<NAME>.lib, of the DLL
# that <def> describes (decorated names on 32-bit bind to the plain exports).
function(zelm_msvc_import_lib name def)
  set(out ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${name}.lib)
  add_custom_command(OUTPUT ${out}
    COMMAND ${ZELM_LLVM_DLLTOOL} -m ${ZELM_DLLTOOL_MACHINE} -k -d ${def} -l ${out}
    DEPENDS ${def}
    COMMENT "Import library ${out} (Microsoft's format)"
    VERBATIM)
  add_custom_target(zelm_msvc_${name} ALL DEPENDS ${out})
endfunction()

zelm_msvc_import_lib(ZELMXCC ${ZELM_XCC_HOST_DEF})
zelm_msvc_import_lib(ZELMWS ${ZELM_WS_DEF})
zelm_msvc_import_lib(ZELMENV ${ZELM_ENV_DEF})

# A version resource for <target> (a DLL or a program), from
# cmake/version.rc.in and the project's version.
function(zelm_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZELM_RC_FILETYPE VFT_DLL)
    set(ZELM_RC_FILE ${name}.dll)
  else()
    set(ZELM_RC_FILETYPE VFT_APP)
    set(ZELM_RC_FILE ${name}.exe)
  endif()
  set(ZELM_RC_NAME ${name})
  set(ZELM_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                 ${CMAKE_BINARY_DIR}/version/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/version/${target}.rc)
endfunction()

# ---- The reference host services --------------------------------------------------

add_library(zelmenv SHARED hostsvc/zelmenv.cpp ${ZELM_ENV_DEF})
add_library(zelmws SHARED hostsvc/zelmws.cpp ${ZELM_WS_DEF})
set(ZELM_zelmenv_DEF ${ZELM_ENV_DEF})
set(ZELM_zelmws_DEF ${ZELM_WS_DEF})
foreach(svc zelmenv zelmws)
  string(TOUPPER ${svc} upper)
  set_target_properties(${svc} PROPERTIES PREFIX "" OUTPUT_NAME ${upper})
  target_include_directories(${svc} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/hostsvc>)
  if(NOT ZELM_WIN64)
    # The .def names carry the argument size; --kill-at exports them bare.
    target_link_options(${svc} PRIVATE -Wl,--kill-at)
  endif()
  zelm_host_import(${svc} ${ZELM_${svc}_DEF})
endforeach()
# The store takes its memory from the memory service, by ordinal.
add_dependencies(zelmws zelm_ordinal_implibs)
target_link_libraries(zelmws PRIVATE ${ZELM_IMPDIR}/libzelmenv-ord.a)
target_link_libraries(zelmws INTERFACE zelmenv)

# ---- ZELMXCC.dll --------------------------------------------------------------------

add_library(zelmxcc_core OBJECT src/zelmxcc.cpp)
target_include_directories(zelmxcc_core PUBLIC include src)

# The Win32 backend, one file per concern (src/zelmplat.windows.h).
add_library(zelmplat_windows OBJECT
  src/zelmplat.sync.windows.cpp
  src/zelmplat.proc.windows.cpp
  src/zelmplat.file.windows.cpp
  src/zelmplat.wnd.windows.cpp)
target_include_directories(zelmplat_windows PUBLIC include src)

add_library(zelmxcc SHARED
  $<TARGET_OBJECTS:zelmxcc_core>
  $<TARGET_OBJECTS:zelmplat_windows>
  src/zelmxcc.def)
set_target_properties(zelmxcc PROPERTIES PREFIX "" OUTPUT_NAME ZELMXCC)
target_include_directories(zelmxcc PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
add_dependencies(zelmxcc zelm_ordinal_implibs)
# The .def names the calls bare; the objects define them decorated: the
# fix-up binds the two without a warning.
if(NOT ZELM_WIN64)
  target_link_options(zelmxcc PRIVATE -Wl,--enable-stdcall-fixup)
endif()
target_link_libraries(zelmxcc PRIVATE
  ${ZELM_IMPDIR}/libzelmws-ord.a
  ${ZELM_IMPDIR}/libzelmenv-ord.a
  user32 kernel32)
zelm_host_import(zelmxcc ${ZELM_XCC_HOST_DEF})

zelm_version_resource(zelmxcc "ZELMXCC class sessions")
zelm_version_resource(zelmws "ZELMXCC reference working-set store")
zelm_version_resource(zelmenv "ZELMXCC reference memory service")

# ---- The host program, and the folder a Windows host author takes -------------------

add_subdirectory(host)
zelm_version_resource(zelmxcc-host "ZELMXCC host program")
zelm_version_resource(zelmxcc-showfile "ZELMXCC demonstration class program")
include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)

# ---- Tests ----------------------------------------------------------------------------

if(ZELMXCC_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
