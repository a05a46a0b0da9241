# man_pages_test: runs bridge and bridge-sandbox from the build for their --help, and reads
# the manual pages from the source tree.
target_sources(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cli_support.cc)
add_dependencies(${test} bridge-sandbox)
