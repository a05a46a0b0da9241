// A push's rows from the query to what the upload reads: the columns matched
// by name (columns.h), the table in the upload's positions, every row checked
// (bad_rows.h); and what a dry run, -v and --json show of it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/database.h"
#include "session/bad_rows.h"
#include "session/columns.h"
#include "session/kinds.h"

namespace host {

struct PreparedPush {
    std::vector<std::string> query_columns;  // as the query gave them
    ColumnMap map;
    Table table;  // in the upload's positions
    RowCheck check;
};

// Matches the query's columns (by name, or by position) and checks every row.
// Throws run_error when the columns cannot be matched (columns.h); bad rows
// are the caller's to refuse or leave out.
PreparedPush prepare_push(const PushKind& kind, Table query_result, bool by_position);

// The first `n` rows the upload would send (the bad ones left out) as the
// server sees them: "ICODE='A100' NAME='Basmati rice 5 kg' ...", the fields
// taken from the row in the record's order.
std::vector<std::string> sample_rows(const PushKind& kind, const PreparedPush& push,
                                     std::size_t n = 3);

// {"row": 3, "key": "A3", "column": "price", "problem": "..."} for each problem.
nlohmann::ordered_json bad_rows_json(const PushKind& kind, const PreparedPush& push);

// {"columns": {"article_no": "ICODE", ...}, "not_sent": [...], "by_position": false}
nlohmann::ordered_json mapping_json(const PushKind& kind, const PreparedPush& push);

}  // namespace host
