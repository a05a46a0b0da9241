// Where pulled records go: a CSV or JSON file, standard output, or a table of
// a database (a SQLite file or an ODBC source; table_writer.h writes it). A command checks that its
// output can be created before it calls the server, and writes it from the journal afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "data/records.h"
#include "data/source.h"

namespace host {

// The delivery whose records an output is given: a folder output names its file by it.
struct DeliveryLabel {
    std::string kind;         // "orders"
    std::int64_t id = 0;      // the journal's number
    std::string received_at;  // UTC, ISO 8601 ("2025-12-25T10:15:02Z")
};

struct Output {
    enum class Type { file, standard_output, table } type = Type::file;
    std::filesystem::path file;      // file
    bool folder = false;             // file: a folder that takes one new file per delivery
    Format format = Format::csv;     // file, standard_output
    std::string table;               // table
    std::filesystem::path database;  // table: as named (access.name)
    DatabaseAccess access;           // table
    std::vector<std::string> key;    // table: records whose key is there are left alone
    bool update_changed = false;     // table, with a key: such a row with other values is updated

    // A file by its extension, "-" for standard output in `format`, or a
    // folder (an existing one, or a path ending in '/') in `format` (default CSV).
    // Throws usage_error for a file whose extension names no format.
    static Output to_file(const std::filesystem::path& file, std::optional<Format> format);
    static Output to_table(std::string table, DatabaseAccess access,
                           std::vector<std::string> key = {});

    // "orders.csv", "standard output", "table web_orders of shop.db"
    std::string describe() const;
    // The arguments that name this output again: "--out orders.csv", "--into T --database D".
    std::string arguments() const;
};

// Throws usage_error when the output cannot be created: a folder that is
// missing or not writable, a database that is missing, not a database or
// read-only, a table name that cannot be one.
void check_creatable(const Output& output);

// A warning for an output others could tamper with (a file output's folder
// that every user may write to); nullopt for none.
std::optional<std::string> exposed_output(const Output& output);

// Writes the records to a file as data/file_output.h says, or to standard
// output; a table is written by write_table (table_writer.h), which needs the
// delivery. Throws run_error when it cannot.
void write_output(const Output& output, const Records& records, std::ostream& standard_output,
                  const DeliveryLabel& delivery = {});

}  // namespace host
