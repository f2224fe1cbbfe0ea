# SPDX-License-Identifier: MIT
# The platform calls that the fault suite wraps at the seam (GNU ld --wrap),
# for both targets, read from the suite's one list of them,
# tests/faults/seamcalls.h: the name from every line that starts with
# "SEAM_CALL(". ZELM_WRAPPED holds the names, ZELM_WRAP_FLAGS the linker
# options.
set(ZELM_SEAM_CALLS ${CMAKE_CURRENT_LIST_DIR}/seamcalls.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELM_SEAM_CALLS})
file(STRINGS ${ZELM_SEAM_CALLS} ZELM_SEAM_LINES REGEX "^SEAM_CALL\\(")
set(ZELM_WRAPPED "")
set(ZELM_WRAP_FLAGS "")
foreach(line ${ZELM_SEAM_LINES})
  if(NOT line MATCHES "^SEAM_CALL\\([^,]+, *([A-Za-z_][A-Za-z0-9_]*) *,")
    message(FATAL_ERROR "${ZELM_SEAM_CALLS}: no call name in: ${line}")
  endif()
  list(APPEND ZELM_WRAPPED ${CMAKE_MATCH_1})
  list(APPEND ZELM_WRAP_FLAGS "-Wl,--wrap=${CMAKE_MATCH_1}")
endforeach()
list(LENGTH ZELM_WRAPPED ZELM_WRAPPED_COUNT)
if(ZELM_WRAPPED_COUNT EQUAL 0)
  message(FATAL_ERROR "${ZELM_SEAM_CALLS}: no SEAM_CALL lines")
endif()
