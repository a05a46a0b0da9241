# Installing for hosts: `cmake --install build --prefix P` lays out, with the
# folders of GNUInstallDirs (LIBDIR may be multiarch, e.g. lib/x86_64-linux-gnu):
#
#   P/bin/bridge                        the command-line host (RUNPATH $ORIGIN/<to LIBDIR>)
#   P/bin/bridge-sandbox                the local reference server (when built)
#   P/LIBDIR/libautomation.so.1.0.0 (.so.1, .so)   the automation runtime, versioned SONAME
#   P/LIBDIR/orlivex/libbridge.so       the server library of Orlivex.Bridge (a plugin)
#   P/LIBDIR/orlivex/liborlivex_recordset.so   the server library of ADODB.Recordset
#   P/LIBDIR/librecordset.a, libautomation_support.a   the C++ support a C++20 host may link
#   P/include/orlivex/{automation,recordset,bridge}.h   the public headers (C99, C++11 and later)
#   P/include/orlivex/{automation,recordset}/*.h        the C++20 headers of the support libraries
#   P/LIBDIR/cmake/Orlivex/             find_package(Orlivex): the exported targets below,
#                                       a version file, Orlivex_PLUGIN, Orlivex_RECORDSET_PLUGIN
#   P/LIBDIR/pkgconfig/orlivex.pc       pkg-config: the public headers and libautomation
#   P/LIBDIR/pkgconfig/orlivex-cxx.pc   pkg-config: orlivex and the C++20 support (static archives)
#
# Exported targets (namespace Orlivex::):
#   automation          libautomation.so and the public headers; all a host in C needs
#   headers             orlivex/bridge.h with automation and recordset (kept for C++ hosts)
#   automation_support  the C++20 helpers (Bstr, Variant, ComPtr, Error, ...); static
#   recordset           the in-memory recordset, to make one without activation; static
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORLIVEX_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/orlivex)
set(ORLIVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orlivex)
set(ORLIVEX_INSTALL_CXX_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/orlivex)

# Where the parts outside LIBDIR go (relative to the prefix, or absolute).
set(ORLIVEX_SYSTEMD_USER_UNITDIR lib/systemd/user CACHE STRING
    "Where the user units bridge-sync.service, .timer and bridge-sync-failed@.service go (the user manager reads /usr/lib/systemd/user)")
set(ORLIVEX_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the Python package orlivex goes (Debian's interpreters read /usr/lib/python3/dist-packages)")
set(ORLIVEX_BASH_COMPLETIONDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions CACHE STRING
    "Where the bash completion of bridge and bridge-sandbox goes")
# A private prefix needs the rpath; a distribution's package, whose runtime lies on the loader's
# path, builds with it OFF.
option(ORLIVEX_INSTALL_RPATH "Give the installed programs and plugins a relative RUNPATH to the runtime" ON)

# The host finds the runtime where it is installed; the plugins find it one folder up.
file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
if(ORLIVEX_INSTALL_RPATH)
  set_target_properties(bridge_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  set_target_properties(bridge recordset_server PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endif()
# `bridge register` looks for the installed libbridge.so from where it stands itself.
target_compile_definitions(bridge_cli PRIVATE ORLIVEX_BIN_TO_PLUGINDIR="${bin_to_lib}/orlivex")

# Include folders: source folders in the build, the installed ones for hosts.
set(src ${PROJECT_SOURCE_DIR}/bridge)
set_target_properties(automation PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${src}/platform/automation/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
set_target_properties(automation_support PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${src}/platform/automation/include>;$<INSTALL_INTERFACE:${ORLIVEX_INSTALL_CXX_INCLUDEDIR}>")
set_target_properties(recordset PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${src}/platform/recordset/include>;$<INSTALL_INTERFACE:${ORLIVEX_INSTALL_CXX_INCLUDEDIR}>")
set_target_properties(orlivex_headers PROPERTIES EXPORT_NAME headers INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${src}/object/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
# The C++ support is C++20 code; the public headers ask for no standard.
set_property(TARGET automation_support recordset APPEND PROPERTY INTERFACE_COMPILE_FEATURES cxx_std_20)

install(TARGETS automation EXPORT OrlivexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS automation_support recordset orlivex_headers EXPORT OrlivexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS bridge recordset_server LIBRARY DESTINATION ${ORLIVEX_INSTALL_PLUGINDIR})
install(TARGETS bridge_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The local reference server, when the tree has it: a program of its own, no runtime library.
if(TARGET bridge-sandbox)
  install(TARGETS bridge-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
endif()

install(DIRECTORY ${src}/platform/automation/include/orlivex ${src}/platform/recordset/include/orlivex
                  ${src}/object/include/orlivex
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${src}/platform/automation/include/automation ${src}/platform/recordset/include/recordset
        DESTINATION ${ORLIVEX_INSTALL_CXX_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

install(EXPORT OrlivexTargets NAMESPACE Orlivex:: DESTINATION ${ORLIVEX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrlivexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/OrlivexConfig.cmake
  INSTALL_DESTINATION ${ORLIVEX_INSTALL_CMAKEDIR}
  PATH_VARS ORLIVEX_INSTALL_PLUGINDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OrlivexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/OrlivexConfig.cmake
              ${PROJECT_BINARY_DIR}/package/OrlivexConfigVersion.cmake
        DESTINATION ${ORLIVEX_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the file, so the prefix can move.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
foreach(pc orlivex orlivex-cxx)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The system registration of both classes, read after each user's own registry
# (DATADIR/orlivex/registry, found through XDG_DATA_DIRS): written at install time
# by the library's own DllRegisterServer, run by the `bridge register` just built
# into a staging registry, with the library paths moved to where they are installed.
# The prefix is the one of the install (cmake --install --prefix), not of the configure.
install(CODE "execute_process(COMMAND \${CMAKE_COMMAND}
    -DBRIDGE=$<TARGET_FILE:bridge_cli> -DLIBRARY=$<TARGET_FILE:bridge>
    -DPREFIX=\${CMAKE_INSTALL_PREFIX} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DDATADIR=${CMAKE_INSTALL_DATADIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/system_registration.cmake
  COMMAND_ERROR_IS_FATAL ANY)")

# The manual pages and the bash completion (one script, reading each program's --help).
install(FILES ${PROJECT_SOURCE_DIR}/host/cli/man/bridge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/host/cli/completion/bridge DESTINATION ${ORLIVEX_BASH_COMPLETIONDIR})
if(TARGET bridge-sandbox)
  install(FILES ${PROJECT_SOURCE_DIR}/sandbox/bridge-sandbox.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/host/cli/completion/bridge DESTINATION ${ORLIVEX_BASH_COMPLETIONDIR}
          RENAME bridge-sandbox)
endif()

# The user units of examples/systemd, the service starting the installed bridge.
install(CODE "execute_process(COMMAND \${CMAKE_COMMAND}
    -DSOURCE=${PROJECT_SOURCE_DIR}/examples/systemd
    -DPREFIX=\${CMAKE_INSTALL_PREFIX} -DBINDIR=${CMAKE_INSTALL_BINDIR} -DUNITDIR=${ORLIVEX_SYSTEMD_USER_UNITDIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/user_units.cmake
  COMMAND_ERROR_IS_FATAL ANY)")

# The Python binding, pure Python as it stands in the source tree, with its version.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/orlivex DESTINATION ${ORLIVEX_PYTHON_DIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
file(WRITE ${PROJECT_BINARY_DIR}/package/_version.py "version = \"${PROJECT_VERSION}\"\n")
install(FILES ${PROJECT_BINARY_DIR}/package/_version.py DESTINATION ${ORLIVEX_PYTHON_DIR}/orlivex)
