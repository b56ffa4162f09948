# The plug-in's exported symbols come from one list, Source/Plugins/mx_vore/exports.txt (ELF
# names, "#" comments). At configure time it becomes, in ${CMAKE_BINARY_DIR}/exports/:
#   exports.map            the GNU ld version script (global: the names; local: everything else)
#   exports.macos          the list for ld64's -exported_symbols_list (each name with a leading "_")
#   exported_symbols.txt   the names the exported_symbols test expects in the built plug-in
# so the three cannot drift apart; the export_lists_agree test reads them back.
set(MX_VORE_EXPORTS_LIST ${CMAKE_SOURCE_DIR}/Source/Plugins/mx_vore/exports.txt)
set(MX_VORE_EXPORTS_DIR ${CMAKE_BINARY_DIR}/exports)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MX_VORE_EXPORTS_LIST})

file(STRINGS ${MX_VORE_EXPORTS_LIST} _lines)
set(_names "")
foreach(_line IN LISTS _lines)
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  if(NOT _line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${MX_VORE_EXPORTS_LIST}: not a symbol name: '${_line}'")
  endif()
  list(APPEND _names ${_line})
endforeach()

set(_map "/* Generated from Source/Plugins/mx_vore/exports.txt. */\n{\n  global:\n")
set(_macos "")
set(_plain "")
foreach(_name IN LISTS _names)
  string(APPEND _map "    ${_name};\n")
  string(APPEND _macos "_${_name}\n")
  string(APPEND _plain "${_name}\n")
endforeach()
string(APPEND _map "  local:\n    *;\n};\n")
# Written only when changed, so an unchanged list relinks nothing.
file(CONFIGURE OUTPUT ${MX_VORE_EXPORTS_DIR}/exports.map CONTENT "${_map}" @ONLY)
file(CONFIGURE OUTPUT ${MX_VORE_EXPORTS_DIR}/exports.macos CONTENT "${_macos}" @ONLY)
file(CONFIGURE OUTPUT ${MX_VORE_EXPORTS_DIR}/exported_symbols.txt CONTENT "${_plain}" @ONLY)
