cmake_minimum_required(VERSION 3.25)
# The plug-in, the log stand-in and the tools built with clang and libc++ (-stdlib=libc++, the C++
# library of macOS), the plug-in's own sources in strict POSIX mode, into BUILD_DIR; then no
# glibc-only symbol in what was built; then, when ffmpeg is there, the libc++ vore-mux writes a
# file through the libc++ plug-in and the libc++ vore-inspect --check --strict accepts it.
# Prints "SKIP: ..." (the test's skip pattern) when clang or libc++ is missing outside CI.
function(skip_or_fail why)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${why} (CI must have it: scripts/setup.sh)")
  endif()
  message("SKIP: ${why} (Debian: clang libc++-14-dev libc++abi-14-dev)")
  return()
endfunction()

find_program(CLANGXX NAMES clang++ clang++-14)
find_program(CLANG NAMES clang clang-14)
if(NOT CLANGXX OR NOT CLANG)
  skip_or_fail("clang is not installed")
  return()
endif()
file(WRITE ${BUILD_DIR}/probe.cpp "#include <string>\n#ifndef _LIBCPP_VERSION\n#error not libc++\n#endif\n")
execute_process(COMMAND ${CLANGXX} -stdlib=libc++ -std=c++17 -fsyntax-only ${BUILD_DIR}/probe.cpp
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  skip_or_fail("libc++ is not installed")
  return()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G Ninja
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${CLANG} -DCMAKE_CXX_COMPILER=${CLANGXX}
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DMX_VORE_STRICT_POSIX=ON
    -DMX_VORE_TESTS=OFF -DMX_VORE_BENCH=OFF -DBUILD_TESTING=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the libc++ build failed:\n${out}")
endif()
set(targets mx_vore RZ_Log vore-inspect)
if(WITH_VORE_MUX)
  list(APPEND targets vore-mux)
endif()
# A machine shared at fewer jobs (scripts/test.sh -j N) keeps to them.
if("$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" MATCHES "^[1-9][0-9]*$" AND
   "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" LESS JOBS)
  set(JOBS $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} -j ${JOBS} --target ${targets}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the libc++ build failed:\n${out}")
endif()

set(built ${BUILD_DIR}/lib/libmx_vore.so ${BUILD_DIR}/lib/libRZ_Log.so ${BUILD_DIR}/bin/vore-inspect)
if(WITH_VORE_MUX)
  list(APPEND built ${BUILD_DIR}/bin/vore-mux)
endif()
foreach(binary IN LISTS built)
  execute_process(COMMAND readelf -d ${binary} OUTPUT_VARIABLE dyn)
  if(NOT dyn MATCHES "NEEDED[^\n]*\\[libc\\+\\+\\.so")
    message(FATAL_ERROR "${binary} is not linked to libc++:\n${dyn}")
  endif()
endforeach()
string(REPLACE ";" "|" binaries "${built}")
execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${SYMBOL_LIST} -DBINARIES=${binaries}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_glibc_symbols.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "libc++ build: ${out}")
endif()

if(NOT WITH_VORE_MUX)
  return()
endif()
find_program(FFMPEG ffmpeg)
if(NOT FFMPEG)
  skip_or_fail("ffmpeg is not installed: the libc++ tools were built but not run")
  return()
endif()
execute_process(COMMAND ${FFMPEG} -nostdin -v error -y -f lavfi
    -i testsrc2=size=160x120:rate=10:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a ac3 ${BUILD_DIR}/src.mp4
  RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the source: ${out}")
endif()
execute_process(COMMAND ${BUILD_DIR}/bin/vore-mux ${BUILD_DIR}/src.mp4 -o ${BUILD_DIR}/out.avi
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the libc++ vore-mux failed: ${out}")
endif()
execute_process(COMMAND ${BUILD_DIR}/bin/vore-inspect --check --strict ${BUILD_DIR}/out.avi
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vore-inspect --check --strict refused the libc++ build's file:\n${out}")
endif()
message(STATUS "libc++ build: built, no glibc-only symbol, muxed and checked")
