# What `cmake --install` puts under the prefix: bootimage and bootsim, both loader images,
# a man page and a bash completion per tool, the kernel's interface headers, the example
# OS project, and the package file with which an OS build finds them:
# find_package(vq_bootstrap) (cmake/vq_bootstrap-config.cmake.in).
include(CMakePackageConfigHelpers)

# The kernel's headers get a folder of their own under include/, so that a kernel's include
# path does not take in the rest of the prefix (/usr/include, for one).
install(TARGETS kernel_abi EXPORT vq_bootstrap_targets
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vq_bootstrap)

install(TARGETS bootimage bootsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(BOOTSTRAP_INSTALL_LOADERDIR ${CMAKE_INSTALL_DATADIR}/vq_bootstrap)
if(BOOTSTRAP_WITH_EFI)
  install(FILES ${BOOTSTRAP_RCAR3_EFI} ${BOOTSTRAP_QEMU_EFI}
          DESTINATION ${BOOTSTRAP_INSTALL_LOADERDIR})
endif()
set(VERSION ${PROJECT_VERSION})
foreach(page tools/bootimage/bootimage.1 host/bootsim/bootsim.1)
  get_filename_component(name ${page} NAME)
  configure_file(${page} ${CMAKE_BINARY_DIR}/man/${name} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The JSON Schema of the documents both tools write, for the readers of those documents.
install(FILES tools/bootimage/bootset.schema.json DESTINATION ${BOOTSTRAP_INSTALL_LOADERDIR})
foreach(tool bootimage bootsim)
  install(FILES tools/completion/${tool}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool})
endforeach()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/minimal-os
        DESTINATION ${BOOTSTRAP_INSTALL_LOADERDIR}/examples)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vq_bootstrap)
install(EXPORT vq_bootstrap_targets NAMESPACE vq_bootstrap:: DESTINATION ${package_dir}
        FILE vq_bootstrap-targets.cmake)
configure_package_config_file(cmake/vq_bootstrap-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/vq_bootstrap-config.cmake
  INSTALL_DESTINATION ${package_dir}
  PATH_VARS CMAKE_INSTALL_BINDIR BOOTSTRAP_INSTALL_LOADERDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vq_bootstrap-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/vq_bootstrap-config.cmake
              ${CMAKE_BINARY_DIR}/package/vq_bootstrap-config-version.cmake
        DESTINATION ${package_dir})
