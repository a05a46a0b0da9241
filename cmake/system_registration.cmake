# cmake -DBRIDGE=<bridge> -DLIBRARY=<built libbridge.so> -DPREFIX=<install prefix>
#       -DLIBDIR=<lib dir> -DDATADIR=<data dir>
#       -P system_registration.cmake
#
# Writes the system registration of Orlivex.Bridge and ADODB.Recordset: `bridge
# register` runs the library's own DllRegisterServer into a staging registry,
# and the built library folder is then replaced by the installed one, so no
# entry is spelled here by hand.
# It writes DATADIR/orlivex/registry, naming the plugins in LIBDIR/orlivex.
foreach(var BRIDGE LIBRARY PREFIX LIBDIR DATADIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "system_registration.cmake: -D${var}=... is missing")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
orlivex_full_path(libdir "${LIBDIR}")
orlivex_full_path(datadir "${DATADIR}")
set(INSTALLED_DIR "${libdir}/orlivex")
orlivex_staged(OUTPUT "${datadir}/orlivex/registry")

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
# Staged beside the output, so installs into other prefixes at the same time
# (the tests run several) never share it.
set(staging_dir ${output_dir}/.registration-staging)
file(REMOVE_RECURSE ${staging_dir})
file(MAKE_DIRECTORY ${staging_dir})
set(staging ${staging_dir}/registry)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ORLIVEX_REGISTRY=${staging} ASAN_OPTIONS=detect_leaks=0
          ${BRIDGE} register --library ${LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "system_registration.cmake: bridge register failed (${rc}): ${out}${err}")
endif()

file(READ ${staging} text)
file(REMOVE_RECURSE ${staging_dir})
get_filename_component(built_dir ${LIBRARY} DIRECTORY)
file(REAL_PATH ${built_dir} built_dir)
string(REPLACE "library=${built_dir}/" "library=${INSTALLED_DIR}/" text "${text}")
foreach(server libbridge.so liborlivex_recordset.so)
  string(FIND "${text}" "library=${INSTALLED_DIR}/${server}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "system_registration.cmake: no entry for ${INSTALLED_DIR}/${server} in:\n${text}")
  endif()
endforeach()
file(MAKE_DIRECTORY ${output_dir})
message(STATUS "Installing: ${OUTPUT}")
file(WRITE ${OUTPUT} "${text}")
