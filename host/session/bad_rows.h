// The rows of a push the upload cannot send as they are, found all at once
// so that the operator mends them in one pass: a Null where the field needs a
// value, a value that cannot be what its field is (the text "kg" as a price,
// a date as a quantity), a character XML 1.0 cannot carry, and a record key
// that two rows share (the server would keep only the last of them).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/database.h"
#include "session/kinds.h"

namespace host {

struct BadRow {
    std::size_t row = 0;             // 0-based, in the query's order
    std::optional<std::string> key;  // the record key as sent; nullopt when it is Null
    struct Problem {
        std::string column;  // the query's column; empty for the row as a whole
        std::string what;    // "(Null in: qty, tax)", "'kg' is not an amount", ...
        bool null = false;   // Null where the upload needs a value
    };
    std::vector<Problem> problems;
};

struct RowCheck {
    std::vector<BadRow> bad;   // in row order
    std::vector<bool> is_bad;  // per row of the table
    bool any_null = false;     // a Null among the problems (the upload's "Invalid use of Null")
    std::size_t good() const { return is_bad.size() - bad.size(); }
};

// Checks rows one at a time, as they are read in the kind's positions
// (columns.h); the keys they share are compared once all are read.
class RowChecker {
  public:
    // `columns`: the names of the positions, for the messages.
    RowChecker(const PushKind& kind, std::vector<std::string> columns);
    // Every problem of row `row` but a key it shares; true when it has one.
    bool check(std::size_t row, const std::vector<Cell>& cells);
    // Two rows of one key are both bad, each naming the other. `key_of(r)`:
    // row r's key as sent, or null when it is Null (or the row is not to count).
    void shared_keys(std::size_t rows,
                     const std::function<const std::string*(std::size_t)>& key_of);
    RowCheck finish(std::size_t rows);

  private:
    void problem(std::size_t row, const std::optional<std::string>& key, std::string column,
                 std::string what, bool null = false);
    const PushKind& kind_;
    std::vector<std::string> columns_;
    std::vector<BadRow> bad_;
    std::unordered_map<std::size_t, std::size_t> bad_at_;  // row -> its index in bad_
    bool any_null_ = false;
};

// Checks every row of a table arranged in the kind's positions (columns.h).
RowCheck check_rows(const PushKind& kind, const Table& table);

// "stock, row 3 (icode 'A3'), column 'price': 'kg' is not an amount", one per problem.
std::vector<std::string> problem_lines(const PushKind& kind,
                                       const std::vector<std::string>& columns, const BadRow& bad);

// The message of a push refused for its bad rows: how many, the lines of the
// first `shown` rows, where the whole list is (`file`, when written), and
// that nothing was sent.
std::string bad_rows_message(const PushKind& kind, const std::vector<std::string>& columns,
                             const RowCheck& check,
                             const std::optional<std::filesystem::path>& file,
                             std::size_t shown = 20);

// The list beside the journal: "<journal's name>.<kind>.bad-rows.csv".
std::filesystem::path bad_rows_file(const std::filesystem::path& journal, const PushKind& kind);

// Writes every bad row as CSV (row, key, column, problem), private to the
// user; a list no longer bad removes the file. Throws run_error when it cannot.
void write_bad_rows(const std::filesystem::path& file, const RowCheck& check);

// A value as a message shows it: quoted, at most 40 characters, controls escaped.
std::string shown_value(const std::string& text);

// Text from outside as a message quotes it: at most `limit` characters (then
// "..."), each control character escaped (\x0A, \u0085), so that it stays on
// one line and sends the terminal nothing; bytes that are not UTF-8 read as U+FFFD.
std::string escaped_text(std::string_view text, std::size_t limit);

}  // namespace host
