# The plug-in lists libRZ_Log as NEEDED, with a run-path of its own folder, and leaves RZLogEx
# undefined, to be found in whichever libRZ_Log the host ships: both of its names, the C name
# "RZLogEx" and the C++ name "_Z7RZLogExPKwz", as weak references ("w"), so that a library
# exporting only one of them (or neither) still lets the plug-in load.
find_program(READELF readelf REQUIRED)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "NEEDED[^\n]*\\[libRZ_Log\\.so\\]")
  message(FATAL_ERROR "libRZ_Log.so is not NEEDED:\n${dyn}")
endif()
if(NOT dyn MATCHES "RUNPATH[^\n]*\\[\\$ORIGIN\\]")
  message(FATAL_ERROR "no RUNPATH of $ORIGIN:\n${dyn}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE syms)
if(syms MATCHES "RZLogEx")
  message(FATAL_ERROR "the plug-in must not contain RZLogEx: it belongs to libRZ_Log")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined)
foreach(name RZLogEx _Z7RZLogExPKwz)
  if(NOT undefined MATCHES "(^|\n) +w ${name}(@[^\n]*)?\n")
    message(FATAL_ERROR "${name} is not a weak undefined reference of the plug-in:\n${undefined}")
  endif()
endforeach()
