/*
 * Decides which query column fills which position of a push, and moves names and cells into that
 * layout. map_columns() comes first: it returns a map with one source entry per position or throws
 * before a row is touched. The arranging functions and mapping_lines() then follow that map, and
 * need the same kind and the same column names it was built from, since source holds bare indexes.
 * Nothing is kept between calls.
 */
#include "session/columns.h"

#include "common/failure.h"
#include "data/source.h"

namespace host {

namespace {

std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The kind's names with the field each fills and the value it takes, one per line.
std::string table_of_names(const PushKind& kind) {
    // The widest name sets the column, with two spaces after it. With "description" (11) as the
    // widest, "icode" is followed by 11 + 2 - 5 = 8 spaces; as width is the maximum, the
    // subtraction cannot go below 2.
    std::size_t width = 0;
    for (const PushColumn& c : kind.named) width = std::max(width, c.name.size());
    std::string out;
    for (const PushColumn& c : kind.named) {
        out += "\n  " + std::string(c.name) + std::string(width + 2 - c.name.size(), ' ');
        out += c.sent_as.empty()
                   ? "(never sent; may be left out)"
                   : std::string(c.sent_as) + ", " + std::string(value_kind_name(c.kind));
    }
    return out;
}

std::string kind_name(const PushKind& kind) { return std::string(kind.name); }

}  // namespace

ColumnMap map_columns(const PushKind& kind, std::span<const std::string> names, bool by_position) {
    ColumnMap map;
    map.source.assign(kind.named.size(), std::nullopt);
    if (by_position) {
        map.by_position = true;
        // Checked before the indexes are assigned, so every source entry set below points at a
        // column that exists. With 8 positions and 9 columns, columns 0 to 7 fill the positions
        // and the ninth goes to not_sent.
        if (names.size() < kind.named.size())
            throw run_error(kind_name(kind) + " needs " + std::to_string(kind.named.size()) +
                            " columns (they are read by position); the query gives " +
                            std::to_string(names.size()) + "; nothing was sent");
        for (std::size_t i = 0; i < kind.named.size(); ++i) map.source[i] = i;
        for (std::size_t i = kind.named.size(); i < names.size(); ++i)
            map.not_sent.push_back(names[i]);
        return map;
    }

    bool any = false;
    for (std::size_t q = 0; q < names.size(); ++q) {
        // Only the query's name is folded, so the names in kind.named must be in lower case to be
        // found.
        const std::string name = lower_ascii(names[q]);
        std::optional<std::size_t> at;
        for (std::size_t k = 0; k < kind.named.size() && !at; ++k)
            if (kind.named[k].name == name) at = k;
        if (!at) {
            map.not_sent.push_back(names[q]);
            continue;
        }
        any = true;
        // This holds for columns that are never sent as well. The message counts from 1: indexes 5
        // and 8 are reported as column 6 and column 9.
        if (const auto first = map.source[*at])
            throw run_error(kind_name(kind) + ": the query gives " +
                            std::string(kind.named[*at].name) + " twice (column " +
                            std::to_string(*first + 1) + " '" + names[*first] + "' and column " +
                            std::to_string(q + 1) + " '" + names[q] +
                            "'); a field takes one column, so nothing was sent");
        map.source[*at] = q;
    }
    // Nothing matched, so not_sent holds the whole query at this point; an empty list of names
    // ends here too. It is tested before the missing names, so that the user gets the full table
    // of names instead of a list of gaps.
    if (!any)
        throw run_error(kind_name(kind) + ": none of the query's columns (" + listed(map.not_sent) +
                        ") has a name of " + kind_name(kind) +
                        ", so nothing was sent. Name them in the query, in any order and "
                        "letter case (SELECT article_no AS icode, ...):" +
                        table_of_names(kind) + "\nor set `" + kind_name(kind) +
                        ".columns = by-position` in the profile's [push] to read them by "
                        "position as they stand");
    // The two lists grow in step: forms[i] is the suggestion for missing[i]. If only mrp is
    // missing and list_price is the only column left over, the suggestion becomes "list_price AS
    // mrp". A gap that is not required is no error and stays nullopt.
    std::vector<std::string> missing, forms;
    for (std::size_t k = 0; k < kind.named.size(); ++k)
        if (!map.source[k] && kind.named[k].required) {
            missing.emplace_back(kind.named[k].name);
            forms.push_back("<column> AS " + std::string(kind.named[k].name));
        }
    // One name missing and one column without a name of the kind: that column, surely.
    if (missing.size() == 1 && map.not_sent.size() == 1)
        forms.front() = map.not_sent.front() + " AS " + missing.front();
    if (!missing.empty())
        throw run_error(kind_name(kind) + ": the query gives no column named " + listed(missing) +
                        ", so nothing was sent; give each its name with AS (SELECT " +
                        listed(forms) + ", ...)" +
                        (map.not_sent.empty() ? std::string()
                                              : "; the query's columns without a name of " +
                                                    kind_name(kind) + ": " + listed(map.not_sent)) +
                        ". The names:" + table_of_names(kind));
    return map;
}

// The row is spent afterwards. map_columns() gives a query column to at most one position, so no
// cell is moved twice. A position without a source, or with one past the end of a short row, keeps
// a default Cell.
std::vector<Cell> arrange_row(const PushKind& kind, const ColumnMap& map, std::vector<Cell>& row) {
    std::vector<Cell> placed(kind.named.size());
    for (std::size_t k = 0; k < kind.named.size(); ++k)
        if (map.source[k] && *map.source[k] < row.size())
            placed[k] = std::move(row[*map.source[k]]);
    return placed;
}

std::vector<std::string> arranged_names(const PushKind& kind, const ColumnMap& map,
                                        std::span<const std::string> names) {
    std::vector<std::string> out;
    out.reserve(kind.named.size());
    for (std::size_t k = 0; k < kind.named.size(); ++k)
        out.push_back(map.source[k] ? names[*map.source[k]] : std::string(kind.named[k].name));
    return out;
}

// The table is taken by value, so cells are moved out of this function's own copy and a caller who
// passes an lvalue keeps its rows.
Table arrange(const PushKind& kind, const ColumnMap& map, Table table) {
    Table out;
    out.columns = arranged_names(kind, map, table.columns);
    out.given = out.columns;
    out.rows.reserve(table.rows.size());
    for (auto& row : table.rows) {
        out.rows.push_back(arrange_row(kind, map, row));
        row = std::vector<Cell>();  // the cells moved: give the row's memory back now
    }
    return out;
}

std::vector<std::string> mapping_lines(const PushKind& kind, const ColumnMap& map,
                                       std::span<const std::string> names) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < kind.named.size(); ++k) {
        const PushColumn& c = kind.named[k];
        // A column that is never sent but was given, such as email for customers, appears in no
        // line at all: it has a position, so it is not in not_sent, and it has no sent_as.
        if (!map.source[k] || c.sent_as.empty()) continue;
        const std::string& given = names[*map.source[k]];
        lines.push_back(given + " -> " + std::string(c.sent_as));
    }
    if (!map.not_sent.empty()) lines.push_back("not sent: " + listed(map.not_sent));
    return lines;
}

std::string by_position_warning(const PushKind& kind) {
    std::string order;
    for (const PushColumn& c : kind.named)
        order += (order.empty() ? "" : ", ") + std::string(c.name);
    return kind_name(kind) + ": the query's columns are read by position (" + kind_name(kind) +
           ".columns = by-position), their names are not checked: they must come in the order " +
           order;
}

}  // namespace host
