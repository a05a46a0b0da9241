// The shop's database as the host reads and writes it: a SQLite file (built
// in), or any ODBC data source, named "odbc:" and a connection string
// ("odbc:DSN=shop", "odbc:Driver={PostgreSQL Unicode};Server=db;Database=shop").
// Pushes, the incremental hashes, `--into` and `journal export --into` go
// through `Database` only and know nothing of either implementation.
//
// A password never stands in a name: a connection string holding one is
// refused; it comes from a file, an environment variable or the DSN's own
// entry, and no message ever holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ascii.h"
#include "data/database.h"

namespace host {

struct DatabaseAccess {
    std::string name;  // a SQLite file, or "odbc:" and a connection string
    std::optional<std::filesystem::path> password_file;  // its first line
    std::optional<std::string> password_env;             // else this variable
    std::string time_zone = "UTC";                       // the session's, for ODBC
};

inline constexpr std::string_view kOdbcPrefix = "odbc:";
bool is_odbc(const std::string& name);

// Throws usage_error for an ODBC connection string that is malformed (an
// unclosed brace, a part without '=', a control character anywhere) or holds
// a password (PWD= or PASSWORD=, any case, with any white space around the
// key as the drivers read it); the message names `where` and never the password.
void check_database_name(const std::string& name, const std::string& where);

// The parts of an ODBC connection string, in order ("Driver", "{PostgreSQL Unicode}" gives
// the value without its braces). Throws usage_error (naming `where`) when it is malformed.
std::vector<std::pair<std::string, std::string>> connection_string_parts(
    const std::string& connection_string, const std::string& where);

// The database's name as it may be printed or stored: an ODBC connection
// string with the value of every key that holds a password ("PWD",
// "Password", "sslpassword") made "***", and a malformed one not at all.
std::string shown_database(const std::string& name);

// `s` with A-Z made a-z: connection-string keys and DBMS names compare so.
// The rule is automation's; this name takes the host's std::string arguments.
inline std::string lower_ascii(std::string_view s) { return automation::lower_ascii(s); }

// Which SQL the writer speaks, by the DBMS the driver names.
enum class Dialect { sqlite, postgresql, mysql, sqlserver, other };
Dialect dialect_named(const std::string& dbms_name);

// Parameters of one statement run once per row. A value is text or Null
// (nullptr); the parameters in `integer` are sent as 64-bit integers.
struct ParamRows {
    std::size_t rows = 0;
    std::size_t params = 0;
    std::vector<bool> integer;  // per parameter
    std::function<const std::string*(std::size_t row, std::size_t param)> text;
    std::function<std::int64_t(std::size_t row, std::size_t param)> number;
    // Each row of parameters may stand for `group` records, from record `first`
    // (0-based) on: what a message names when a row fails.
    std::size_t group = 1, first = 0;
};

// One open connection. Every method throws run_error naming the database
// (and, for ODBC, the driver's SQLSTATE and message) when a statement fails.
// Thread-safety: one thread at a time.
class Database {
  public:
    virtual ~Database() = default;
    // The name as the user gave it (never holds a password).
    virtual const std::string& name() const = 0;
    virtual Dialect dialect() const = 0;
    // The character that quotes an identifier ('"', '`'; ' ' when none).
    virtual char quote() const = 0;
    // The longest table and column names the server takes, as the driver
    // tells them; 0: no limit known.
    struct NameLimits {
        std::size_t table = 0, column = 0;
    };
    virtual NameLimits name_limits() const { return {}; }
    // Runs one statement that returns rows. `hint` follows an SQL error's message.
    virtual Table query(const std::string& sql, const std::string& hint = {}) = 0;
    // The same, each row handed on as it is read and none kept (sink.row may
    // move the cells out): a push holds one part, not the table.
    virtual void read(const std::string& sql, const std::string& hint, const RowSink& sink) = 0;
    // Runs one statement that returns none.
    virtual void execute(const std::string& sql) = 0;
    // Runs `sql` for every row of parameters (in arrays where the driver takes them).
    virtual void execute_rows(const std::string& sql, const ParamRows& params) = 0;
    // Throws usage_error when nothing can be written now (a read-only file, a locked database).
    virtual void check_writable() = 0;
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
};

enum class Purpose { read, write };

// Opens the database: a SQLite file (read-only for `read`), or an ODBC
// connection (its session time zone set, and read-only for `read` where the
// DBMS has it). Throws usage_error for a missing SQLite file or a malformed
// connection string; run_error naming the server and the driver's SQLSTATE
// and message for a driver or DSN that is not installed, a server that does
// not answer, a refused login.
std::unique_ptr<Database> open_database(const DatabaseAccess& access, Purpose purpose);

std::unique_ptr<Database> open_sqlite(const std::filesystem::path& file, Purpose purpose);
std::unique_ptr<Database> open_odbc(const DatabaseAccess& access, Purpose purpose);

// Runs the kind's query on the database (see read_table in database.h).
Table read_table(const DatabaseAccess& access, const std::string& query,
                 const std::string& hint = {});
// The same, row by row (Database::read).
void read_rows(const DatabaseAccess& access, const std::string& query, const std::string& hint,
               const RowSink& sink);

}  // namespace host
