# Runs bridge-sandbox from the build under test.
add_dependencies(${test} bridge-sandbox)
