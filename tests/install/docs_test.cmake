# SPDX-License-Identifier: MIT
# The documents of the source tree: CHANGELOG.md's newest entry is this
# version; the C fragment of README.md ("A host in C") compiles as it
# stands, every warning an error; every relative link of a document leads
# to a file or folder of the tree. Run by ctest with -P inside
# scripts/with-tempdir.sh; the variables come from tests/install/CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/installcheck.cmake)

# ---- The changelog ----
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md headings REGEX "^## ")
list(GET headings 0 newest)
if(NOT newest MATCHES "^## ${VERSION}( |$)")
  message(FATAL_ERROR "CHANGELOG.md begins with '${newest}', not with version ${VERSION}")
endif()

# ---- The README's fragment ----
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## A host in C\n" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md: no section \"A host in C\"")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
string(FIND "${section}" "\n```c\n" begin)
if(begin LESS 0)
  message(FATAL_ERROR "README.md: no C fragment under \"A host in C\"")
endif()
math(EXPR begin "${begin} + 6")
string(SUBSTRING "${section}" ${begin} -1 section)
string(FIND "${section}" "\n```" end)
string(SUBSTRING "${section}" 0 ${end} fragment)
file(WRITE ${WORK_DIR}/fragment.c "${fragment}\n")
run("README.md's fragment: compile"
  ${C_COMPILER} -std=c11 -Wall -Wextra -Werror -c -o ${WORK_DIR}/fragment.o
  -I${SOURCE_DIR}/include -I${GENERATED_INCLUDE} ${WORK_DIR}/fragment.c)

# ---- Links ----
file(GLOB docs ${SOURCE_DIR}/*.md ${SOURCE_DIR}/docs/*.md ${SOURCE_DIR}/examples/*.md
     ${SOURCE_DIR}/tests/*.md)
check_links(${SOURCE_DIR} "the source tree's" ${docs})
message(STATUS "CHANGELOG.md, README.md's fragment and the links of the documents")
