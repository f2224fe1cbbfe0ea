# Hosts written the way real ones are (realhost.c): each loads the shared
# library with dlopen and brings host services of its own.
add_executable(zelmxcc_realhost realhost.c)
target_include_directories(zelmxcc_realhost PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(zelmxcc_realhost PRIVATE ${CMAKE_DL_LIBS})
# The library binds the host services by name from the executable.
set_target_properties(zelmxcc_realhost PROPERTIES ENABLE_EXPORTS ON)
if(ZELMXCC_WINDOWS_BACKEND STREQUAL "x11")
  target_compile_definitions(zelmxcc_realhost PRIVATE REALHOST_X11)
  target_link_libraries(zelmxcc_realhost PRIVATE ${ZELMPLAT_WIN_LIBS})
endif()
add_dependencies(zelmxcc_realhost zelmxcc zxcprobe)

set(ZXC_REALHOST $<TARGET_FILE:zelmxcc_realhost>)
set(ZXC_REALLIB $<TARGET_FILE:zelmxcc>)
set(ZXC_REALDIR ${CMAKE_CURRENT_BINARY_DIR})

add_test(NAME realhost.dlclose
  COMMAND ${ZXC_REALHOST} dlclose ${ZXC_REALLIB} $<TARGET_FILE:zxcprobe> ${ZXC_REALDIR})
# The lines come after the program has started, so that it could read them.
add_test(NAME realhost.stdin
  COMMAND sh -c "(sleep 0.3; seq 1 500) | \"$0\" stdin \"$1\" \"$2\" 500"
          ${ZXC_REALHOST} ${ZXC_REALLIB} ${ZXC_REALDIR})
add_test(NAME realhost.sigpipe COMMAND ${ZXC_REALHOST} sigpipe ${ZXC_REALLIB})
set(ZXC_REALHOST_TESTS realhost.dlclose realhost.stdin realhost.sigpipe)
if(ZELMXCC_WINDOWS_BACKEND STREQUAL "x11")
  foreach(how ignore reap block)
    add_test(NAME realhost.signals.${how}
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh ${ZXC_REALHOST} signals ${how}
              ${ZXC_REALLIB} $<TARGET_FILE:zxcprobe> ${ZXC_REALDIR})
    list(APPEND ZXC_REALHOST_TESTS realhost.signals.${how})
  endforeach()
endif()
set_tests_properties(${ZXC_REALHOST_TESTS} PROPERTIES
  LABELS realhost TIMEOUT 120 PASS_REGULAR_EXPRESSION "^ok\n$")
