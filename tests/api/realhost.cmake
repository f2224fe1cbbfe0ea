# SPDX-License-Identifier: MIT
# Hosts written the way real ones are (realhost.posix.c): each loads the shared
# library with dlopen and brings host services of its own.
add_executable(zelmxcc_realhost api/realhost.posix.c)
target_include_directories(zelmxcc_realhost PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(zelmxcc_realhost PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
# The library binds the host services by name from the executable.
set_target_properties(zelmxcc_realhost PROPERTIES ENABLE_EXPORTS ON)
if(ZELMXCC_WINDOWS_BACKEND STREQUAL "x11")
  target_compile_definitions(zelmxcc_realhost PRIVATE REALHOST_X11)
  target_link_libraries(zelmxcc_realhost PRIVATE ${ZELMPLAT_WIN_LIBS})
endif()
add_dependencies(zelmxcc_realhost zelmxcc zxcprobe)

# Each test gets a temporary folder of its own (scripts/with-tempdir.sh)
# for the sessions' working directory and the programs' reports.
set(ZXC_REALHOST bash ${PROJECT_SOURCE_DIR}/scripts/with-tempdir.sh $<TARGET_FILE:zelmxcc_realhost>)
set(ZXC_REALLIB $<TARGET_FILE:zelmxcc>)
set(ZXC_REALDIR @TMP@)

add_test(NAME realhost.dlclose
  COMMAND ${ZXC_REALHOST} dlclose ${ZXC_REALLIB} $<TARGET_FILE:zxcprobe> ${ZXC_REALDIR})
# The lines come after the program has started, so that it could read them.
add_test(NAME realhost.stdin
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-tempdir.sh
          sh -c "(sleep 0.3; seq 1 500) | \"$0\" stdin \"$1\" \"$2\" 500"
          $<TARGET_FILE:zelmxcc_realhost> ${ZXC_REALLIB} ${ZXC_REALDIR})
add_test(NAME realhost.sigpipe COMMAND ${ZXC_REALHOST} sigpipe ${ZXC_REALLIB})
add_test(NAME realhost.stall COMMAND ${ZXC_REALHOST} stall ${ZXC_REALLIB} ${ZXC_REALDIR})
set(ZXC_REALHOST_TESTS realhost.dlclose realhost.stdin realhost.sigpipe realhost.stall)
if(ZELMXCC_WINDOWS_BACKEND STREQUAL "x11")
  foreach(how ignore reap block)
    add_test(NAME realhost.signals.${how}
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-tempdir.sh
              bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh $<TARGET_FILE:zelmxcc_realhost> signals ${how}
              ${ZXC_REALLIB} $<TARGET_FILE:zxcprobe> ${ZXC_REALDIR})
    list(APPEND ZXC_REALHOST_TESTS realhost.signals.${how})
  endforeach()
  # 8 threads, 250 sessions each, programs ending at random.
  add_test(NAME realhost.storm
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-tempdir.sh
            bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh $<TARGET_FILE:zelmxcc_realhost> storm
            ${ZXC_REALLIB} $<TARGET_FILE:zxcprobe> ${ZXC_REALDIR} 250)
  list(APPEND ZXC_REALHOST_TESTS realhost.storm)
endif()
set_tests_properties(${ZXC_REALHOST_TESTS} PROPERTIES
  LABELS realhost TIMEOUT 120 PASS_REGULAR_EXPRESSION "^ok\n$")
