// A push's rows from the query to what the upload reads, read once to be
// checked before anything is sent: the columns matched by name (columns.h),
// each row placed in the upload's positions and checked (bad_rows.h), and of
// each row only its key and the hash of what it sends kept, never the row,
// so that a push holds one part at a time (push_run.h reads the rows again
// to send them). Also what a dry run, -v and --json show of it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "data/database.h"
#include "journal/digest.h"
#include "session/bad_rows.h"
#include "session/columns.h"
#include "session/kinds.h"

namespace host {

// What is kept of one row: its record key as sent (empty for Null) and the
// hash of the fields the upload sends (push_plan.h: row_hash).
struct RowMark {
    std::string key;
    Sha256 hash{};
    bool null_key = false;
};

struct PreparedPush {
    std::vector<std::string> query_columns;  // as the query gave them
    ColumnMap map;
    std::vector<std::string> columns;  // the names of the upload's positions (arranged_names)
    std::vector<RowMark> rows;         // per row, in the query's order
    RowCheck check;
    // The first good rows, in the upload's positions, with their row numbers: the sample.
    std::vector<std::pair<std::size_t, std::vector<Cell>>> first;
};

// Takes the query's rows one at a time (a RowSink's two calls).
class PushReader {
  public:
    PushReader(const PushKind& kind, bool by_position) : kind_(kind), by_position_(by_position) {}
    // Throws run_error when the columns cannot be matched (columns.h).
    void columns(const std::vector<std::string>& names);
    void row(std::vector<Cell>& cells);
    // Every row read: the keys compared, the check done. Bad rows are the
    // caller's to refuse or leave out.
    PreparedPush finish();
    RowSink sink() {
        return RowSink{[this](const std::vector<std::string>& n) { columns(n); },
                       [this](std::vector<Cell>& r) { row(r); }};
    }

  private:
    const PushKind& kind_;
    bool by_position_;
    PreparedPush push_;
    std::optional<RowChecker> checker_;
};

// The same for a table read whole.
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
