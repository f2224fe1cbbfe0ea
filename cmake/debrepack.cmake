# SPDX-License-Identifier: MIT
# Run by cpack once it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS
# in cmake/package.cmake), for each of CPACK_PACKAGE_FILES: cpack gives a
# package with a library in /usr/lib maintainer scripts that call ldconfig,
# where Debian takes the ldconfig trigger (the package's triggers file)
# instead. The package is opened, those two scripts are dropped and it is
# put together again, owned by root as before.

find_program(ZELM_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb ${CPACK_PACKAGE_FILES})
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir ${deb}.tree)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${ZELM_DPKG_DEB} -R ${deb} ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path ${dir}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} text)
      # Only cpack's own: a shell script whose one command is ldconfig.
      string(REGEX REPLACE "#![^\n]*\n" "" body "${text}")
      string(REGEX REPLACE "set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|fi|ldconfig|[ \t\n]" "" body "${body}")
      if(body STREQUAL "" AND text MATCHES "ldconfig")
        file(REMOVE ${path})
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND ${ZELM_DPKG_DEB} --root-owner-group -Zgzip -b ${dir} ${deb}
      RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
    endif()
  endif()
  file(REMOVE_RECURSE ${dir})
endforeach()
