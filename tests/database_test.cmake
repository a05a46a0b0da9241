# database_test: throwaway PostgreSQL and MariaDB servers (database_servers.cc) run through the
# cli helpers, and the sandbox the pushes go to.
target_sources(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cli_support.cc)
add_dependencies(${test} bridge-sandbox)
