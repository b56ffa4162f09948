# The three lists made from Source/Plugins/mx_vore/exports.txt name the same symbols: the names
# of the version script's "global:" block, the macOS list with its one leading "_" taken off, and
# the exported_symbols test's list, each equal to the names of LIST in its order.
file(STRINGS ${LIST} lines)
set(names "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
    list(APPEND names ${line})
  endif()
endforeach()
if(NOT names)
  message(FATAL_ERROR "${LIST} names no symbol")
endif()

file(READ ${DIR}/exports.map map)
if(NOT map MATCHES "global:([^}]*)local:[ \n]*\\*;")
  message(FATAL_ERROR "exports.map has no global: block followed by local: *;\n${map}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*;" map_names "${CMAKE_MATCH_1}")
list(TRANSFORM map_names REPLACE ";$" "")

file(STRINGS ${DIR}/exports.macos macos)
set(macos_names "")
foreach(name IN LISTS macos)
  if(NOT name MATCHES "^_(.+)$")
    message(FATAL_ERROR "exports.macos: '${name}' lacks the Mach-O leading underscore")
  endif()
  list(APPEND macos_names ${CMAKE_MATCH_1})
endforeach()

file(STRINGS ${DIR}/exported_symbols.txt test_names)

foreach(kind map macos test)
  if(NOT "${${kind}_names}" STREQUAL "${names}")
    message(FATAL_ERROR "the ${kind} list differs from ${LIST}:\n  ${${kind}_names}\n  ${names}")
  endif()
endforeach()
message(STATUS "export lists agree: ${names}")
