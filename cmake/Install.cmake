# The install tree, the same tree as a tarball (cpack -G TGZ) and as a Debian package under /usr
# (cpack -G DEB):
#   lib/  the plug-in (component "plugin") and the log stand-in (component "log": a host that
#         ships its own libRZ_Log installs the plug-in alone, --component plugin)
#   bin/  vore-mux and vore-inspect (component "tools")
#   share/man/man1/  their man pages, made from their --help (component "tools")
#   share/doc/mx-vore/  the README and the guides of docs/ (component "docs")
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
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
install(FILES README.md DESTINATION share/doc/mx-vore COMPONENT docs)
install(DIRECTORY docs/ DESTINATION share/doc/mx-vore COMPONENT docs FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME mx_vore)
set(CPACK_PACKAGE_VENDOR mx_vore)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mx_vore AVI writer plug-in, its log stand-in and tools")

# The Debian package: every component in one package, mx-vore_VERSION_ARCH.deb, installed under
# /usr (/usr/lib/libmx_vore.so, /usr/bin/vore-mux, ...). Its dependencies come from what the
# binaries link, through dpkg-shlibdeps (libav*, libstdc++, libc); the stand-in that the plug-in
# and vore-inspect link is in the package itself. tests/platform/debian_package.sh builds it and
# checks it.
set(CPACK_DEBIAN_PACKAGE_NAME mx-vore)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "mx_vore developers <mx-vore@localhost>")
# CPack puts the summary above it as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libmx_vore is a writer plug-in that a host media transcoder loads at run
time: it stores compressed video and audio as RIFF AVI files with the OpenDML
extensions. The package holds the plug-in, a stand-in for the host's log library
(libRZ_Log), vore-mux, which converts any file ffmpeg reads into AVI through the
plug-in, and vore-inspect, which dumps, checks and repairs AVI files.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's binaries stripped, as Debian ships them (the tarball keeps the build's).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackGenerators.cmake)
include(CPack)
