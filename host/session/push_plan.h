// Before a push sends anything: the table is checked whole (a value the
// upload cannot send stops it before the first part), and, for an
// incremental push, the rows whose record changed since the server last
// confirmed it are picked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data/database.h"
#include "session/kinds.h"

namespace host {

// The text the upload sends for a value (the runtime's column text).
std::string cell_text(const Cell& cell);

// Throws run_error, naming the kind, the row, its key and the column, for a
// table with fewer columns than the upload reads, a Null where the upload
// cannot send one, a value no upload can carry (a refused cell: NaN,
// infinity, a date out of range), or a text holding a character XML 1.0
// cannot carry (C0 controls but tab, LF and CR; U+FFFE, U+FFFF).
void check_sendable(const PushKind& kind, const Table& table);

struct PushPlan {
    std::vector<std::size_t> rows;  // the rows to send, in table order
    std::size_t unchanged = 0;      // rows left out because the server has them as they are
    struct Key {
        std::string key, hash;
        std::size_t last = 0;  // position in `rows` of the key's last row
    };
    std::vector<Key> keys;  // of the rows to send, ordered by `last`
};

// Every row (confirmed == nullptr), or the rows whose key's hash differs from
// the one confirmed. The hash covers, per key, every row of that key and
// every column the upload reads, as the text it sends.
PushPlan plan_push(const PushKind& kind, const Table& table,
                   const std::map<std::string, std::string>* confirmed);

}  // namespace host
