# Every test name of the build tree BUILD_DIR fits in MAX characters, so that ctest's lines, which
# pad every name to the longest, read in a terminal. Parameterised gtest cases are named by their
# name generator (never by their parameter's printed bytes: NO_PRETTY_VALUES).
execute_process(COMMAND ${CTEST} -N WORKING_DIRECTORY ${BUILD_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}: ${err}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${out}")
if(NOT lines)
  message(FATAL_ERROR "ctest -N lists no test in ${BUILD_DIR}")
endif()
set(long "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  string(LENGTH "${name}" length)
  if(length GREATER MAX OR name MATCHES "[ #]")
    string(APPEND long "\n  ${name} (${length})")
  endif()
endforeach()
if(long)
  message(FATAL_ERROR "test names longer than ${MAX} characters or with spaces; shorten them "
                      "(a parameterised case takes its name generator's name):${long}")
endif()
