# SPDX-License-Identifier: MIT
# Fails unless the library's dynamic symbol table defines exactly the three
# calls of the interface.
include(${CMAKE_CURRENT_LIST_DIR}/installcheck.cmake)
exported_symbols(${LIB} names)
if(NOT names STREQUAL "SimOpsEndClass;SimOpsSetClass;SimOpsStartClass")
  message(FATAL_ERROR "exported: ${names}")
endif()
message(STATUS "exported: ${names}")
