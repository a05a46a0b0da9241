# The operator's tests run bridge-sandbox and bridge from the build under test; the digests of a
# dry run's files come from OpenSSL.
find_package(OpenSSL REQUIRED)
target_link_libraries(${test} PRIVATE OpenSSL::Crypto)
add_dependencies(${test} bridge-sandbox)
