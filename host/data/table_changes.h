// Records a table holds already by their key, with other values: an order the
// server hands out again changed (QTY 70 where the table has 7). The writer
// leaves such a row alone and says so, or, when the output is to update
// changed rows (orders.on-change = update), sets the row's values to the
// record's, in the delivery's transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/records.h"
#include "data/source.h"
#include "data/table_writer.h"

namespace host {

// A value as text for comparing and showing: Null as nullopt.
std::optional<std::string> cell_as_text(const Cell& cell);

struct KeyedChange {
    std::size_t record = 0;  // 0-based, in the delivery
    std::string key;         // the key's values, ", " between them
};

// The records whose key a row of another delivery holds with values other
// than the record's. `key` and `columns` name the table's columns (as the
// table spells them): `columns[i]` holds `records.columns[i]`.
std::vector<KeyedChange> changed_by_key(Database& db, const TableSql& sql, const std::string& table,
                                        const Records& records, const std::vector<std::string>& key,
                                        const std::vector<std::string>& columns,
                                        const std::string& delivery);

// Sets each changed row's values to its record's (in the caller's transaction).
void update_changed_rows(Database& db, const TableSql& sql, const std::string& table,
                         const Records& records, const std::vector<std::string>& key,
                         const std::vector<std::string>& columns,
                         const std::vector<KeyedChange>& changes);

}  // namespace host
