cmake_minimum_required(VERSION 3.25)
# Compiles each of SOURCES ("|"-separated) with COMPILER in strict POSIX mode (FLAGS, the
# -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L of cmake/Portability.cmake), syntax only: a glibc
# extension (fwrite_unlocked, fopencookie, off64_t, mempcpy, ...) is then undeclared and fails it.
string(REPLACE "|" ";" sources "${SOURCES}")
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" flags "${FLAGS}")
list(TRANSFORM includes PREPEND "-I")
set(failed "")
foreach(source IN LISTS sources)
  execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only ${flags} ${includes} ${source}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(APPEND failed "\n${source}:\n${err}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "not portable: uses what strict POSIX does not declare${failed}")
endif()
message(STATUS "compile in strict POSIX mode: ${sources}")
