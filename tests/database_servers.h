// Throwaway database servers for the tests that read and write through ODBC:
// a PostgreSQL and a MariaDB of their own, made from nothing in a temporary
// folder and listening on 127.0.0.1 at a free port, stopped when destroyed,
// and ended by the kernel when the process that started them ends any other
// way (killed, aborted). As root they run as the packages' system users
// (PostgreSQL refuses root).
//
// Each has a database `shop` and a user `shop` whose password is
// kDatabasePassword; `sql` runs statements as the server's superuser, and
// `rows` gives a query's rows, values joined by '|' (NULL as "NULL").
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace database_test {

inline constexpr const char* kDatabasePassword = "db-Secret-4711";

class Server {
  public:
    virtual ~Server() = default;
    virtual std::string name() const = 0;  // "PostgreSQL", "MariaDB"
    // The connection string for the `shop` user, without its password.
    virtual std::string connection_string() const = 0;
    virtual int port() const = 0;
    virtual int pid() const = 0;  // the server's process
    virtual void sql(const std::string& statements) const = 0;
    virtual std::vector<std::string> rows(const std::string& query) const = 0;
};

// nullopt-like: nullptr with `why` set when the server's programs are not installed.
std::unique_ptr<Server> start_postgresql(std::string& why);
std::unique_ptr<Server> start_mariadb(std::string& why);

}  // namespace database_test
