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

# The commands, from the first word of each line of "help".
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/help.zxc "help\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY PATH=/nonexistent
          ${HOST} ${WORK_DIR}/help.zxc
  RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
string(FIND "${help}" "> help\n" at)
string(SUBSTRING "${help}" ${at} -1 help)
string(REGEX MATCHALL "\n[a-z]+ " commands "${help}")
list(LENGTH commands ncommands)
if(ncommands LESS 10)
  fail("help lists ${ncommands} commands:\n${help}\n${err}")
endif()
foreach(command ${commands})
  string(STRIP "${command}" command)
  expect_named(command ${command})
endforeach()

# The options and exit statuses, from --help.
execute_process(COMMAND ${HOST} --help OUTPUT_VARIABLE usage)
foreach(option -i --help --version --)
  string(REPLACE "-" "\\-" roff "${option}")
  expect_named(option "${roff}")
  string(FIND "${usage}" "${option}" at)
  if(at LESS 0)
    fail("--help does not name ${option}")
  endif()
endforeach()
string(REGEX MATCHALL "\n  ([0-9]+|128\\+N) " statuses "${usage}")
list(LENGTH statuses nstatuses)
if(nstatuses LESS 5)
  fail("--help lists ${nstatuses} exit statuses:\n${usage}")
endif()
foreach(status ${statuses})
  string(STRIP "${status}" status)
  if(status STREQUAL "128+N")
    expect_named("exit status" "128+")
  else()
    expect_named("exit status" "${status}")
  endif()
endforeach()
string(REGEX MATCHALL "\n  [A-Z]+ " variables "${usage}")
foreach(variable ${variables})
  string(STRIP "${variable}" variable)
  expect_named("environment variable" ${variable})
endforeach()
