# Writes OUTPUT, a header defining VORNA_SOURCE_REVISION as the first ten hexadecimal digits of
# the source revision of SOURCE_DIR (zeros outside a repository). Run at every build; the file
# is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE result ERROR_QUIET)
if(result EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${revision}" 0 10 revision)
else()
  set(revision "0000000000")
endif()
set(text "// Generated at build time by build_info_revision.cmake.\n#pragma once\n#define VORNA_SOURCE_REVISION \"${revision}\"\n")
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
