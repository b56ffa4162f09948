# vore-mux's audio stage: the target links the stages' library; the libFuzzer build compiles the
# encode stage and the decoder into the target, so that they are instrumented (the library's
# copies are then left unused by the linker).
foreach(target ${FUZZ_TARGETS})
  target_link_libraries(${target} PRIVATE vore_mux_core)
endforeach()
if(TARGET audio_format_fuzz)
  target_sources(audio_format_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tools/vore-mux/AudioEncode.cpp
                 ${CMAKE_SOURCE_DIR}/tools/vore-mux/Decoder.cpp)
endif()
