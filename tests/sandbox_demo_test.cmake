# The sandbox's end-to-end tests run bridge-sandbox (and bridge, and for the demo ./run) from the
# build under test.
add_dependencies(${test} bridge-sandbox)
