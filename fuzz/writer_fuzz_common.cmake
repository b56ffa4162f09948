# Shared by the writer-level fuzz targets (audio_split, multistream, session): the in-memory
# fault stream of the tests and the inspector's check, compiled into each target so that the
# libFuzzer build instruments them as well. Included with FUZZ_TARGETS set.
# The inspector's sources are taken from its library targets, so a file added there is built here.
get_target_property(WRITER_FUZZ_CHECK_SOURCES vore_inspect_check SOURCES)
get_target_property(WRITER_FUZZ_INSPECT_SOURCES vore_inspect_lib SOURCES)
list(APPEND WRITER_FUZZ_INSPECT_SOURCES ${WRITER_FUZZ_CHECK_SOURCES})
list(TRANSFORM WRITER_FUZZ_INSPECT_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tools/vore-inspect/
     REGEX "^[^/]")
set(WRITER_FUZZ_EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/tests/support/FaultStream.cpp
                              ${WRITER_FUZZ_INSPECT_SOURCES})
foreach(target ${FUZZ_TARGETS})
  target_sources(${target} PRIVATE ${WRITER_FUZZ_EXTRA_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests
                             ${CMAKE_SOURCE_DIR}/tools/vore-inspect)
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
endforeach()
