/*
 * Turns a query's result into a PreparedPush in one pass: columns() fixes the mapping and creates
 * the checker, row() places and checks each row with them, and finish() compares keys across rows
 * and hands the result over. The calls must come in that order, since row() needs the checker that
 * columns() creates. The functions after prepare_push only render a finished PreparedPush as text
 * or JSON.
 */
#include "session/push_input.h"

#include "common/failure.h"
#include "session/push_plan.h"

namespace host {

namespace {
// Equal to the default n of sample_rows. row() keeps twice as many, 6, so a larger n still gives
// at most 6 lines.
constexpr std::size_t kSampleRows = 3;
}

void PushReader::columns(const std::vector<std::string>& names) {
    push_.query_columns = names;
    push_.map = map_columns(kind_, names, by_position_);
    push_.columns = arranged_names(kind_, push_.map, unique_column_names(names));
    checker_.emplace(kind_, push_.columns);
}

void PushReader::row(std::vector<Cell>& cells) {
    // Taken before the mark is added, so rows count from 0 and r is the same index in push_.rows,
    // check.is_bad and first.
    const std::size_t r = push_.rows.size();
    std::vector<Cell> placed = arrange_row(kind_, push_.map, cells);
    const bool bad = checker_->check(r, placed);
    RowMark& mark = push_.rows.emplace_back();
    // A bad row leaves its key here too, so finish() compares it with the others.
    if (std::optional<std::string> key =
            key_text(placed[static_cast<std::size_t>(kind_.key_column)]))
        mark.key = std::move(*key);
    else
        mark.null_key = true;
    if (!bad) {
        // Must run before placed is moved into the sample. A bad row keeps its initial hash.
        mark.hash = row_hash(kind_, placed);
        // A few more than shown: a row may still turn out to share its key.
        if (push_.first.size() < 2 * kSampleRows) push_.first.emplace_back(r, std::move(placed));
    }
}

PreparedPush PushReader::finish() {
    // No checker means columns() was never called; a query with columns but no rows passes.
    if (!checker_) throw run_error("the query returns no columns");
    const std::vector<RowMark>& rows = push_.rows;
    // A null key goes in as nullptr, which tells it apart from a key that is empty text.
    checker_->shared_keys(rows.size(),
                          [&](std::size_t r) { return rows[r].null_key ? nullptr : &rows[r].key; });
    push_.check = checker_->finish(rows.size());
    // Moves the result out, so a reader serves one query only.
    return std::move(push_);
}

PreparedPush prepare_push(const PushKind& kind, Table query_result, bool by_position) {
    PushReader reader(kind, by_position);
    reader.columns(query_result.given.empty() ? query_result.columns : query_result.given);
    for (auto& row : query_result.rows) reader.row(row);
    return reader.finish();
}

std::vector<std::string> sample_rows(const PushKind& kind, const PreparedPush& p, std::size_t n) {
    std::vector<std::string> out;
    auto text = [](const Cell& c) { return c.type == Cell::Type::null ? "" : cell_text(c); };
    for (const auto& [r, row] : p.first) {
        if (out.size() >= n) break;
        if (p.check.is_bad[r]) continue;
        std::string line;
        for (const PushField& f : kind.fields) {
            std::string value = text(row[static_cast<std::size_t>(f.column)]);
            // The blank is added even when the first part is null: null joined with Pune gives '
            // Pune'.
            if (f.joined >= 0) value += " " + text(row[static_cast<std::size_t>(f.joined)]);
            line += (line.empty() ? "" : " ") + std::string(f.element) + "=" + shown_value(value);
        }
        out.push_back(std::move(line));
    }
    return out;
}

// A row with two problems gives two entries. Row index 0 is listed as row 1.
nlohmann::ordered_json bad_rows_json(const PushKind&, const PreparedPush& p) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BadRow& b : p.check.bad)
        for (const auto& problem : b.problems)
            list.push_back(
                {{"row", b.row + 1},
                 {"key", b.key ? nlohmann::ordered_json(*b.key) : nullptr},
                 {"column", problem.column.empty() ? nlohmann::ordered_json(nullptr)
                                                   : nlohmann::ordered_json(problem.column)},
                 {"problem", problem.null ? "Invalid use of Null " + problem.what : problem.what}});
    return list;
}

nlohmann::ordered_json mapping_json(const PushKind& kind, const PreparedPush& p) {
    nlohmann::ordered_json columns = nlohmann::ordered_json::object();
    // Follows the order of kind.named, not the query's, but uses the query's own spelling as the
    // key.
    for (std::size_t k = 0; k < kind.named.size(); ++k)
        if (p.map.source[k] && !kind.named[k].sent_as.empty())
            columns[p.query_columns[*p.map.source[k]]] = kind.named[k].sent_as;
    return {{"columns", columns}, {"not_sent", p.map.not_sent}, {"by_position", p.map.by_position}};
}

}  // namespace host
