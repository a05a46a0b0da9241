// Before anything is fetched, a table output is shown writable: created when
// it is missing, and a row inserted into it and taken back, so that a session
// without the right to create or insert stops the run while the server still
// holds the records. Where the database takes back a created table with the
// transaction (SQLite, PostgreSQL, SQL Server) nothing stays; where it cannot
// (MySQL, MariaDB, a driver of unknown SQL) the table is created now, with the
// tool's two columns, and the first delivery adds its own.
#pragma once

#include <string>

#include "data/source.h"

namespace host {

// Throws run_error naming the table, the database and the database's own
// words when the session may not create the table or insert into it.
void prove_table_writable(Database& db, const std::string& table);

}  // namespace host
