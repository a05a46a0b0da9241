// Which column of a query's result fills which field of a push: the query's
// columns are matched to the kind's named columns (kinds.h) by name, in any
// letter case and any order, and the table is rearranged into the positions
// the upload reads. The library reads its recordset by position only, so
// nothing reaches it in an order nobody checked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/database.h"
#include "session/kinds.h"

namespace host {

struct ColumnMap {
    // Per position of the kind (kind.named): the query's column that fills
    // it, or nullopt for a column that is never sent and was not given.
    std::vector<std::optional<std::size_t>> source;
    std::vector<std::string> not_sent;  // the query's columns no field takes, in query order
    bool by_position = false;           // the query's columns taken by position, names unread
};

// Matches the query's column names (as the query gave them) to the kind's.
// by_position: the first kind.columns columns fill the positions in order,
// whatever their names. Throws run_error, saying that nothing was sent, when
// a column the upload needs is missing (each missing name and the AS form
// that gives a column its name), when a name is given twice, or when no
// column has a name of the kind (the table of names), and, by position, when
// there are fewer columns than positions.
ColumnMap map_columns(const PushKind& kind, std::span<const std::string> names, bool by_position);

// The table's columns in the positions the upload reads: each column the map
// takes moves to its position (keeping the query's name), a column never sent
// and not given is all Null under the kind's name, and the columns not sent
// are dropped.
Table arrange(const PushKind& kind, const ColumnMap& map, Table table);

// One row of the query in the positions the upload reads (its cells moved out).
std::vector<Cell> arrange_row(const PushKind& kind, const ColumnMap& map, std::vector<Cell>& row);

// The names of the positions: the query's names where it fills them, else the kind's.
std::vector<std::string> arranged_names(const PushKind& kind, const ColumnMap& map,
                                        std::span<const std::string> names);

// The lines of the mapping: "article_no -> ICODE", one per position
// the query fills, then "not sent: id, created_at" when there are such.
std::vector<std::string> mapping_lines(const PushKind& kind, const ColumnMap& map,
                                       std::span<const std::string> names);

// The warning a push by position gives on every run.
std::string by_position_warning(const PushKind& kind);

}  // namespace host
