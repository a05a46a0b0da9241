# cli_test: what the example-host case needs to install the tree and build the
# example against it the way this tree was built (compiler, generator, sanitizers).
set(example_flags "")
if(ORLIVEX_SANITIZE)
  set(example_flags "-fsanitize=${ORLIVEX_SANITIZE} -fno-omit-frame-pointer")
endif()
target_compile_definitions(${test} PRIVATE
  ORLIVEX_CMAKE_COMMAND="${CMAKE_COMMAND}"
  ORLIVEX_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
  ORLIVEX_CMAKE_MAKE_PROGRAM="${CMAKE_MAKE_PROGRAM}"
  ORLIVEX_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  ORLIVEX_EXAMPLE_CXX_FLAGS="${example_flags}")
# The member table itself, so the typelib listing can be compared with the tables it comes from.
target_sources(${test} PRIVATE ${PROJECT_SOURCE_DIR}/bridge/object/member_table.cc)
target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/bridge/object)
