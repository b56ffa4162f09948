include(${CMAKE_CURRENT_LIST_DIR}/writer_fuzz_common.cmake)
