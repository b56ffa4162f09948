# The man pages of the tools, made at build time from their own --help text
# (cmake/man_page.awk), so that a page never says less or more than the tool: an option added
# to the usage is in the page at the next build, and tests/platform/man_pages.sh holds the two
# to the same options. build/man/TOOL.1 is the page, build/share/man/man1/TOOL.1.gz what is
# installed (share/man/man1, component "tools"; `man -M build/share/man TOOL` reads it in the
# build tree). A cross build cannot run its tools, and makes none.
find_program(MX_VORE_AWK NAMES awk gawk mawk)
find_program(MX_VORE_GZIP gzip)
set(MX_VORE_MAN_PAGES "")
if(NOT CMAKE_CROSSCOMPILING AND MX_VORE_AWK)
  set(man_summary_vore-mux "convert media files into AVI through the mx_vore plug-in")
  set(man_see_also_vore-mux "vore-inspect(1), and the user's guide, share/doc/mx-vore/vore-mux.md beside the installed tools")
  set(man_summary_vore-inspect "dump, check and repair RIFF AVI files")
  set(man_see_also_vore-inspect "vore-mux(1), and the guide, share/doc/mx-vore/vore-inspect.md beside the installed tools, and file-layout.md there")
  foreach(tool vore-mux vore-inspect)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    set(packed ${CMAKE_BINARY_DIR}/share/man/man1/${tool}.1.gz)
    add_custom_command(OUTPUT ${page} ${packed}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DNAME=${tool}
              "-DSUMMARY=${man_summary_${tool}}" "-DSEE_ALSO=${man_see_also_${tool}}"
              "-DVERSION=mx_vore ${PROJECT_VERSION}" -DAWK=${MX_VORE_AWK} -DGZIP=${MX_VORE_GZIP}
              -DSCRIPT=${CMAKE_SOURCE_DIR}/cmake/man_page.awk -DPAGE=${page} -DPACKED=${packed}
              -P ${CMAKE_SOURCE_DIR}/cmake/MakeManPage.cmake
      DEPENDS ${tool} ${CMAKE_SOURCE_DIR}/cmake/man_page.awk ${CMAKE_SOURCE_DIR}/cmake/MakeManPage.cmake
      COMMENT "Man page of ${tool} from its --help"
      VERBATIM)
    add_custom_target(man-${tool} ALL DEPENDS ${page} ${packed})
    install(FILES ${packed} DESTINATION share/man/man1 COMPONENT tools)
    list(APPEND MX_VORE_MAN_PAGES ${tool})
  endforeach()
endif()
