# Shared by the writer-level fuzz targets (audio_split, multistream, session): the in-memory
# fault stream of the tests and the inspector's check, compiled into each target so that the
# libFuzzer build instruments them as well. Included with FUZZ_TARGETS set.
set(WRITER_FUZZ_EXTRA_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/support/FaultStream.cpp
  ${CMAKE_SOURCE_DIR}/tools/vore-inspect/VoreInspect.cpp
  ${CMAKE_SOURCE_DIR}/tools/vore-inspect/InspectParse.cpp)
foreach(target ${FUZZ_TARGETS})
  target_sources(${target} PRIVATE ${WRITER_FUZZ_EXTRA_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests
                             ${CMAKE_SOURCE_DIR}/tools/vore-inspect)
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
endforeach()
