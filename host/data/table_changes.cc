/*
 * Finds records whose key already stands in the table under another delivery but with different
 * values, and can overwrite those rows. Table cells and record values are both brought to optional
 * text, so one comparison serves columns of different types. changed_by_key yields record indexes
 * and update_changed_rows reads the values back through them, so both calls need the same records,
 * key and columns. write_table compares before it inserts and runs the update inside the insert's
 * transaction.
 */
#include "data/table_changes.h"

#include <map>
#include <sstream>

namespace host {

std::optional<std::string> cell_as_text(const Cell& c) {
    switch (c.type) {
        case Cell::Type::null:
            return std::nullopt;
        case Cell::Type::integer:
        case Cell::Type::boolean:
            return std::to_string(c.integer);
        case Cell::Type::text:
        case Cell::Type::refused:  // its reason: never equal to a record's value
            return c.text;
        case Cell::Type::decimal: {
            std::ostringstream s;
            s << c.decimal.Lo64;
            return s.str();
        }
        case Cell::Type::real:
        case Cell::Type::date: {
            std::ostringstream s;
            // Seventeen significant digits tell any two different doubles apart; at the stream's
            // default of six, 1234567 and 1234568 would print alike.
            s.precision(17);
            s << c.real;
            return s.str();
        }
    }
    return std::nullopt;
}

namespace {

// Where each of the columns `of` stands among `columns` (the records' values, as the table
// names them).
std::vector<std::size_t> places(const std::vector<std::string>& of,
                                const std::vector<std::string>& columns) {
    std::vector<std::size_t> out;
    for (const std::string& k : of)
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (lower_ascii(columns[i]) == lower_ascii(k)) {
                out.push_back(i);
                break;
            }
    return out;
}

}  // namespace

std::vector<KeyedChange> changed_by_key(Database& db, const TableSql& sql, const std::string& table,
                                        const Records& records, const std::vector<std::string>& key,
                                        const std::vector<std::string>& columns,
                                        const std::string& delivery) {
    std::vector<KeyedChange> out;
    if (key.empty() || records.rows.empty()) return out;
    const std::vector<std::size_t> key_at = places(key, columns);
    // places leaves out a name it cannot find, so fewer positions than key names means a missing
    // key column; matching on the rest would pair unrelated rows.
    if (key_at.size() != key.size()) return out;
    std::string select = "SELECT " + sql.quoted(kDeliveryColumn);
    for (const std::string& c : columns) select += ", " + sql.quoted(c);
    // Reads the whole table, with no WHERE. `held` points into these rows, so they must stay alive
    // and unmoved until the last lookup.
    const Table rows = db.query(select + " FROM " + sql.quoted(table));
    // key -> the values of the first row of another delivery that holds it.
    std::map<std::vector<std::optional<std::string>>, const std::vector<Cell>*> held;
    for (const auto& row : rows.rows) {
        if (cell_as_text(row[0]) == delivery) continue;  // this delivery, written before
        std::vector<std::optional<std::string>> k;
        k.reserve(key_at.size());
        // Cell 0 is the delivery, which puts columns[i] at row[1 + i].
        for (std::size_t i : key_at) k.push_back(cell_as_text(row[1 + i]));
        held.emplace(std::move(k), &row);
    }
    for (std::size_t r = 0; r < records.rows.size(); ++r) {
        const auto& values = records.rows[r];
        std::vector<std::optional<std::string>> k;
        k.reserve(key_at.size());
        // A record shorter than the columns counts as Null there. In this map a Null key part
        // equals another Null, unlike in SQL.
        for (std::size_t i : key_at) k.push_back(i < values.size() ? values[i] : std::nullopt);
        const auto it = held.find(k);
        if (it == held.end()) continue;
        bool differs = false;
        // The comparison is of exact text: 7 against 70 differs, and so does Null against an empty
        // text.
        for (std::size_t i = 0; i < columns.size() && !differs; ++i)
            differs = cell_as_text((*it->second)[1 + i]) !=
                      (i < values.size() ? values[i] : std::nullopt);
        if (!differs) continue;
        std::string text;
        for (const auto& v : k) text += (text.empty() ? "" : ", ") + v.value_or("");
        out.push_back({r, text});
    }
    return out;
}

void update_changed_rows(Database& db, const TableSql& sql, const std::string& table,
                         const Records& records, const std::vector<std::string>& key,
                         const std::vector<std::string>& columns,
                         const std::vector<KeyedChange>& changes) {
    if (changes.empty()) return;
    const std::vector<std::size_t> key_at = places(key, columns);
    std::string set, where;
    // The delivery column is not among those set, so an updated row still belongs to the delivery
    // that inserted it.
    for (const std::string& c : columns) set += (set.empty() ? "" : ", ") + sql.quoted(c) + " = ?";
    for (const std::string& k : key)
        where += (where.empty() ? "" : " AND ") + sql.quoted(k) + " = ?";
    ParamRows params;
    params.rows = changes.size();
    params.params = columns.size() + key_at.size();
    params.integer.assign(params.params, false);
    params.text = [&](std::size_t row, std::size_t p) -> const std::string* {
        const auto& values = records.rows[changes[row].record];
        // Parameters run through the SET values first, then the key's: with columns ORDERNO, QTY
        // and key ORDERNO, p = 2 gives key_at[0] = 0, the record's ORDERNO again.
        const std::size_t i = p < columns.size() ? p : key_at[p - columns.size()];
        return i < values.size() && values[i] ? &*values[i] : nullptr;
    };
    params.number = [](std::size_t, std::size_t) { return std::int64_t{0}; };
    db.execute_rows("UPDATE " + sql.quoted(table) + " SET " + set + " WHERE " + where, params);
}

}  // namespace host
