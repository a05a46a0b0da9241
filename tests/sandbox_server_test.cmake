# The sandbox's end-to-end tests run bridge-sandbox (and bridge, and for the demo ./run) from the
# build under test.
add_dependencies(${test} bridge-sandbox)
# zlib makes the gzip request bodies of the body-limit test.
find_package(ZLIB REQUIRED)
target_link_libraries(${test} PRIVATE ZLIB::ZLIB)
