# One man page from a tool's --help (see ManPages.cmake):
#   cmake -DTOOL=... -DNAME=... -DSUMMARY=... -DSEE_ALSO=... -DVERSION=... -DAWK=... -DGZIP=...
#         -DSCRIPT=man_page.awk -DPAGE=out.1 -DPACKED=out.1.gz -P MakeManPage.cmake
execute_process(COMMAND ${TOOL} --help
  COMMAND ${AWK} -v "tool=${NAME}" -v "summary=${SUMMARY}" -v "see_also=${SEE_ALSO}"
          -v "version=${VERSION}" -f ${SCRIPT}
  OUTPUT_FILE ${PAGE}.new
  RESULTS_VARIABLE results)
foreach(r IN LISTS results)
  if(NOT r EQUAL 0)
    file(REMOVE ${PAGE}.new)
    message(FATAL_ERROR "${NAME} --help | man_page.awk failed: ${results}")
  endif()
endforeach()
file(RENAME ${PAGE}.new ${PAGE})
get_filename_component(dir ${PACKED} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
if(GZIP)
  # -n: no name or time stamp in the header, so the same page packs to the same bytes.
  execute_process(COMMAND ${GZIP} -9 -n -c ${PAGE} OUTPUT_FILE ${PACKED} RESULT_VARIABLE r)
else()
  file(ARCHIVE_CREATE OUTPUT ${PACKED} PATHS ${PAGE} FORMAT raw COMPRESSION GZip)
  set(r 0)
endif()
if(NOT r EQUAL 0)
  message(FATAL_ERROR "packing ${PAGE} failed")
endif()
