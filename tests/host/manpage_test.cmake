# SPDX-License-Identifier: MIT
# The manual page zelmxcc-host(1): groff reads it without a warning, and it
# names every command the host's "help" lists, every option and exit
# status of its --help, and every environment variable --help names.
#
#   cmake -DHOST=zelmxcc-host -DPAGE=host/zelmxcc-host.1 -DGROFF=groff
#         -DWORK_DIR=DIR -P manpage_test.cmake

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

execute_process(COMMAND ${GROFF} -man -ww -z -Tutf8 ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  fail("groff -man -ww: exit ${rc}:\n${err}")
endif()

file(READ ${PAGE} page)

# A name set in bold where it is described (.B, .BI, .BR), as written in
# roff (a minus is \-).
function(expect_named what name)
  foreach(form "\n.B ${name}\n" "\n.B ${name} " "\n.BI \"${name} " "\n.BI ${name} "
               "\n.BR ${name} ")
    string(FIND "${page}" "${form}" at)
    if(at GREATER_EQUAL 0)
      return()
    endif()
  endforeach()
  fail("the manual page does not name the ${what} ${name}")
endfunction()

# The words of TEXT that REGEX matches (stripped), into VAR; at least MIN.
function(words var regex text min what)
  string(REGEX MATCHALL "${regex}" found "${text}")
  list(LENGTH found count)
  if(count LESS min)
    fail("${count} ${what} found in:\n${text}")
  endif()
  list(TRANSFORM found STRIP)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# The commands, from the first word of each line of "help".
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/help.zxc "help\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY PATH=/nonexistent
          ${HOST} ${WORK_DIR}/help.zxc
  OUTPUT_VARIABLE help)
string(FIND "${help}" "> help\n" at)
string(SUBSTRING "${help}" ${at} -1 help)
words(commands "\n[a-z]+ " "${help}" 10 "commands")
foreach(command ${commands})
  expect_named(command ${command})
endforeach()

# The options, exit statuses and variables, from --help.
execute_process(COMMAND ${HOST} --help OUTPUT_VARIABLE usage)
foreach(option -i --help --version --)
  string(REPLACE "-" "\\-" roff "${option}")
  expect_named(option "${roff}")
  string(FIND "${usage}" "${option}" at)
  if(at LESS 0)
    fail("--help does not name ${option}")
  endif()
endforeach()
words(statuses "\n  ([0-9]+|128\\+N) " "${usage}" 5 "exit statuses")
foreach(status ${statuses})
  string(REPLACE "128+N" "128+" status "${status}")
  expect_named("exit status" "${status}")
endforeach()
words(variables "\n  [A-Z]+ " "${usage}" 4 "environment variables")
foreach(variable ${variables})
  expect_named("environment variable" ${variable})
endforeach()
