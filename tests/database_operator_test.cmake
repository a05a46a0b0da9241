# database_operator_test: the throwaway PostgreSQL and MariaDB servers of database_test
# (database_servers.cc, through the cli helpers), and the sandbox the runs talk to.
target_sources(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cli_support.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/database_servers.cc)
add_dependencies(${test} bridge-sandbox)
