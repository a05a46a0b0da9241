// What a push sends again: the hash of a row as the upload sends it, and, for
// a table read whole, the rows whose record changed since the server last
// confirmed it. (The push run reads its rows as a stream, push_run.h; the
// checks are bad_rows.h.)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/database.h"
#include "journal/digest.h"
#include "session/kinds.h"

namespace host {

// The text the upload sends for a value (the runtime's column text).
std::string cell_text(const Cell& cell);
// The same for a record key: nullopt for Null, or for a value without text to
// send (a row the checks refuse).
std::optional<std::string> key_text(const Cell& cell);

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
// The hash of one row as a key of one row is hashed: every column the upload
// reads, as the text it sends (the journal keeps it as hex).
Sha256 row_hash(const PushKind& kind, const std::vector<Cell>& row);

// The rows in `leave_out` (per row; may be null) are neither sent nor hashed.
PushPlan plan_push(const PushKind& kind, const Table& table,
                   const std::map<std::string, std::string>* confirmed,
                   const std::vector<bool>* leave_out = nullptr);

// The keys the server confirmed before that no row of the table holds any
// more, in key order: the protocol cannot delete, so they stay on the server.
std::vector<std::string> keys_gone(const PushKind& kind, const Table& table,
                                   const std::map<std::string, std::string>& confirmed);

}  // namespace host
