# The install tree, and the same tree as a tarball (cpack -G TGZ):
#   lib/  the plug-in (component "plugin") and the log stand-in (component "log": a host that
#         ships its own libRZ_Log installs the plug-in alone, --component plugin)
#   bin/  vore-mux and vore-inspect (component "tools")
# The plug-in finds libRZ_Log beside itself through its run-path ($ORIGIN, @loader_path), and
# vore-mux loads ../lib/libmx_vore from its own folder, so the tree works wherever it is put.
install(TARGETS mx_vore LIBRARY DESTINATION lib COMPONENT plugin)
install(TARGETS RZ_Log LIBRARY DESTINATION lib COMPONENT log)
foreach(tool vore-mux vore-inspect)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT tools)
    # Libraries linked from outside the system folders (libav in a prefix of its own) stay found.
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
  endif()
endforeach()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME mx_vore)
set(CPACK_PACKAGE_VENDOR mx_vore)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mx_vore AVI writer plug-in, its log stand-in and tools")
include(CPack)
