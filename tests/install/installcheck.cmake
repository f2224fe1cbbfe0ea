# SPDX-License-Identifier: MIT
# What the install checks run with cmake -P share: running a step, and
# building and running the consumer host through find_package. The
# variables the consumer needs (CONSUMER_DIR, WORK_DIR, GENERATOR,
# C_COMPILER, FLAGS) come from the check's own -D arguments.

# Runs the command (ARGN); stops the check, naming WHAT, when it fails.
# Its standard output is left in RUN_OUT.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(RUN_OUT "${out}" PARENT_SCOPE)
endfunction()

# Builds the consumer against the tree under PREFIX through find_package
# (reference host services) and runs it.
function(check_find_package prefix)
  run("consumer: configure"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
  run("consumer: build" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
  run("consumer (find_package)" ${WORK_DIR}/cmake-build/consumer ${WORK_DIR}/tmp)
  if(NOT RUN_OUT STREQUAL "consumer: ok\n")
    message(FATAL_ERROR "consumer (find_package): ${RUN_OUT}")
  endif()
endfunction()
