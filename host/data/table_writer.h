// Records inserted into a table of any database (source.h), so that a record
// is never inserted twice: each row carries its delivery and its position in
// it (`bridge_delivery`, `bridge_position`, unique together), and with a key
// (`--key`, `orders.key`) a record whose key the table holds already is left
// alone and counted. The table is created when missing (text columns), names
// it lacks are added, identifiers are quoted with the driver's character, and
// the rows of one delivery go in one transaction, rolled back on any error.
#pragma once

#include <string>
#include <vector>

#include "data/output.h"
#include "data/records.h"
#include "data/source.h"

namespace host {

inline constexpr const char* kDeliveryColumn = "bridge_delivery";
inline constexpr const char* kPositionColumn = "bridge_position";

struct TableWrite {
    std::size_t inserted = 0, already_there = 0;
    // Of those already there by their key: the ones whose row holds other values
    // (updated to the record's when asked), and their keys.
    std::size_t other_values = 0;
    bool updated = false;
    std::vector<std::string> other_value_keys;
};

// The statements the writer sends, in the SQL of one dialect.
class TableSql {
  public:
    TableSql(Dialect dialect, char quote, std::string table);

    // An identifier in the driver's quotes, inner quotes doubled, so that a name
    // from outside is only ever a name.
    std::string quoted(const std::string& name) const;
    // Creates the table when it is missing: `columns` as text (those of `key`
    // as a text a unique index can hold), then the delivery and the position.
    std::string create_table(const std::vector<std::string>& columns,
                             const std::vector<std::string>& key) const;
    std::string add_column(const std::string& column, bool in_key) const;
    std::string add_position_column() const;
    // No rows: the table's columns.
    std::string probe() const;
    // A unique index over `columns` unless the table has it (by name).
    std::string unique_index(const std::string& index,
                             const std::vector<std::string>& columns) const;
    // Inserts one row of `columns` (the delivery, the position, then the
    // values) unless a row with its delivery and position, or its key, is
    // there: each dialect's own insert-or-skip form.
    // `rows` > 1 (PostgreSQL): that many rows of parameters in one statement.
    std::string insert(const std::vector<std::string>& columns, const std::vector<std::string>& key,
                       std::size_t rows = 1) const;
    std::string count_delivery(const std::string& delivery) const;
    // Rows of (column, how it compares when not byte for byte: "the collation
    // utf8mb4_general_ci"; else empty) of the table, none when it does not
    // exist; an empty statement where the dialect has no such catalogue.
    std::string key_collations() const;
    // "bridge_<hash of the table>_delivery" / "_key": index names unique per database.
    std::string index_name(const std::string& what) const;

  private:
    // The type of a column: the delivery's, the position's, or a text (one a
    // unique index can hold for a key).
    std::string type_of(const std::string& column, bool in_key) const;
    Dialect dialect_;
    char quote_;
    std::string table_;
};

// Writes the records as delivery `delivery` ("<account>:<number>") of the
// table. Throws run_error naming the table and the database, after rolling
// back, when it cannot.
// `update_changed`: a row the key finds with other values takes the record's.
TableWrite write_table(Database& db, const std::string& table, const Records& records,
                       const std::string& delivery, const std::vector<std::string>& key,
                       bool update_changed = false);
// The same, opening the output's database.
TableWrite write_table(const Output& output, const Records& records, const std::string& delivery);

// Throws usage_error for a table name that cannot be one; usage_error or
// run_error (as open_database) when the database cannot be written, run_error
// when the session may not create the table or insert into it (table_probe.h).
void check_table_target(const Output& output);

}  // namespace host
