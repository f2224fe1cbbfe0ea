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

# The names that the shared library LIB exports (defined in its dynamic
# symbol table), sorted, into VAR.
function(exported_symbols lib var)
  execute_process(COMMAND nm -D --defined-only ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

# Stops the check unless every relative link ("[text](target)") of the
# Markdown files DOCS leads to a file or folder that exists; TOP names them
# in the message, WHERE says what the tree is.
function(check_links top where)
  foreach(doc ${ARGN})
    file(READ ${doc} text)
    get_filename_component(dir ${doc} DIRECTORY)
    # "](" marked without brackets, which CMake's lists do not take apart.
    string(REPLACE "](" "<link>(" text "${text}")
    string(REGEX MATCHALL "<link>\\([^)# ]+" links "${text}")
    foreach(link ${links})
      string(REGEX REPLACE "^<link>\\(" "" target "${link}")
      if(target MATCHES "^[a-z]+:")
        continue()
      endif()
      if(NOT EXISTS ${dir}/${target})
        file(RELATIVE_PATH name ${top} ${doc})
        message(FATAL_ERROR "${where} ${name} links to ${target}, which is not there")
      endif()
    endforeach()
  endforeach()
endfunction()
