// unixODBC's wide-character API behind plain C++ types, so that its header
// (whose typedefs clash with the automation ones) stays in odbc_api.cc.
// Text crosses as UTF-8 here and as UTF-16 to the driver, so no driver's idea
// of a narrow charset matters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace host::odbc {

// A failure with the driver's diagnostics ("[08001] could not connect ...").
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a result column is read.
enum class Kind {
    integer,       // SQL_C_SBIGINT
    real,          // SQL_C_DOUBLE
    bit,           // SQL_C_BIT, a boolean
    text,          // text, UTF-16 from the driver
    exact,         // NUMERIC, DECIMAL, money, an unsigned BIGINT: as text, never a double
    datetime,      // DATE, TIME, TIMESTAMP: as text
    boolean_text,  // a boolean the driver gives as text ("1", "0")
    binary,        // refused when it holds a value
    money_text,    // PostgreSQL's money, a text in the server's locale
};

struct Column {
    std::string name;
    Kind kind = Kind::text;
    std::string type_name;  // the DBMS's ("numeric", "bool")
};

struct Value {
    enum class Type { null, integer, real, text } type = Type::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;  // UTF-8
};

// Parameters of a statement run once per row: text (nullptr for Null) or integers.
struct Params {
    std::size_t rows = 0, count = 0;
    std::vector<bool> integer;
    std::function<const std::string*(std::size_t row, std::size_t param)> text;
    std::function<std::int64_t(std::size_t row, std::size_t param)> number;
    std::size_t group = 1, first = 0;  // records a row of parameters stands for, the first's index
};

class Connection {
  public:
    // Connects without a prompt. `password`, when not empty, is added as PWD and
    // taken out of every message. Throws Error with the driver's diagnostics.
    Connection(const std::string& connection_string, const std::string& password);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::string dbms_name() const;
    std::string driver_name() const;  // the driver's file, "psqlodbcw.so"
    char quote() const;
    // The longest table and column names the driver says the server takes
    // (SQL_MAX_TABLE_NAME_LEN, SQL_MAX_COLUMN_NAME_LEN); 0: no limit, or none told.
    std::size_t max_table_name() const;
    std::size_t max_column_name() const;

    void execute(const std::string& sql);
    // Runs a statement that returns rows: `columns` once, then `row` per row
    // (its values in column order; row numbers from 1). Bound columns in row
    // arrays where every column has a bounded size, else SQLGetData in pieces
    // (a long value arrives whole). A truncation the driver reports is an Error.
    void query(const std::string& sql,
               const std::function<void(const std::vector<Column>&)>& columns,
               const std::function<void(std::vector<Value>&, std::size_t row)>& row);
    // Prepares `sql` once and runs it for every row, in parameter arrays
    // where the driver takes them. Throws Error naming the first row that failed.
    void execute_rows(const std::string& sql, const Params& params);
    // Says that the connection's narrow charset is UTF-8, pinned by the caller
    // (MariaDB's CHARSET=utf8mb4): text then crosses as the UTF-8 the server
    // keeps, byte for byte, instead of UTF-16 that the driver would convert
    // value by value (MariaDB's driver opens a charset converter for each one).
    void set_narrow_utf8(bool on);
    void set_autocommit(bool on);
    void end_transaction(bool commit);

  private:
    struct Impl;
    struct Query;  // one query's describe and fetch steps
    std::unique_ptr<Impl> impl_;
};

}  // namespace host::odbc
