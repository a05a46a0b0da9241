# Installing for hosts: `cmake --install build --prefix P` lays out
#
#   P/bin/bridge                          the command-line host (RUNPATH $ORIGIN/../lib)
#   P/bin/bridge-sandbox                  the local reference server (when built)
#   P/lib/libautomation.so.1.0.0 (.so.1, .so)   the automation runtime, versioned SONAME
#   P/lib/orlivex/libbridge.so            the server library: a plugin, loaded through the registry
#   P/lib/librecordset.a, libautomation_support.a   what a host links to fill recordsets
#   P/include/{automation,recordset,orlivex}/       the public headers
#   P/lib/cmake/Orlivex/OrlivexConfig.cmake         find_package(Orlivex): Orlivex::automation,
#                                                   Orlivex::automation_support, Orlivex::recordset,
#                                                   Orlivex::headers; Orlivex_PLUGIN
#   P/lib/pkgconfig/orlivex.pc
#
# The package config is written by hand rather than exported, since the
# targets' include folders are source paths; it is relocatable (paths are
# taken from where the file lies).
include(CMakePackageConfigHelpers)

set(ORLIVEX_INSTALL_BINDIR bin)
set(ORLIVEX_INSTALL_LIBDIR lib)
set(ORLIVEX_INSTALL_PLUGINDIR lib/orlivex)
set(ORLIVEX_INSTALL_INCLUDEDIR include)
set(ORLIVEX_INSTALL_CMAKEDIR lib/cmake/Orlivex)

# The host finds the runtime beside it; the plugin finds it one folder up.
set_target_properties(bridge_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${ORLIVEX_INSTALL_LIBDIR}")
set_target_properties(bridge PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS automation LIBRARY DESTINATION ${ORLIVEX_INSTALL_LIBDIR})
install(TARGETS bridge LIBRARY DESTINATION ${ORLIVEX_INSTALL_PLUGINDIR})
install(TARGETS bridge_cli RUNTIME DESTINATION ${ORLIVEX_INSTALL_BINDIR})
# The local reference server, when the tree has it: a program of its own, no runtime library.
if(TARGET bridge-sandbox)
  install(TARGETS bridge-sandbox RUNTIME DESTINATION ${ORLIVEX_INSTALL_BINDIR} OPTIONAL)
endif()
install(TARGETS recordset automation_support ARCHIVE DESTINATION ${ORLIVEX_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bridge/platform/automation/include/automation
                  ${PROJECT_SOURCE_DIR}/bridge/platform/recordset/include/recordset
                  ${PROJECT_SOURCE_DIR}/bridge/object/include/orlivex
        DESTINATION ${ORLIVEX_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

set(ORLIVEX_AUTOMATION_SONAME libautomation.so.${PROJECT_VERSION_MAJOR})
set(ORLIVEX_AUTOMATION_FILE libautomation.so.${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrlivexConfig.cmake.in
               ${PROJECT_BINARY_DIR}/package/OrlivexConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OrlivexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orlivex.pc.in ${PROJECT_BINARY_DIR}/package/orlivex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/OrlivexConfig.cmake
              ${PROJECT_BINARY_DIR}/package/OrlivexConfigVersion.cmake
        DESTINATION ${ORLIVEX_INSTALL_CMAKEDIR})
install(FILES ${PROJECT_BINARY_DIR}/package/orlivex.pc DESTINATION ${ORLIVEX_INSTALL_LIBDIR}/pkgconfig)
